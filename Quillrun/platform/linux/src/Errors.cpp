#include "Errors.h"

namespace qrlinux {

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

struct ErrnoCode {
    int error;
    DWORD code;
};

// Only what the layer's own calls can return; anything else is a general
// failure rather than a guess.
// clang-format off
constexpr ErrnoCode kErrnoCodes[] = {
    {EPERM,         ERROR_ACCESS_DENIED},
    {ENOENT,        ERROR_FILE_NOT_FOUND},
    {EBADF,         ERROR_INVALID_HANDLE},
    {ENOMEM,        ERROR_NOT_ENOUGH_MEMORY},
    {EACCES,        ERROR_ACCESS_DENIED},
    {EEXIST,        ERROR_ALREADY_EXISTS},
    {ENOTDIR,       ERROR_PATH_NOT_FOUND},
    {EINVAL,        ERROR_INVALID_PARAMETER},
    {ENFILE,        ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE,        ERROR_TOO_MANY_OPEN_FILES},
    {ENOSPC,        ERROR_DISK_FULL},
    {EROFS,         ERROR_ACCESS_DENIED},
    {EPIPE,         ERROR_NO_DATA},
    {ENAMETOOLONG,  ERROR_FILENAME_EXCED_RANGE},
    {ELOOP,         ERROR_PATH_NOT_FOUND},
    {ENOTSOCK,      ERROR_INVALID_HANDLE},
    {EOPNOTSUPP,    ERROR_NOT_SUPPORTED},
    {ENOSYS,        ERROR_NOT_SUPPORTED},
    {ECONNRESET,    ERROR_BROKEN_PIPE},
    {ECONNREFUSED,  ERROR_FILE_NOT_FOUND},
    {EDQUOT,        ERROR_DISK_FULL},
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
