// Cancelling a thread's blocked call: the threads of this process that are
// in a cancellable call, their thread handles, and CancelSynchronousIo.
#include "Cancel.h"

#include "Errors.h"
#include "Handles.h"
#include "UniqueFd.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qrlinux {

// One thread's cancellable call, in one word that its thread and a
// canceller change without a lock: a call starts and ends it, a cancel
// marks it (kCancelling) before it makes the eventfd readable and
// kCancelled after, so that a call that ends meanwhile waits for that one
// write and then takes it back: no cancel outlives its call.
struct ThreadSlot {
    // kCommitted: the call is past what a cancel could end (CommitCall).
    enum State : std::uint32_t { kInCall = 1, kCancelling = 2, kCancelled = 4, kCommitted = 8 };
    UniqueFd event; // readable once the present call is cancelled
    std::atomic<std::uint32_t> state{0};
};

namespace {

// Every thread that has made a cancellable call, by thread id; the lock
// guards the map only.
class Registry {
public:
    std::mutex mutex;
    std::unordered_map<pid_t, std::shared_ptr<ThreadSlot>> threads;
};

// Built on first use and never destroyed, like the handle table.
Registry& Threads() {
    static Registry* registry = new Registry;
    return *registry;
}

// The calling thread's slot, made on its first call and dropped when it ends.
class OwnSlot {
public:
    OwnSlot() : m_tid(gettid()), m_slot(std::make_shared<ThreadSlot>()) {
        m_slot->event = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        const std::lock_guard<std::mutex> lock(Threads().mutex);
        Threads().threads[m_tid] = m_slot;
    }
    ~OwnSlot() {
        const std::lock_guard<std::mutex> lock(Threads().mutex);
        Threads().threads.erase(m_tid);
    }
    ThreadSlot& Get() { return *m_slot; }

private:
    pid_t m_tid;
    std::shared_ptr<ThreadSlot> m_slot;
};

ThreadSlot& Own() {
    thread_local OwnSlot slot;
    return slot.Get();
}

class ThreadHandle : public HandleObject {
public:
    ThreadHandle(pid_t tid, DWORD access)
        : HandleObject(Kind::Thread), m_tid(tid), m_access(access) {}
    pid_t Tid() const { return m_tid; }
    DWORD Access() const { return m_access; }

private:
    pid_t m_tid;
    DWORD m_access;
};

} // namespace

CancellableCall::CancellableCall() : m_slot(Own()) {
    m_slot.state.store(ThreadSlot::kInCall, std::memory_order_release);
}

CancellableCall::~CancellableCall() {
    std::uint32_t state = m_slot.state.load();
    if ((state & (ThreadSlot::kCancelling | ThreadSlot::kCancelled)) == 0 &&
        m_slot.state.compare_exchange_strong(state, 0)) {
        return; // not cancelled
    }
    while ((state & ThreadSlot::kCancelling) != 0) {
        sched_yield(); // the canceller is between its mark and its write
        state = m_slot.state.load();
    }
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = read(m_slot.event.Get(), &count, sizeof count);
    m_slot.state.store(0);
}

int CancelDescriptor() {
    ThreadSlot& slot = Own();
    return (slot.state.load(std::memory_order_acquire) & ThreadSlot::kInCall) != 0
               ? slot.event.Get()
               : -1;
}

bool CommitCall() {
    std::uint32_t state = ThreadSlot::kInCall;
    ThreadSlot& slot = Own();
    // Outside a call, or committed already, no cancel can come either.
    return slot.state.compare_exchange_strong(state, state | ThreadSlot::kCommitted) ||
           (state & (ThreadSlot::kCancelling | ThreadSlot::kCancelled)) == 0;
}

bool CancelRequested() {
    return (Own().state.load(std::memory_order_relaxed) &
            (ThreadSlot::kCancelling | ThreadSlot::kCancelled)) != 0;
}

DWORD WaitFor(int fd, short events, int timeoutMs, short& revents) {
    pollfd waits[2] = {{fd, events, 0}, {CancelDescriptor(), POLLIN, 0}};
    RetryOnInterrupt([&] { return poll(waits, 2, timeoutMs); });
    revents = waits[0].revents;
    return (waits[1].revents & POLLIN) != 0 ? ERROR_OPERATION_ABORTED : ERROR_SUCCESS;
}

} // namespace qrlinux

using qrlinux::Fail;

QR_PLATFORM_API DWORD WINAPI GetCurrentThreadId(void) {
    return static_cast<DWORD>(gettid());
}

QR_PLATFORM_API HANDLE WINAPI OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId) {
    // Only the threads of this process: theirs is the only I/O the layer sees.
    struct stat status {};
    const std::string task = "/proc/self/task/" + std::to_string(threadId);
    if (inheritHandle || threadId == 0 || stat(task.c_str(), &status) != 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const HANDLE handle = qrlinux::InsertHandle(
        std::make_shared<qrlinux::ThreadHandle>(static_cast<pid_t>(threadId), desiredAccess));
    if (handle == nullptr) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handle;
}

QR_PLATFORM_API BOOL WINAPI CancelSynchronousIo(HANDLE thread) {
    const auto object =
        qrlinux::FindHandleAs<qrlinux::ThreadHandle>(thread, qrlinux::HandleObject::Kind::Thread);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if ((object->Access() & THREAD_TERMINATE) == 0) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    std::shared_ptr<qrlinux::ThreadSlot> found;
    {
        qrlinux::Registry& threads = qrlinux::Threads();
        const std::lock_guard<std::mutex> lock(threads.mutex);
        const auto entry = threads.threads.find(object->Tid());
        if (entry != threads.threads.end()) {
            found = entry->second;
        }
    }
    if (!found) {
        return Fail(ERROR_NOT_FOUND);
    }
    qrlinux::ThreadSlot& slot = *found;
    std::uint32_t state = qrlinux::ThreadSlot::kInCall;
    if (!slot.state.compare_exchange_strong(state, state | qrlinux::ThreadSlot::kCancelling)) {
        // Not in a call, or its call is cancelled already, or past what a
        // cancel could end (as an I/O that has completed).
        return (state & qrlinux::ThreadSlot::kInCall) != 0 &&
                       (state & qrlinux::ThreadSlot::kCommitted) == 0
                   ? TRUE
                   : Fail(ERROR_NOT_FOUND);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(slot.event.Get(), &one, sizeof one);
    slot.state.store(qrlinux::ThreadSlot::kInCall | qrlinux::ThreadSlot::kCancelled);
    return TRUE;
}
