// The I/O calls and the handle-state queries: which end a handle is, and
// whether it may do what is asked, before its connection does it.
#include "Cancel.h"
#include "Channel.h"
#include "Connection.h"
#include "Errors.h"
#include "Handles.h"

#include <unistd.h>

using qrlinux::Fail;

namespace {

// The connection of a pipe end about to do I/O: ERROR_SUCCESS with it, or
// the code the call fails with.
DWORD ChannelOf(HANDLE handle, LPOVERLAPPED overlapped, bool reading, bool writing,
                std::shared_ptr<qrlinux::PipeEnd>& end,
                std::shared_ptr<qrlinux::Channel>& channel) {
    end = qrlinux::FindPipeEnd(handle);
    if (!end) {
        return ERROR_INVALID_HANDLE;
    }
    if (overlapped != nullptr) {
        return ERROR_INVALID_PARAMETER; // no handle of this layer is overlapped
    }
    if ((reading && !end->MayRead()) || (writing && !end->MayWrite())) {
        return ERROR_ACCESS_DENIED;
    }
    return end->ChannelForIo(channel);
}

} // namespace

QR_PLATFORM_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead,
                                     LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    std::shared_ptr<qrlinux::PipeEnd> end;
    std::shared_ptr<qrlinux::Channel> channel;
    DWORD code = ChannelOf(file, overlapped, true, false, end, channel);
    if (code != ERROR_SUCCESS) {
        return Fail(code);
    }
    if (buffer == nullptr && bytesToRead != 0) {
        return Fail(ERROR_NOACCESS);
    }
    DWORD count = 0;
    const qrlinux::CancellableCall call;
    code = channel->Read(buffer, bytesToRead, end->ReadMode() == PIPE_READMODE_MESSAGE, count);
    if (bytesRead != nullptr) {
        *bytesRead = count;
    }
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

QR_PLATFORM_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                                      LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    std::shared_ptr<qrlinux::PipeEnd> end;
    std::shared_ptr<qrlinux::Channel> channel;
    DWORD code = ChannelOf(file, overlapped, false, true, end, channel);
    if (code != ERROR_SUCCESS) {
        return Fail(code);
    }
    if (buffer == nullptr && bytesToWrite != 0) {
        return Fail(ERROR_NOACCESS);
    }
    const qrlinux::CancellableCall call;
    code = channel->Write(buffer, bytesToWrite);
    // A cancel reported while the message went in ends the call as one that
    // ends its wait for the reader: the message stays in the pipe.
    if (code == ERROR_SUCCESS && !qrlinux::CommitCall()) {
        code = ERROR_OPERATION_ABORTED;
    }
    if (code != ERROR_SUCCESS) {
        return Fail(code);
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = bytesToWrite;
    }
    return TRUE;
}

QR_PLATFORM_API BOOL WINAPI FlushFileBuffers(HANDLE file) {
    std::shared_ptr<qrlinux::PipeEnd> end;
    std::shared_ptr<qrlinux::Channel> channel;
    DWORD code = ChannelOf(file, nullptr, false, false, end, channel);
    if (code == ERROR_PIPE_LISTENING || code == ERROR_PIPE_NOT_CONNECTED) {
        return TRUE; // a server end without a client has nothing in flight
    }
    if (code == ERROR_SUCCESS) {
        const qrlinux::CancellableCall call;
        code = channel->Flush();
        if (code == ERROR_SUCCESS && !qrlinux::CommitCall()) {
            code = ERROR_OPERATION_ABORTED; // reported, so never lost
        }
    }
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

QR_PLATFORM_API BOOL WINAPI SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode,
                                                    LPDWORD maxCollectionCount,
                                                    LPDWORD collectDataTimeout) {
    const std::shared_ptr<qrlinux::PipeEnd> end = qrlinux::FindPipeEnd(pipe);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Collection settings exist only for pipes to other machines.
    if (maxCollectionCount != nullptr || collectDataTimeout != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (mode == nullptr) {
        return TRUE;
    }
    const DWORD wanted = *mode;
    if ((wanted & ~PIPE_READMODE_MESSAGE) != 0 ||
        (wanted == PIPE_READMODE_MESSAGE && end->PipeType() != PIPE_TYPE_MESSAGE)) {
        return Fail(ERROR_INVALID_PARAMETER); // also PIPE_NOWAIT: every handle here blocks
    }
    end->SetReadMode(wanted);
    return TRUE;
}

QR_PLATFORM_API BOOL WINAPI GetNamedPipeHandleStateW(HANDLE pipe, LPDWORD state,
                                                     LPDWORD curInstances,
                                                     LPDWORD maxCollectionCount,
                                                     LPDWORD collectDataTimeout, wchar_t* userName,
                                                     DWORD) {
    const std::shared_ptr<qrlinux::PipeEnd> end = qrlinux::FindPipeEnd(pipe);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (curInstances != nullptr || maxCollectionCount != nullptr || collectDataTimeout != nullptr ||
        userName != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (state != nullptr) {
        *state = end->ReadMode(); // PIPE_WAIT is 0: every handle here blocks
    }
    return TRUE;
}

namespace {

// Windows keeps both process ids with the pipe, so either end can ask for
// either; here one is this process and the other the socket's peer. A
// disconnected instance still knows its own process but has no client any
// more (1168), and its client learns that it is no longer connected (233).
BOOL PeerOrSelf(HANDLE pipe, PULONG processId, qrlinux::HandleObject::Kind selfKind) {
    const std::shared_ptr<qrlinux::PipeEnd> end = qrlinux::FindPipeEnd(pipe);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (processId == nullptr) {
        return Fail(ERROR_INSUFFICIENT_BUFFER); // no room for the id, as Windows says
    }
    const bool serverEnd = end->GetKind() == qrlinux::HandleObject::Kind::ServerEnd;
    if (serverEnd && selfKind == qrlinux::HandleObject::Kind::ServerEnd) {
        *processId = static_cast<ULONG>(getpid());
        return TRUE;
    }
    std::shared_ptr<qrlinux::Channel> channel;
    const DWORD code = end->ChannelForIo(channel);
    if (code == ERROR_PIPE_NOT_CONNECTED && serverEnd) {
        return Fail(ERROR_NOT_FOUND);
    }
    if (code == ERROR_SUCCESS && channel->DisconnectedByServer()) {
        return Fail(ERROR_PIPE_NOT_CONNECTED);
    }
    if (end->GetKind() == selfKind) {
        *processId = static_cast<ULONG>(getpid());
        return TRUE;
    }
    if (code != ERROR_SUCCESS) {
        return Fail(code);
    }
    const pid_t peer = channel->PeerPid();
    if (peer <= 0) {
        return Fail(ERROR_PIPE_NOT_CONNECTED);
    }
    *processId = static_cast<ULONG>(peer);
    return TRUE;
}

} // namespace

QR_PLATFORM_API BOOL WINAPI GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId) {
    return PeerOrSelf(pipe, clientProcessId, qrlinux::HandleObject::Kind::ClientEnd);
}

QR_PLATFORM_API BOOL WINAPI GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId) {
    return PeerOrSelf(pipe, serverProcessId, qrlinux::HandleObject::Kind::ServerEnd);
}
