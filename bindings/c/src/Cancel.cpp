// A thread's handle for quillrun_cancel: the system's thread handle and
// CancelSynchronousIo, on Windows from <windows.h>, on Linux from the
// library's own layer, so that a C host needs neither.
#include "ErrorCodes.h"
#include "ErrorReport.h"

#include <win32_api.h>

#include <new>

struct quillrun_thread {
    HANDLE handle;
};

using namespace quillrun_c;

extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL
quillrun_thread_new(quillrun_thread** thread, quillrun_error* error) {
    if (thread == nullptr) {
        return Fail(error, kInvalidParameter, "quillrun_thread_new: thread is NULL");
    }
    *thread = nullptr;
    // THREAD_TERMINATE is the right CancelSynchronousIo asks for.
    const HANDLE handle = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
    if (handle == nullptr) {
        return Fail(error, ::GetLastError(), "quillrun_thread_new: the thread cannot be opened");
    }
    auto* made = new (std::nothrow) quillrun_thread{handle};
    if (made == nullptr) {
        ::CloseHandle(handle);
        return Fail(error, kNotEnoughMemory, "Not enough memory for the call");
    }
    *thread = made;
    return Succeed(error);
}

extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL
quillrun_cancel(const quillrun_thread* thread, quillrun_error* error) {
    if (thread == nullptr) {
        return Fail(error, kInvalidParameter, "quillrun_cancel: thread is NULL");
    }
    if (::CancelSynchronousIo(thread->handle)) {
        return Succeed(error);
    }
    const DWORD code = ::GetLastError();
    return Fail(error, code,
                code == kNotFound ? "quillrun_cancel: the thread is in no call that waits"
                                  : "quillrun_cancel: the thread's call cannot be cancelled");
}

extern "C" QUILLRUN_C_API void QUILLRUN_C_CALL quillrun_thread_delete(quillrun_thread** thread) {
    if (thread == nullptr || *thread == nullptr) {
        return;
    }
    ::CloseHandle((*thread)->handle);
    delete *thread;
    *thread = nullptr;
}
