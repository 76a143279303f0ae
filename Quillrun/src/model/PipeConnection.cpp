/*
 * Moves messages over the handle in m_pipe and closes it, leaving the opening to the derived
 * endpoints.
 */
#include "PipeConnection.h"

#include "transfer/ReadMessage.h"
#include "transfer/WriteMessage.h"

#include <win32_api.h>

int CAPipeConnection::Read(unsigned char** buffer) {
    if (m_closed) {
        return 0;
    }
    int size = 0;
    unsigned char* message = ReadMessage(m_pipe, m_partial, m_maxMessageSize, &size);
    *buffer = message;
    return size;
}

// Clearing the caller's pointer makes a second call do nothing; buffer itself must not be null.
void CAPipeConnection::FreeBuffer(unsigned char** buffer) {
    if (*buffer != nullptr) {
        delete[] * buffer;
        *buffer = nullptr;
    }
}

void CAPipeConnection::Write(const unsigned char* data, int size) {
    if (m_closed) {
        return;
    }
    WriteMessage(m_pipe, data, size);
}

HANDLE CAPipeConnection::GetHandle() {
    if (m_closed) {
        return INVALID_HANDLE_VALUE;
    }
    return m_pipe.m_handle;
}

void CAPipeConnection::CloseHandleOfPipe() {
    m_pipe.m_state = Closing;
    ::CloseHandle(m_pipe.m_handle);
    ForgetPartialFrame();
    // Null tells a later open and the server's destructor that nothing is left to close.
    m_pipe.m_handle = nullptr;
    m_pipe.m_state = Closed;
}
