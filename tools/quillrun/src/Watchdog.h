// Ends the blocked pipe call of one thread from another: on request (Ctrl-C)
// or when a deadline passes. The call fails with 995 and the library throws
// CNamedPipeIOException with that code.
#ifndef QUILLRUN_TOOL_WATCHDOG_H
#define QUILLRUN_TOOL_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace quillrun {

// The code a cancelled call fails with (ERROR_OPERATION_ABORTED).
constexpr unsigned long kCancelledCall = 995;

// Made on the thread whose calls it ends. A cancel that comes while that
// thread is between calls is not remembered by the system, so once fired the
// watchdog cancels again and again, a few milliseconds apart, until the
// thread says it has seen the request (Acknowledge): a request is never lost
// however it falls between calls.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    // Fires by itself once `deadline` has passed, if one is given.
    explicit Watchdog(std::optional<Clock::time_point> deadline = std::nullopt);
    // Acknowledges, and waits for the watchdog's thread to end.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Any thread: asks for the watched thread's calls to end. Returns at once.
    void Fire();
    // Whether it has fired, by Fire or by the deadline.
    bool Fired() const;
    // The watched thread: it has seen the request, or is done with the calls
    // the watchdog guards. No cancel reaches it once this has returned, and
    // the watchdog no longer fires.
    void Acknowledge();

private:
    void Watch();

    const std::optional<Clock::time_point> m_deadline;
    void* m_thread; // the watched thread's HANDLE, closed by the destructor
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_fired = false;
    bool m_acknowledged = false;
    std::thread m_watcher;
};

} // namespace quillrun

#endif
