#include "ServerPipeConnection.h"

#include "error/RaisePipeError.h"

#include <utility>

#include <win32_api.h>

CServerPipeConnection::CServerPipeConnection(std::wstring pipeName, DWORD outBufferSize,
                                             DWORD inBufferSize, int maxMessageSize,
                                             bool useDefaultSecurity) {
    m_pipeName = std::move(pipeName);
    const CPipeHandle created =
        CreateServerPipe(m_pipeName, outBufferSize, inBufferSize, useDefaultSecurity);
    m_pipe.m_handle = created.m_handle;
    m_pipe.m_state = created.m_state;
    m_maxMessageSize = maxMessageSize;
}

CServerPipeConnection::~CServerPipeConnection() {
    if (m_pipe.m_handle != nullptr) {
        ::CloseHandle(m_pipe.m_handle);
    }
}

void CServerPipeConnection::Close() {
    CloseHandleOfPipe();
}

void CServerPipeConnection::Connect() {
    WaitForClient(m_pipe);
}

void CServerPipeConnection::Disconnect() {
    m_pipe.m_state = Disconnecting;
    // Every Write has flushed already, so nothing the client has not read is
    // lost here. A failure leaves nothing to report.
    ::DisconnectNamedPipe(m_pipe.m_handle);
    ForgetPartialFrame();
    m_pipe.m_state = Disconnected;
}

void WaitForClient(CPipeHandle& pipe) {
    pipe.m_state = Connecting;
    const BOOL connected = ::ConnectNamedPipe(pipe.m_handle, nullptr);
    const DWORD code = connected ? ERROR_SUCCESS : ::GetLastError();
    pipe.m_state = Connected;
    // ERROR_PIPE_CONNECTED: the client opened the instance before this call.
    if (connected || code == ERROR_PIPE_CONNECTED) {
        return;
    }
    pipe.m_state = Failed;
    RaisePipeError(kErrorConnectingPipe, code);
}
