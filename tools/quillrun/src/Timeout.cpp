#include "Timeout.h"

#include "CallCanceller.h"
#include "Output.h"

#include <Quillrun.h>

#include <thread>

namespace quillrun {

namespace {

// A thread that cancels our calls once the deadline has passed, until we
// acknowledge.
class Watchdog {
public:
    explicit Watchdog(CallCanceller::Clock::time_point deadline)
        : m_thread([this, deadline] {
              if (!m_canceller.WaitUntilSeen(deadline)) {
                  m_canceller.CancelUntilSeen();
              }
          }) {}
    ~Watchdog() {
        m_canceller.Acknowledge();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The run has ended: no cancel reaches us from now on. True when the
    // deadline passed first.
    bool StopWatching() {
        m_canceller.Acknowledge();
        return m_canceller.Requested();
    }

private:
    CallCanceller m_canceller; // made before the thread that uses it
    std::thread m_thread;
};

} // namespace

int RunWithin(const Timeout& timeout, const std::function<int()>& run) {
    if (timeout.duration.count() == 0) {
        return run();
    }
    Watchdog watchdog(CallCanceller::Clock::now() + timeout.duration);
    const TimedOut timedOut("timed out after " + timeout.text);
    int status = kExitSuccess;
    try {
        status = run();
    } catch (const CNamedPipeIOException&) {
        // Mostly 995, the cancelled call's code; but a client's Connect that
        // is cancelled while it waits for a busy pipe tries once more and
        // reports the busy pipe (231). Whatever failed after the deadline, the
        // deadline is why.
        if (watchdog.StopWatching()) {
            throw timedOut;
        }
        throw;
    }
    // The deadline passed while the run was outside a pipe call and it made
    // none after: it still took too long, and Windows may have cancelled a
    // write to our standard output on the way.
    if (watchdog.StopWatching()) {
        throw timedOut;
    }
    return status;
}

} // namespace quillrun
