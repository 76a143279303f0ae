// What a Linux host needs to read a pipe end itself, as QuillrunFrames.h
// does over an endpoint's GetHandle(): ReadFile, the read mode and the last
// error. Windows hosts get the same with <windows.h>.
#ifndef QUILLRUN_WIN32_READ_H
#define QUILLRUN_WIN32_READ_H

#include <quillrun/win32_cancel.h>
#include <quillrun/win32_types.h>

#define PIPE_READMODE_BYTE 0x0u
#define PIPE_READMODE_MESSAGE 0x2u

typedef void* LPVOID;
typedef DWORD* LPDWORD;

// Never used by Quillrun (every handle is not overlapped); present so that
// the signatures match Windows.
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

// Per-thread last error, as on Windows. Functions that succeed leave it as it
// was unless Windows sets it on success (CreateNamedPipeW, CreateFileW: 0).
QR_PLATFORM_API DWORD WINAPI GetLastError(void);

// Message read mode: one message per call; a message longer than the buffer
// gives FALSE, 234 with the buffer filled and the rest kept for the next call;
// a 0-byte message is a real message; nothing past the message is written
// into the buffer. Byte read mode: messages run together up to an empty
// message, which a read that has taken nothing yet returns as TRUE, 0 bytes;
// a 0-byte read waits until there is data, or gives 109 once the peer has
// gone. Peer closed: queued data first, then FALSE, 109. *bytesRead is 0
// after every failure but 234.
QR_PLATFORM_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead,
                                     LPDWORD bytesRead, LPOVERLAPPED overlapped);

// Reports the handle's modes in *state (PIPE_READMODE_MESSAGE, PIPE_NOWAIT);
// every other out-argument must be null here.
QR_PLATFORM_API BOOL WINAPI GetNamedPipeHandleStateW(HANDLE pipe, LPDWORD state,
                                                     LPDWORD curInstances,
                                                     LPDWORD maxCollectionCount,
                                                     LPDWORD collectDataTimeout, wchar_t* userName,
                                                     DWORD maxUserNameSize);

#endif
