// What a Linux host calls to stop a call blocked on another thread, as on
// Windows: OpenThread for the blocked thread, CancelSynchronousIo, and
// CloseHandle for the thread's handle. Linux hosts get it with Quillrun.h,
// as Windows hosts get the same calls with <windows.h>.
#ifndef QUILLRUN_WIN32_CANCEL_H
#define QUILLRUN_WIN32_CANCEL_H

#include <quillrun/win32_types.h>

#define WINAPI
#define QR_PLATFORM_API extern "C" __attribute__((visibility("default")))

#define TRUE 1
#define FALSE 0

#define THREAD_TERMINATE 0x0001u

// Closes any handle of this layer. Null, stale or foreign values: FALSE, 6.
// INVALID_HANDLE_VALUE is the current-process pseudo handle: TRUE, no effect.
QR_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE handle);

// The calling thread's id.
QR_PLATFORM_API DWORD WINAPI GetCurrentThreadId(void);

// A handle of a thread of this process (others fail with 87, as an id that
// names no thread does); CloseHandle closes it. CancelSynchronousIo needs
// THREAD_TERMINATE in desiredAccess.
QR_PLATFORM_API HANDLE WINAPI OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId);

// Ends the call the thread is blocked in: ConnectNamedPipe, ReadFile,
// WriteFile waiting for room, FlushFileBuffers or WaitNamedPipeW fail with 995
// (CreateFileW never blocks here). TRUE when the thread is in one of these
// calls, whether it is already blocked or about to block: the call fails with
// 995 as soon as it would wait. FALSE with 1168 when it is in none; such a
// cancel is not remembered for a later call. What the pipe is worth after:
// a cancelled ConnectNamedPipe leaves the instance listening; a cancelled
// read consumes nothing; a cancelled flush, or a write cancelled once its
// message is in the pipe, leaves the data there; a write cancelled half-way
// through its message breaks the connection (the peer gets 109).
QR_PLATFORM_API BOOL WINAPI CancelSynchronousIo(HANDLE thread);

#endif
