// --timeout: a run that may not take longer than the user allows. The run's
// own loops look at the deadline between their calls; a cancel only ends the
// call that waits past it, since a cancel that comes while a call needs no
// wait (a write with room, a read whose message is there) ends nothing.
#ifndef QUILLRUN_TOOL_TIMEOUT_H
#define QUILLRUN_TOOL_TIMEOUT_H

#include "CallCanceller.h"
#include "Commands.h"
#include "Output.h"

#include <functional>
#include <optional>
#include <thread>

namespace quillrun {

// The run took longer than --timeout allows: "timed out after <text>".
class TimedOut : public Failure {
public:
    using Failure::Failure;
};

// The moment by which a run must end, counted from when it is made; none
// for no timeout.
class Deadline {
public:
    using Clock = CallCanceller::Clock;

    explicit Deadline(const Timeout& timeout);

    bool IsSet() const { return m_at.has_value(); }
    Clock::time_point At() const { return *m_at; }
    bool Passed() const { return m_at && Clock::now() >= *m_at; }
    // Between two calls of a loop: throws TimedOut once the deadline has
    // passed.
    void Check() const;
    TimedOut Failure() const;

private:
    std::optional<Clock::time_point> m_at;
    std::string m_text;
};

// A thread that, once the deadline has passed, cancels the calls that
// `canceller` guards until they are acknowledged; no thread without a
// deadline. The canceller must outlive it.
class Watchdog {
public:
    Watchdog(CallCanceller& canceller, const Deadline& deadline);
    // Acknowledges for the watched thread: no cancel reaches it afterwards.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    CallCanceller& m_canceller;
    std::thread m_thread;
};

// Runs `run` on this thread and returns what it returns. Once the timeout
// has passed, `run`'s loops end it by Deadline::Check between their calls,
// and the pipe call it is blocked in (or makes next) is cancelled: the run
// ends with TimedOut. Without a timeout it runs as long as it takes.
int RunWithin(const Timeout& timeout, const std::function<int(const Deadline&)>& run);

} // namespace quillrun

#endif
