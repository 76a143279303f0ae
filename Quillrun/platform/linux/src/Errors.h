// The thread's last error, errno to Win32 error codes, and the retry every
// interruptible call needs.
#ifndef QUILLRUN_LINUX_ERRORS_H
#define QUILLRUN_LINUX_ERRORS_H

#include <win32_api.h>

#include <cerrno>

namespace qrlinux {

// Sets the thread's last error and returns FALSE, the shape of every failure.
BOOL Fail(DWORD code);

// The Win32 code Windows gives for the same failure in a generic context;
// callers that know better (a refused connect is "no such pipe") decide first.
DWORD Win32FromErrno(int error);

// A signal never shows as a failure: the call is simply made again.
template <class Call> auto RetryOnInterrupt(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

} // namespace qrlinux

#endif
