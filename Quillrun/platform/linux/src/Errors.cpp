#include "Errors.h"

namespace qrlinux {

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

struct ErrnoCode {
    int error;
    DWORD code;
};

// Only what the calls behind a failure can return: socket, bind, listen and
// connect in the abstract namespace, socketpair, memfd_create and the
// mapping of its memory. Anything else is a general failure rather than a
// guess. A refused or vanished listener never gets here: the caller knows
// what it means.
// clang-format off
constexpr ErrnoCode kErrnoCodes[] = {
    {EPERM,         ERROR_ACCESS_DENIED},
    {EBADF,         ERROR_INVALID_HANDLE},
    {ENOMEM,        ERROR_NOT_ENOUGH_MEMORY},
    {EACCES,        ERROR_ACCESS_DENIED},
    {EINVAL,        ERROR_INVALID_PARAMETER},
    {ENFILE,        ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE,        ERROR_TOO_MANY_OPEN_FILES},
    {ENOTSOCK,      ERROR_INVALID_HANDLE},
    {EOPNOTSUPP,    ERROR_NOT_SUPPORTED},
    {ENOSYS,        ERROR_NOT_SUPPORTED},
    {0,             ERROR_GEN_FAILURE},
};
// clang-format on

} // namespace

DWORD Win32FromErrno(int error) {
    const ErrnoCode* entry = kErrnoCodes;
    while (entry->error != 0 && entry->error != error) {
        ++entry;
    }
    return entry->code;
}

BOOL Fail(DWORD code) {
    t_lastError = code;
    return FALSE;
}

} // namespace qrlinux

QR_PLATFORM_API DWORD WINAPI GetLastError(void) {
    return qrlinux::t_lastError;
}

QR_PLATFORM_API void WINAPI SetLastError(DWORD code) {
    qrlinux::t_lastError = code;
}
