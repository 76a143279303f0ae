// The Win32 surface that Quillrun calls, and nothing more.
//
// On Windows this is <windows.h>. On Linux the same names are served by our
// own layer (platform/linux), which implements named pipes over Unix domain
// sockets, with each connection's messages in memory its two ends share. The
// notes below are the contract the library relies on; the
// conformance suite checks them on both sides. Every call is synchronous and
// every handle is blocking and not overlapped.
#ifndef QUILLRUN_WIN32_API_H
#define QUILLRUN_WIN32_API_H

// QUILLRUN_LINUX_CONTRACT asks for our Linux declarations in a Windows build,
// where a test compares them with <windows.h>.
#if defined(_WIN32) && !defined(QUILLRUN_LINUX_CONTRACT)

#include <windows.h>

#else

// Linux hosts get these three with Quillrun.h: the types, the error codes,
// and CloseHandle with the calls that cancel a blocked call; and the reading
// calls (ReadFile, GetNamedPipeHandleStateW, GetLastError) with
// QuillrunFrames.h.
#include <quillrun/win32_cancel.h>
#include <quillrun/win32_errors.h>
#include <quillrun/win32_read.h>
#include <quillrun/win32_types.h>

#include <cstddef>

typedef unsigned short WORD;
typedef const void* LPCVOID;
typedef HANDLE* PHANDLE;
typedef wchar_t WCHAR;
typedef const wchar_t* LPCWSTR;
typedef const wchar_t* LPCWCH;
typedef char* LPSTR;
typedef const char* LPCCH;
typedef BOOL* LPBOOL;
typedef std::uint32_t ULONG;
typedef ULONG* PULONG;
typedef DWORD ACCESS_MASK;
typedef unsigned int UINT;

// --- Access rights and file flags --------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_READ_ATTRIBUTES 0x0080u
#define SYNCHRONIZE 0x00100000u
#define READ_CONTROL 0x00020000u
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u
#define FILE_ALL_ACCESS 0x001F01FFu
#define OPEN_EXISTING 3u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u
#define SECURITY_SQOS_PRESENT 0x00100000u
#define SECURITY_IDENTIFICATION (1u << 16)

// --- Named pipes ---------------------------------------------------------------
#define PIPE_ACCESS_INBOUND 0x1u
#define PIPE_ACCESS_OUTBOUND 0x2u
#define PIPE_ACCESS_DUPLEX 0x3u
#define PIPE_TYPE_BYTE 0x0u
#define PIPE_TYPE_MESSAGE 0x4u
#define PIPE_WAIT 0x0u
#define PIPE_NOWAIT 0x1u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x0u
#define PIPE_REJECT_REMOTE_CLIENTS 0x8u
#define PIPE_UNLIMITED_INSTANCES 255u
#define NMPWAIT_USE_DEFAULT_WAIT 0x0u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu

// --- Text ------------------------------------------------------------------------
#define CP_UTF8 65001u

// --- Security ----------------------------------------------------------------------
#define SECURITY_DESCRIPTOR_REVISION 1u
#define ACL_REVISION 2u
#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SELF_RELATIVE 0x8000
#define INHERIT_ONLY_ACE 0x08
#define ACL_REVISION_DS 4u
#define TOKEN_QUERY 0x0008u

#define SECURITY_NULL_SID_AUTHORITY                                                                \
    { 0, 0, 0, 0, 0, 0 }
#define SECURITY_WORLD_SID_AUTHORITY                                                               \
    { 0, 0, 0, 0, 0, 1 }
#define SECURITY_NT_AUTHORITY                                                                      \
    { 0, 0, 0, 0, 0, 5 }
#define SECURITY_ANONYMOUS_LOGON_RID 0x00000007u
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000Bu
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012u
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u
#define SECURITY_WORLD_RID 0x00000000u

typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// A SID is variable-sized: SubAuthorityCount entries follow the header.
typedef struct _SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
} SID;
typedef void* PSID;

// An ACL header; AceCount access entries follow it inside AclSize bytes.
typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;

typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
} ACE_HEADER;

// The SID starts at SidStart and runs past the end of the struct.
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_ALLOWED_ACE;

typedef WORD SECURITY_DESCRIPTOR_CONTROL;

// Absolute form, laid out as on Windows.
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR;
typedef void* PSECURITY_DESCRIPTOR;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
    SID_AND_ATTRIBUTES User;
} TOKEN_USER;

typedef enum _TOKEN_INFORMATION_CLASS { TokenUser = 1 } TOKEN_INFORMATION_CLASS;

// --- Handles and the last error ----------------------------------------------------
// GetLastError: quillrun/win32_read.h.
QR_PLATFORM_API void WINAPI SetLastError(DWORD code);

// --- Server end ----------------------------------------------------------------------
// Creates an instance of a pipe named "\\.\pipe\<name>" (case-insensitive,
// '/' read as '\'). The instance listens at once: a client may open it before
// ConnectNamedPipe. Sets the last error to 0 on success. The account whose
// process holds the pipe's name owns the pipe: only it and root may add
// instances; others get 5. The name is held by the first process to create an
// instance, while that process has one (another process of the owner that
// adds instances keeps the pipe only while the holder lives, or takes the
// name when it next listens). The first instance's direction and instance
// limit hold for the pipe: another direction fails with 5, an instance over
// the limit with 231; other types, time-outs and limits are accepted. The
// descriptor of lpSecurityAttributes decides who may open the instance; null
// means the creating account and root only; one that singles out more
// accounts than an instance can publish fails with 50. The namespace is
// Linux's abstract socket namespace: one per network namespace, divided
// further by QUILLRUN_PIPE_NAMESPACE when it is set; nothing is on disk.
// A name that is not "\\.\pipe\..." fails with 123. Open-mode flags but the
// direction and FILE_FLAG_FIRST_PIPE_INSTANCE, and self-relative descriptors,
// fail with 87; PIPE_REJECT_REMOTE_CLIENTS holds by itself.
QR_PLATFORM_API HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode,
                                               DWORD maxInstances, DWORD outBufferSize,
                                               DWORD inBufferSize, DWORD defaultTimeOut,
                                               LPSECURITY_ATTRIBUTES securityAttributes);

// Blocks until a client opens the instance: TRUE. FALSE with 535 when a client
// is connected already, 232 when it opened and closed again before this call.
// On Linux any account can reach the listener: a connection whose account the
// descriptor refuses, or that does not complete its handshake within 500 ms,
// is dropped unseen and the instance listens again in its place in the queue.
QR_PLATFORM_API BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);

// Drops the client: unread data is discarded, the client's end fails with 233
// from then on. The instance is busy until the next ConnectNamedPipe.
QR_PLATFORM_API BOOL WINAPI DisconnectNamedPipe(HANDLE pipe);

// --- Client end ----------------------------------------------------------------------
// Opens "\\<server>\pipe\<name>" for a pipe path only; <server> is ".",
// "localhost" or this machine's host name, anything else fails with 53.
// The instance that has listened longest is taken (instances queue when they
// are created and at each ConnectNamedPipe after DisconnectNamedPipe), and
// only an instance of the pipe's owner or of root. Missing: 2; every
// instance busy: 231; refused by every instance's descriptor: 5, before
// anything is sent. The new handle reads in byte mode. Sets the last error to
// 0 on success. Only the open the library makes is taken: OPEN_EXISTING, no
// share mode or template, and no flags but the SECURITY_SQOS ones (every
// level is held to identification); anything else fails with 87. Security
// attributes are accepted and do nothing: the open of an existing pipe uses
// no descriptor, as on Windows, and nothing here inherits a handle (every
// descriptor of the layer closes on exec).
QR_PLATFORM_API HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                          LPSECURITY_ATTRIBUTES securityAttributes,
                                          DWORD creationDisposition, DWORD flagsAndAttributes,
                                          HANDLE templateFile);

// Waits until an instance of the pipe listens (TRUE), the time-out runs out
// (121) or the pipe does not exist (2, at once). 0 means the server's
// default time-out; NMPWAIT_WAIT_FOREVER waits without limit.
QR_PLATFORM_API BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeOut);

// Sets the read mode (PIPE_READMODE_BYTE or PIPE_READMODE_MESSAGE, with
// PIPE_WAIT); the two other arguments must be null here.
QR_PLATFORM_API BOOL WINAPI SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode,
                                                    LPDWORD maxCollectionCount,
                                                    LPDWORD collectDataTimeout);

// GetNamedPipeHandleStateW: quillrun/win32_read.h.

// Either end tells both ids. A null pointer: FALSE, 122. After the server's
// DisconnectNamedPipe: FALSE, 1168 on the server end, 233 on its client's.
QR_PLATFORM_API BOOL WINAPI GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId);
QR_PLATFORM_API BOOL WINAPI GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId);

// --- Both ends -------------------------------------------------------------------------
// ReadFile, and what it does in each read mode: quillrun/win32_read.h.

// One call is one message, of any size; blocks while the peer's buffer is
// full. Peer closed: FALSE, 232 (109 for a write blocked when it closed).
// On Linux a write returns as soon as its message is in the connection's
// shared ring (128 KiB each way) and what the reader has not taken fits in
// the buffer size the server asked for; a larger message waits for the
// reader piece by piece. A call that waits for its peer there first spins
// (the peer runs on another CPU) or yields its CPU (the peer waits for this
// one), for at most 50 us, and only while the peer can answer: not asleep,
// and seen running lately.
// A peer that writes counts into the shared memory that no peer of ours
// would write ends the connection: FALSE, 109, from then on.
QR_PLATFORM_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                                      LPDWORD bytesWritten, LPOVERLAPPED overlapped);

// Returns once the peer has read everything this end wrote; FALSE, 109 or 233
// if the peer closes or is disconnected meanwhile; TRUE at once when the peer
// has gone already.
QR_PLATFORM_API BOOL WINAPI FlushFileBuffers(HANDLE file);

// --- Text ----------------------------------------------------------------------------
// CP_UTF8 only, flags 0. wchar_t is UTF-32 here; a lone surrogate or a value
// past U+10FFFF becomes U+FFFD. Size 0 asks for the length in bytes.
QR_PLATFORM_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideText,
                                               int wideLength, LPSTR multiByteText,
                                               int multiByteSize, LPCCH defaultChar,
                                               LPBOOL usedDefaultChar);

// --- Security ----------------------------------------------------------------------------
// The descriptor a server passes is turned into the access its pipe enforces:
// S-1-5-18 and S-1-5-32-544 map to root, S-1-22-1-<uid> to that uid, S-1-5-11
// (authenticated users) to every uid but nobody's, S-1-5-7 (anonymous) to
// nobody, S-1-1-0 (everyone) to every uid.
QR_PLATFORM_API BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                                         DWORD revision);
QR_PLATFORM_API BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor,
                                                      BOOL daclPresent, PACL dacl,
                                                      BOOL daclDefaulted);
QR_PLATFORM_API BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority,
                                                     BYTE subAuthorityCount, DWORD sub0, DWORD sub1,
                                                     DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                                                     DWORD sub6, DWORD sub7, PSID* sid);
QR_PLATFORM_API PSID WINAPI FreeSid(PSID sid);
QR_PLATFORM_API DWORD WINAPI GetLengthSid(PSID sid);
QR_PLATFORM_API BOOL WINAPI InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision);
QR_PLATFORM_API BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD aceRevision, DWORD accessMask,
                                                PSID sid);

// The creating account: GetCurrentProcess is a pseudo handle
// (INVALID_HANDLE_VALUE); the token of OpenProcessToken answers TokenUser
// with S-1-22-1-<effective uid> and is closed with CloseHandle.
QR_PLATFORM_API HANDLE WINAPI GetCurrentProcess(void);
QR_PLATFORM_API BOOL WINAPI OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
QR_PLATFORM_API BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass,
                                                LPVOID information, DWORD informationLength,
                                                LPDWORD returnLength);

#endif

#endif
