// The names whose values and sizes our Linux declarations of the Win32
// surface share with <windows.h>: X(name) for each. ERROR_HANDLES_CLOSED
// (676) is left out: the mingw-w64 headers do not define it.
#ifndef QUILLRUN_TESTS_CONTRACTNAMES_H
#define QUILLRUN_TESTS_CONTRACTNAMES_H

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
    X(ERROR_OUTOFMEMORY) \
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
    X(ERROR_NO_UNICODE_TRANSLATION) \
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
    X(ERROR_DISK_FULL) \
    X(ERROR_GEN_FAILURE) \
    X(ERROR_NOACCESS) \
    X(ERROR_TOO_MANY_OPEN_FILES) \
    X(ERROR_UNKNOWN_REVISION) \
    X(ACL_REVISION_DS) \
    X(FILE_GENERIC_EXECUTE) \
    X(FILE_READ_ATTRIBUTES) \
    X(INHERIT_ONLY_ACE) \
    X(SE_SELF_RELATIVE)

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
    X(TOKEN_USER)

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

// What our Linux declarations say, compiled here on Windows (see
// LinuxContract.cpp).
extern const Entry kLinuxValues[];
extern const Entry kLinuxTypes[];
extern const unsigned char kLinuxAuthorities[][6];

} // namespace qrcontract

#endif
