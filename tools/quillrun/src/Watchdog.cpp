#include "Watchdog.h"

#include <win32_api.h>

#include <stdexcept>
#include <string>

namespace quillrun {

namespace {

// How long a fired watchdog waits before cancelling again: short, since the
// watched thread may have entered its next call just after the last cancel.
constexpr std::chrono::milliseconds kRepeat{5};

// The access right CancelSynchronousIo asks of the thread's handle.
constexpr DWORD kCancelAccess = THREAD_TERMINATE;

HANDLE OpenCurrentThread() {
    const HANDLE thread = ::OpenThread(kCancelAccess, FALSE, ::GetCurrentThreadId());
    if (thread == nullptr) {
        throw std::runtime_error("cannot open a handle of our own thread (code " +
                                 std::to_string(::GetLastError()) + ")");
    }
    return thread;
}

} // namespace

Watchdog::Watchdog(std::optional<Clock::time_point> deadline)
    : m_deadline(deadline), m_thread(OpenCurrentThread()) {
    try {
        m_watcher = std::thread([this] { Watch(); });
    } catch (...) {
        ::CloseHandle(m_thread);
        throw;
    }
}

Watchdog::~Watchdog() {
    Acknowledge();
    m_watcher.join();
    ::CloseHandle(m_thread);
}

void Watchdog::Fire() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_acknowledged) {
        m_fired = true;
        m_changed.notify_all();
    }
}

bool Watchdog::Fired() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fired;
}

void Watchdog::Acknowledge() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acknowledged = true;
    m_changed.notify_all();
}

void Watchdog::Watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto firedOrDone = [this] { return m_fired || m_acknowledged; };
    if (m_deadline) {
        if (!m_changed.wait_until(lock, *m_deadline, firedOrDone)) {
            m_fired = true;
        }
    } else {
        m_changed.wait(lock, firedOrDone);
    }
    // Under the lock, so that no cancel can come after Acknowledge returns.
    // FALSE with 1168 means the thread is between calls: the next round
    // catches it in the one it makes next.
    while (!m_acknowledged) {
        ::CancelSynchronousIo(m_thread);
        m_changed.wait_for(lock, kRepeat, [this] { return m_acknowledged; });
    }
}

} // namespace quillrun
