// The server endpoint: one instance of a pipe on this machine, serving one
// client after another.
#ifndef QUILLRUN_SERVER_SERVERPIPECONNECTION_H
#define QUILLRUN_SERVER_SERVERPIPECONNECTION_H

#include "model/PipeConnection.h"

#include <string>

class CServerPipeConnection : public CAPipeConnection {
public:
    // Creates the pipe instance; throws CNamedPipeIOException when it cannot.
    CServerPipeConnection(std::wstring pipeName, DWORD outBufferSize, DWORD inBufferSize,
                          int maxMessageSize, bool useDefaultSecurity);
    // Closes an instance the host did not close, so that no pipe outlives
    // its endpoint.
    ~CServerPipeConnection() override;

    void Close() override;
    void Connect() override;
    void Disconnect() override;
};

// Creates an instance of "\\.\pipe\<name>", trying twice. Returns a record in
// state Created; throws CNamedPipeIOException.
CPipeHandle CreateServerPipe(const std::wstring& name, DWORD outBufferSize, DWORD inBufferSize,
                             bool useDefaultSecurity);

// Blocks until a client has opened the instance; throws CNamedPipeIOException.
void WaitForClient(CPipeHandle& pipe);

#endif
