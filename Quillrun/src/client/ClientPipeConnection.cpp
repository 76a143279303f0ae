/*
 * Opens, reopens and closes the handle that the base class reads and writes through. Connect
 * throws on failure and keeps the old connection, while TryConnect gives it up either way. Closing
 * leaves the endpoint free to connect again.
 */
#include "ClientPipeConnection.h"

#include <climits>
#include <utility>

#include <win32_api.h>

namespace {

bool IsOpen(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

} // namespace

CClientPipeConnection::CClientPipeConnection(std::wstring pipeName, std::wstring serverName)
    : m_serverName(std::move(serverName)) {
    m_pipeName = std::move(pipeName);
    m_maxMessageSize = INT_MAX;
}

CClientPipeConnection::~CClientPipeConnection() {
    if (!m_closed) {
        CloseHandleOfPipe();
    }
    m_closed = true;
}

void CClientPipeConnection::Close() {
    if (m_closed) {
        return;
    }
    CloseHandleOfPipe();
}

void CClientPipeConnection::Connect() {
    if (m_closed) {
        return;
    }
    const CPipeHandle opened = OpenClientPipe(m_pipeName, m_serverName);
    // A handle the host left open is replaced, not leaked. It is closed only
    // now: a failed open keeps the endpoint as it was.
    if (IsOpen(m_pipe.m_handle)) {
        ::CloseHandle(m_pipe.m_handle);
    }
    // Copied field by field, since assigning the whole record would reset m_connection to 0 and
    // lose the count.
    m_pipe.m_handle = opened.m_handle;
    m_pipe.m_state = opened.m_state;
    ForgetPartialFrame();
}

bool CClientPipeConnection::TryConnect() {
    if (m_closed) {
        return false;
    }
    // Saved first, because TryOpenClientPipe overwrites the handle even when it fails, with
    // INVALID_HANDLE_VALUE.
    const HANDLE previous = m_pipe.m_handle;
    const bool opened = TryOpenClientPipe(m_pipe, m_pipeName, m_serverName);
    if (IsOpen(previous)) {
        ::CloseHandle(previous);
    }
    ForgetPartialFrame();
    return opened;
}
