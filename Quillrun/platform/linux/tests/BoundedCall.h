// Test helpers for calls that might hang: a call on a thread of its own,
// waited for with a bound (one that hangs is left behind, holding what it
// holds), and cancelling a thread's call as CancelSynchronousIo does.
#ifndef QUILLRUN_PLATFORM_LINUX_TESTS_BOUNDEDCALL_H
#define QUILLRUN_PLATFORM_LINUX_TESTS_BOUNDEDCALL_H

#include <win32_api.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace qrtest {

constexpr std::chrono::seconds kHangBound{20}; // only a hang reaches it

class BoundedCall {
public:
    explicit BoundedCall(std::function<void()> work) {
        std::thread([work = std::move(work), done = m_done] {
            work();
            done->set_value();
        }).detach();
    }
    bool EndsWithinTheBound() { return m_ended.wait_for(kHangBound) == std::future_status::ready; }

private:
    std::shared_ptr<std::promise<void>> m_done = std::make_shared<std::promise<void>>();
    std::future<void> m_ended = m_done->get_future();
};

// Cancels the call thread `tid` is in, or is about to make: false if it
// never was in one within the bound.
inline bool CancelCallOf(DWORD tid) {
    const HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, tid);
    if (thread == nullptr) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    bool cancelled = false;
    while (!(cancelled = CancelSynchronousIo(thread) != FALSE) &&
           GetLastError() == ERROR_NOT_FOUND && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    CloseHandle(thread);
    return cancelled;
}

} // namespace qrtest

#endif
