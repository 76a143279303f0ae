#include "ClientPipeConnection.h"
#include "error/RaisePipeError.h"

#include <win32_api.h>

namespace {

// The one wait between the two attempts when every instance is busy.
constexpr DWORD kBusyWaitMs = 5000;

// Read and write, no sharing, not inheritable, not overlapped. The quality of
// service flags let the server learn who the client is but not act as it.
HANDLE OpenPipePath(const std::wstring& path) {
    return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

} // namespace

std::wstring ClientPipePath(const std::wstring& pipeName, const std::wstring& serverName) {
    return L"\\\\" + serverName + L"\\pipe\\" + pipeName;
}

CPipeHandle OpenClientPipe(std::wstring pipeName, std::wstring serverName) {
    const std::wstring path = ClientPipePath(pipeName, serverName);
    bool failedOnReadMode = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        failedOnReadMode = false;
        const HANDLE handle = OpenPipePath(path);
        if (handle != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) {
                CPipeHandle opened;
                opened.m_handle = handle;
                opened.m_state = Opened;
                return opened;
            }
            failedOnReadMode = true;
            // The handle is never handed out, so it is closed here; the code
            // of the failed change survives the close.
            const DWORD code = ::GetLastError();
            ::CloseHandle(handle);
            ::SetLastError(code);
        }
        if (attempt == 0 && ::GetLastError() == ERROR_PIPE_BUSY) {
            // Its result does not matter: the second attempt tells.
            ::WaitNamedPipeW(path.c_str(), kBusyWaitMs);
        }
    }
    const DWORD code = ::GetLastError();
    if (failedOnReadMode) {
        RaisePipeError(kErrorSettingReadMode, path, code);
    }
    if (code == ERROR_PIPE_BUSY) {
        RaisePipeError(kErrorPipeBusy, path, code);
    }
    RaisePipeError(kErrorConnectingToPipe, path, code);
}

bool TryOpenClientPipe(CPipeHandle& pipe, std::wstring pipeName, std::wstring serverName) {
    const std::wstring path = ClientPipePath(pipeName, serverName);
    pipe.m_state = Opening;
    pipe.m_handle = OpenPipePath(path);
    if (pipe.m_handle == INVALID_HANDLE_VALUE) {
        pipe.m_state = Failed;
        return false;
    }
    pipe.m_state = Opened;
    return true;
}
