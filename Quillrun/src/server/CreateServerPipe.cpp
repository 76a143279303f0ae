/*
 * Creates one instance of a duplex message pipe on this machine and returns its record in state
 * Created, or throws once two attempts have failed. Access follows the system's default descriptor
 * or the one InitPipeSecurity fills in.
 */
#include "PipeSecurity.h"
#include "ServerPipeConnection.h"

#include "error/RaisePipeError.h"

#include <cstring>

CPipeHandle CreateServerPipe(const std::wstring& name, DWORD outBufferSize, DWORD inBufferSize,
                             bool useDefaultSecurity) {
    // The name "jobs" gives \\.\pipe\jobs; nothing in it is checked here.
    const std::wstring path = L"\\\\.\\pipe\\" + name;
    CPipeHandle created;

    // Declared before any attempt: the descriptor and what it points to stay
    // valid until the last CreateNamedPipeW has returned.
    SECURITY_DESCRIPTOR descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    CPipeSecurityParts parts;
    SECURITY_ATTRIBUTES attributes = {};
    // Stays null for default security, so that CreateNamedPipeW applies its own descriptor.
    LPSECURITY_ATTRIBUTES security = nullptr;
    if (!useDefaultSecurity) {
        InitPipeSecurity(&descriptor, parts);
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
        security = &attributes;
    }

    DWORD code = ERROR_SUCCESS;
    // The second attempt follows at once, whatever the error was.
    for (int attempt = 0; attempt < 2; ++attempt) {
        created.m_state = Creating;
        const HANDLE handle = ::CreateNamedPipeW(
            path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
            PIPE_UNLIMITED_INSTANCES, outBufferSize, inBufferSize, NMPWAIT_WAIT_FOREVER, security);
        if (handle != INVALID_HANDLE_VALUE) {
            created.m_handle = handle;
            created.m_state = Created;
            return created;
        }
        // Overwritten by the second failure, so the exception carries the last attempt's code.
        code = ::GetLastError();
    }
    created.m_state = Failed;
    RaisePipeError(kErrorCreatingPipe, path, code);
}
