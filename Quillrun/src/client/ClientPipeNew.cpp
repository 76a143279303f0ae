/*
 * Builds an unconnected client endpoint from two C strings; a null pipe name gives null before
 * anything is allocated.
 */
#include "ClientPipeConnection.h"
#include "model/NewEndpoint.h"

extern "C" QUILLRUN_API IProcessConnection* QUILLRUN_CALL ClientPipeNew(const wchar_t* pipeName,
                                                                        const wchar_t* serverName) {
    if (pipeName == nullptr) {
        return nullptr;
    }
    if (serverName == nullptr) {
        // A null server means this machine.
        serverName = L".";
    }
    return NewEndpoint<CClientPipeConnection>(std::wstring(pipeName), std::wstring(serverName));
}
