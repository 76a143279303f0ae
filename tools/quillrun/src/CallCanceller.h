// Ends the blocked pipe call of one thread from another (Ctrl-C, a deadline).
// The call fails with 995 and the library throws CNamedPipeIOException with
// that code.
#ifndef QUILLRUN_TOOL_CALLCANCELLER_H
#define QUILLRUN_TOOL_CALLCANCELLER_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillrun {

// The code a cancelled call fails with (ERROR_OPERATION_ABORTED).
constexpr unsigned long kCancelledCall = 995;

// Made on the thread whose calls it ends; starts no thread of its own. A
// cancel that comes while that thread is between calls is not remembered by
// the system, and one that ends the wait in Write's flush is not reported, so
// a request cancels again and again, a few milliseconds apart, until the
// thread says it has seen it (Acknowledge): a request is never lost, however
// it falls between calls.
class CallCanceller {
public:
    using Clock = std::chrono::steady_clock;

    CallCanceller();
    ~CallCanceller();
    CallCanceller(const CallCanceller&) = delete;
    CallCanceller& operator=(const CallCanceller&) = delete;

    // Any other thread: marks the request and cancels the watched thread's
    // calls until it acknowledges; returns then. Once the watched thread has
    // acknowledged, a request changes nothing and returns at once.
    void CancelUntilSeen();
    // Waits until the watched thread acknowledges or `deadline` passes; true
    // for the first.
    bool WaitUntilSeen(Clock::time_point deadline);

    // Whether a request came before the acknowledgement.
    bool Requested() const;
    // The watched thread: it has seen the request, or is done with the calls
    // this guards. No cancel reaches it once this has returned.
    void Acknowledge();

private:
    void* m_thread; // the watched thread's HANDLE
    mutable std::mutex m_mutex;
    std::condition_variable m_seen;
    bool m_requested = false;
    bool m_acknowledged = false;
};

} // namespace quillrun

#endif
