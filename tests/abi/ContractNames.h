// The names whose values and sizes our Linux declarations of the Win32
// surface share with <windows.h>: X(name) for each. Every #define and
// typedef of those declarations is here or among the names not compared
// below, with the reason; ContractCoverageTest.cpp reads the headers to see
// that none is missing.
#ifndef QUILLRUN_TESTS_CONTRACTNAMES_H
#define QUILLRUN_TESTS_CONTRACTNAMES_H

#include <cstdint>
#include <type_traits>

// clang-format off
#define QR_CONTRACT_VALUES(X) \
    X(TRUE) \
    X(FALSE) \
    X(ERROR_SUCCESS) \
    X(ERROR_INVALID_FUNCTION) \
    X(ERROR_FILE_NOT_FOUND) \
    X(ERROR_ACCESS_DENIED) \
    X(ERROR_INVALID_HANDLE) \
    X(ERROR_NOT_ENOUGH_MEMORY) \
    X(ERROR_INVALID_DATA) \
    X(ERROR_NOT_SUPPORTED) \
    X(ERROR_INVALID_PARAMETER) \
    X(ERROR_BROKEN_PIPE) \
    X(ERROR_INSUFFICIENT_BUFFER) \
    X(ERROR_SEM_TIMEOUT) \
    X(ERROR_INVALID_NAME) \
    X(ERROR_FILENAME_EXCED_RANGE) \
    X(ERROR_BAD_PIPE) \
    X(ERROR_PIPE_BUSY) \
    X(ERROR_NO_DATA) \
    X(ERROR_PIPE_NOT_CONNECTED) \
    X(ERROR_PIPE_CONNECTED) \
    X(ERROR_PIPE_LISTENING) \
    X(ERROR_OPERATION_ABORTED) \
    X(ERROR_NOT_FOUND) \
    X(ERROR_INVALID_ACL) \
    X(ERROR_INVALID_SID) \
    X(GENERIC_READ) \
    X(GENERIC_WRITE) \
    X(GENERIC_EXECUTE) \
    X(GENERIC_ALL) \
    X(FILE_READ_DATA) \
    X(FILE_WRITE_DATA) \
    X(READ_CONTROL) \
    X(FILE_GENERIC_READ) \
    X(FILE_GENERIC_WRITE) \
    X(FILE_ALL_ACCESS) \
    X(OPEN_EXISTING) \
    X(THREAD_TERMINATE) \
    X(FILE_FLAG_OVERLAPPED) \
    X(SECURITY_SQOS_PRESENT) \
    X(SECURITY_IDENTIFICATION) \
    X(PIPE_ACCESS_INBOUND) \
    X(PIPE_ACCESS_DUPLEX) \
    X(PIPE_TYPE_BYTE) \
    X(PIPE_TYPE_MESSAGE) \
    X(PIPE_READMODE_BYTE) \
    X(PIPE_WAIT) \
    X(PIPE_NOWAIT) \
    X(PIPE_ACCEPT_REMOTE_CLIENTS) \
    X(PIPE_UNLIMITED_INSTANCES) \
    X(NMPWAIT_WAIT_FOREVER) \
    X(CP_UTF8) \
    X(SECURITY_DESCRIPTOR_REVISION) \
    X(ACL_REVISION) \
    X(ACCESS_ALLOWED_ACE_TYPE) \
    X(SE_DACL_PRESENT) \
    X(SE_DACL_DEFAULTED) \
    X(TOKEN_QUERY) \
    X(SECURITY_ANONYMOUS_LOGON_RID) \
    X(SECURITY_LOCAL_SYSTEM_RID) \
    X(SECURITY_BUILTIN_DOMAIN_RID) \
    X(DOMAIN_ALIAS_RID_ADMINS) \
    X(SECURITY_WORLD_RID) \
    X(TokenUser) \
    X(ERROR_ALLOTTED_SPACE_EXCEEDED) \
    X(ERROR_GEN_FAILURE) \
    X(ERROR_NOACCESS) \
    X(ERROR_TOO_MANY_OPEN_FILES) \
    X(ERROR_UNKNOWN_REVISION) \
    X(ACL_REVISION_DS) \
    X(FILE_GENERIC_EXECUTE) \
    X(FILE_READ_ATTRIBUTES) \
    X(INHERIT_ONLY_ACE) \
    X(SE_SELF_RELATIVE) \
    X(ERROR_PATH_NOT_FOUND) \
    X(ERROR_BAD_NETPATH) \
    X(ERROR_MORE_DATA) \
    X(ERROR_INVALID_SECURITY_DESCR) \
    X(SYNCHRONIZE) \
    X(FILE_FLAG_FIRST_PIPE_INSTANCE) \
    X(PIPE_ACCESS_OUTBOUND) \
    X(PIPE_READMODE_MESSAGE) \
    X(PIPE_REJECT_REMOTE_CLIENTS) \
    X(NMPWAIT_USE_DEFAULT_WAIT) \
    X(ACCESS_DENIED_ACE_TYPE) \
    X(SECURITY_AUTHENTICATED_USER_RID) \
    X(INVALID_HANDLE_VALUE)

#define QR_CONTRACT_TYPES(X) \
    X(HANDLE) \
    X(DWORD) \
    X(BOOL) \
    X(BYTE) \
    X(WORD) \
    X(ULONG) \
    X(UINT) \
    X(WCHAR) \
    X(ACCESS_MASK) \
    X(SID_IDENTIFIER_AUTHORITY) \
    X(SID) \
    X(ACL) \
    X(ACE_HEADER) \
    X(ACCESS_ALLOWED_ACE) \
    X(SECURITY_DESCRIPTOR) \
    X(SECURITY_ATTRIBUTES) \
    X(SID_AND_ATTRIBUTES) \
    X(TOKEN_USER) \
    X(SECURITY_DESCRIPTOR_CONTROL) \
    X(TOKEN_INFORMATION_CLASS) \
    X(LPVOID) \
    X(LPCVOID) \
    X(LPDWORD) \
    X(PHANDLE) \
    X(LPCWSTR) \
    X(LPCWCH) \
    X(LPSTR) \
    X(LPCCH) \
    X(LPBOOL) \
    X(PULONG) \
    X(PSID) \
    X(PSID_IDENTIFIER_AUTHORITY) \
    X(PACL) \
    X(PSECURITY_DESCRIPTOR) \
    X(LPSECURITY_ATTRIBUTES) \
    X(LPOVERLAPPED)

// The identifier authorities, given as brace lists of six bytes.
#define QR_CONTRACT_AUTHORITIES(X) \
    X(SECURITY_NULL_SID_AUTHORITY) \
    X(SECURITY_WORLD_SID_AUTHORITY) \
    X(SECURITY_NT_AUTHORITY)
// clang-format on

namespace qrcontract {

struct Entry {
    const char* name;
    long long value; // a constant's value, or a type's size
    long long align; // a type's alignment; 0 for a constant
};

// A constant's value; INVALID_HANDLE_VALUE is a pointer.
template <class T> long long ValueOf(T value) {
    if constexpr (std::is_pointer<T>::value) {
        return static_cast<long long>(reinterpret_cast<std::intptr_t>(value));
    } else {
        return static_cast<long long>(value);
    }
}

// The entries of the lists, for whichever declarations are in scope.
#define QR_CONTRACT_VALUE(name) {#name, ::qrcontract::ValueOf(name), 0},
#define QR_CONTRACT_TYPE(name) {#name, static_cast<long long>(sizeof(name)), alignof(name)},
#define QR_CONTRACT_AUTHORITY(name) name,

// What our Linux declarations say, compiled here on Windows (see
// LinuxContract.cpp).
extern const Entry kLinuxValues[];
extern const Entry kLinuxTypes[];
extern const unsigned char kLinuxAuthorities[][6];

// The names of our Linux declarations that the lists above leave out.
struct NotCompared {
    const char* name;
    const char* reason;
};
constexpr NotCompared kNotCompared[] = {
    {"QUILLRUN_WIN32_TYPES_H", "the include guard of win32_types.h"},
    {"QUILLRUN_WIN32_ERRORS_H", "the include guard of win32_errors.h"},
    {"QUILLRUN_WIN32_CANCEL_H", "the include guard of win32_cancel.h"},
    {"QUILLRUN_WIN32_READ_H", "the include guard of win32_read.h"},
    {"WINAPI", "the calling convention: stdcall on Windows, nothing on Linux"},
    {"QR_PLATFORM_API", "ours: how the Linux layer exports a call"},
    {"ERROR_HANDLES_CLOSED", "the mingw-w64 headers do not define it (676)"},
    {"OVERLAPPED", "declared only, never defined: no handle of ours is overlapped"},
};

} // namespace qrcontract

#endif
