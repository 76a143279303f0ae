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

// What one attempt gave: a handle in message read mode, or the code of the
// failed call and the text it is reported with.
struct Attempt {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_SUCCESS;
    const PipeErrorText* text = nullptr;

    bool Failed() const { return handle == INVALID_HANDLE_VALUE; }
};

Attempt OpenInMessageMode(const std::wstring& path) {
    Attempt attempt;
    const HANDLE handle = OpenPipePath(path);
    if (handle == INVALID_HANDLE_VALUE) {
        attempt.code = ::GetLastError();
        attempt.text = attempt.code == ERROR_PIPE_BUSY ? &kErrorPipeBusy : &kErrorConnectingToPipe;
        return attempt;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) {
        attempt.code = ::GetLastError();
        attempt.text = &kErrorSettingReadMode;
        ::CloseHandle(handle); // never handed out
        return attempt;
    }
    attempt.handle = handle;
    return attempt;
}

} // namespace

std::wstring ClientPipePath(const std::wstring& pipeName, const std::wstring& serverName) {
    return L"\\\\" + serverName + L"\\pipe\\" + pipeName;
}

CPipeHandle OpenClientPipe(std::wstring pipeName, std::wstring serverName) {
    const std::wstring path = ClientPipePath(pipeName, serverName);
    Attempt attempt = OpenInMessageMode(path);
    if (attempt.Failed()) {
        if (attempt.code == ERROR_PIPE_BUSY) {
            // Its result does not matter: the second attempt tells.
            ::WaitNamedPipeW(path.c_str(), kBusyWaitMs);
        }
        attempt = OpenInMessageMode(path);
    }
    if (attempt.Failed()) {
        RaisePipeError(*attempt.text, path, attempt.code);
    }
    CPipeHandle opened;
    opened.m_handle = attempt.handle;
    opened.m_state = Opened;
    return opened;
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
