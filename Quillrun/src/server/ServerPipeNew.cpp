/*
 * Exports the C-linkage factory for server endpoints, which forwards its arguments to NewEndpoint
 * for construction.
 */
#include "ServerPipeConnection.h"
#include "model/NewEndpoint.h"

extern "C" QUILLRUN_API IProcessConnection* QUILLRUN_CALL ServerPipeNew(const wchar_t* pipeName,
                                                                        DWORD outBufferSize,
                                                                        DWORD inBufferSize,
                                                                        int maxMessageSize,
                                                                        bool useDefaultSecurity) {
    // A std::wstring cannot be built from a null pointer, so this case must return before the
    // conversion below.
    if (pipeName == nullptr) {
        return nullptr;
    }
    return NewEndpoint<CServerPipeConnection>(std::wstring(pipeName), outBufferSize, inBufferSize,
                                              maxMessageSize, useDefaultSecurity);
}
