// The client endpoint: opens an existing pipe on this or another machine.
#ifndef QUILLRUN_CLIENT_CLIENTPIPECONNECTION_H
#define QUILLRUN_CLIENT_CLIENTPIPECONNECTION_H

#include "model/PipeConnection.h"

#include <string>

class CClientPipeConnection : public CAPipeConnection {
public:
    CClientPipeConnection(std::wstring pipeName, std::wstring serverName);
    ~CClientPipeConnection() override;

    void Close() override;
    void Connect() override;
    bool TryConnect() override;

private:
    std::wstring m_serverName;
};

// "\\" + server + "\pipe\" + name, with nothing checked or changed.
std::wstring ClientPipePath(const std::wstring& pipeName, const std::wstring& serverName);

// Opens the pipe in message read mode with at most two attempts, waiting once
// for up to 5000 ms between them when every instance is busy. Returns a
// record in state Opened; throws CNamedPipeIOException.
CPipeHandle OpenClientPipe(std::wstring pipeName, std::wstring serverName);

// One attempt, in byte read mode. Stores whatever the open returned in the
// record, with state Opened or Failed, and tells which.
bool TryOpenClientPipe(CPipeHandle& pipe, std::wstring pipeName, std::wstring serverName);

#endif
