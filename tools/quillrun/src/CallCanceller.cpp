#include "CallCanceller.h"

#include <win32_api.h>

#include <stdexcept>
#include <string>

namespace quillrun {

namespace {

// How long a request waits before cancelling again: short, since the watched
// thread may have entered its next call just after the last cancel.
constexpr std::chrono::milliseconds kRepeat{5};

} // namespace

CallCanceller::CallCanceller()
    : m_thread(::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId())) {
    if (m_thread == nullptr) {
        throw std::runtime_error("cannot open a handle of our own thread (code " +
                                 std::to_string(::GetLastError()) + ")");
    }
}

CallCanceller::~CallCanceller() {
    ::CloseHandle(m_thread);
}

void CallCanceller::CancelUntilSeen() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_acknowledged) {
        return;
    }
    m_requested = true;
    // Under the lock, so that no cancel comes after Acknowledge has returned.
    // FALSE with 1168 means the thread is between calls: the next round finds
    // it in the one it makes next.
    do {
        ::CancelSynchronousIo(m_thread);
    } while (!m_seen.wait_for(lock, kRepeat, [this] { return m_acknowledged; }));
}

bool CallCanceller::WaitUntilSeen(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_seen.wait_until(lock, deadline, [this] { return m_acknowledged; });
}

bool CallCanceller::Requested() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requested;
}

void CallCanceller::Acknowledge() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acknowledged = true;
    m_seen.notify_all();
}

} // namespace quillrun
