// The common base of the client and the server endpoint.
#ifndef QUILLRUN_MODEL_PIPECONNECTION_H
#define QUILLRUN_MODEL_PIPECONNECTION_H

#include "PipeHandle.h"
#include "Quillrun.h"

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

    // Set only by the client endpoint's destructor, once it has closed the
    // handle; false for the whole life of an endpoint.
    bool m_closed = false;
    CPipeHandle m_pipe;
    int m_maxMessageSize = 0;
    std::wstring m_pipeName;
};

#endif
