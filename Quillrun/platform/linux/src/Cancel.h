// Cancelling a thread's blocked call (CancelSynchronousIo). Windows keeps a
// thread's pending synchronous I/O with the thread; so does the layer: per
// thread, whether it is in one of the layer's blocking calls, and an eventfd
// that every wait of that call polls beside what it waits for.
#ifndef QUILLRUN_LINUX_CANCEL_H
#define QUILLRUN_LINUX_CANCEL_H

#include <win32_api.h>

#include <sys/types.h>

namespace qrlinux {

// The calling thread is in a call a cancel may end, for this object's life.
// A cancel that comes while it is not in one is not remembered; one that
// comes during the call ends the call's waits from then on, and is
// forgotten when the call returns.
struct ThreadSlot;

class CancellableCall {
public:
    CancellableCall();
    ~CancellableCall();
    CancellableCall(const CancellableCall&) = delete;
    CancellableCall& operator=(const CancellableCall&) = delete;

private:
    ThreadSlot& m_slot;
};

// The descriptor a wait of the calling thread polls for a cancel (POLLIN),
// or -1 outside a cancellable call.
int CancelDescriptor();

// Whether the calling thread's present call has been cancelled: for waits
// that watch memory rather than a descriptor.
bool CancelRequested();

// The calling thread's read is about to succeed with what it has taken:
// false if a cancel came first (the read then gives back what it took and
// fails with 995). From then on the call has nothing a cancel could end, as
// an I/O that has completed: CancelSynchronousIo finds nothing (1168), and a
// cancel it reported is never lost in a call that then succeeds.
bool CommitCall();

// Waits until `fd` shows one of `events`, or the call is cancelled, for at
// most `timeoutMs` (-1: no limit): ERROR_SUCCESS (also when the time ran
// out; `revents` says which), or ERROR_OPERATION_ABORTED.
DWORD WaitFor(int fd, short events, int timeoutMs, short& revents);

} // namespace qrlinux

#endif
