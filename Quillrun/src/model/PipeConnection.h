// The common base of the client and the server endpoint.
#ifndef QUILLRUN_MODEL_PIPECONNECTION_H
#define QUILLRUN_MODEL_PIPECONNECTION_H

#include "PipeHandle.h"
#include "Quillrun.h"
#include "transfer/ReadMessage.h"

#include <string>

class CAPipeConnection : public IProcessConnection {
public:
    bool TryConnect() override { return true; }
    void Disconnect() override {}
    int GetState() override { return m_pipe.m_state; }
    int Read(unsigned char** buffer) override;
    void FreeBuffer(unsigned char** buffer) override;
    void Write(const unsigned char* data, int size) override;
    HANDLE GetHandle() override;

protected:
    CAPipeConnection() = default;
    CAPipeConnection(const CAPipeConnection&) = delete;
    CAPipeConnection& operator=(const CAPipeConnection&) = delete;

    // Closes the handle and records it, ignoring the result: an endpoint may
    // be closed in any state, also with a null handle.
    void CloseHandleOfPipe();

    // A frame half read belongs to the connection it came on: the next Read
    // on a new one, or on none, starts with the next frame's length. Only
    // counted here, since another thread may be in a Read of the old one.
    void ForgetPartialFrame() { ++m_pipe.m_connection; }

    // Set only by the client endpoint's destructor, once it has closed the
    // handle; false for the whole life of an endpoint.
    bool m_closed = false;
    CPipeHandle m_pipe;
    EndpointFrame m_partial; // what a cancelled Read had taken of the next frame
    int m_maxMessageSize = 0;
    std::wstring m_pipeName;
};

#endif
