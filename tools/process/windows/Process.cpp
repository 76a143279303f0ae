// Windows: children started with CreateProcessW from a quoted command line,
// their output on an anonymous pipe, waits on the process handle.
#include "process/Process.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace qrprocess {

namespace {

std::wstring Wide(const std::string& text) {
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string Utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// Quotes one argument so that the child's runtime splits its command line
// back into the same arguments: backslashes count only before a quote.
std::wstring Quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L'"';
}

// A child inherits every inheritable handle there is when it starts, so ours
// exist only while this is held: a child another thread starts meanwhile
// would otherwise keep our pipe open and hide the end of this child's output.
std::mutex g_inheritable;

} // namespace

struct Process::State {
    HANDLE process = nullptr;
    HANDLE output = nullptr; // our read end of the child's standard output
    DWORD pid = 0;
};

Process::Process(const std::string& program, const std::vector<std::string>& args, Output output)
    : m_state(std::make_unique<State>()) {
    std::wstring commandLine = Quote(Wide(program));
    for (const std::string& arg : args) {
        commandLine += L" " + Quote(Wide(arg));
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::lock_guard<std::mutex> lock(g_inheritable);
    HANDLE writeEnd = nullptr;
    if (output == Output::Captured) {
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        if (!CreatePipe(&m_state->output, &writeEnd, &inheritable, 0)) {
            throw std::runtime_error("cannot make a pipe for the child's output");
        }
        // Only the write end goes to the child; were the read end inherited
        // too, our reads would never see the end of its output.
        SetHandleInformation(m_state->output, HANDLE_FLAG_INHERIT, 0);
        startup.hStdOutput = writeEnd;
    }
    PROCESS_INFORMATION info = {};
    const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &info);
    const DWORD error = GetLastError();
    if (writeEnd) {
        CloseHandle(writeEnd);
    }
    if (!started) {
        if (m_state->output) {
            CloseHandle(m_state->output);
        }
        throw std::runtime_error("cannot start " + program + " (code " + std::to_string(error) +
                                 ")");
    }
    CloseHandle(info.hThread);
    m_state->process = info.hProcess;
    m_state->pid = info.dwProcessId;
}

Process::~Process() {
    Kill();
    WaitForSingleObject(m_state->process, INFINITE);
    CloseHandle(m_state->process);
    if (m_state->output) {
        CloseHandle(m_state->output);
    }
}

std::size_t Process::Read(char* buffer, std::size_t size) {
    DWORD got = 0;
    if (!m_state->output ||
        !ReadFile(m_state->output, buffer, static_cast<DWORD>(size), &got, nullptr)) {
        return 0; // ERROR_BROKEN_PIPE: the child has closed its output
    }
    return got;
}

bool Process::Wait(int& exitCode, std::optional<std::chrono::milliseconds> bound) {
    DWORD milliseconds = INFINITE;
    if (bound) {
        milliseconds = static_cast<DWORD>(
            std::clamp<long long>(bound->count(), 0, static_cast<long long>(INFINITE - 1)));
    }
    if (WaitForSingleObject(m_state->process, milliseconds) != WAIT_OBJECT_0) {
        return false;
    }
    DWORD code = 0;
    GetExitCodeProcess(m_state->process, &code);
    exitCode = static_cast<int>(code);
    return true;
}

void Process::Kill() {
    if (WaitForSingleObject(m_state->process, 0) != WAIT_OBJECT_0) {
        TerminateProcess(m_state->process, 137);
    }
}

unsigned long Process::Pid() const {
    return m_state->pid;
}

std::string SelfPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (size == 0) {
            throw std::runtime_error("cannot find the path of the running program");
        }
        if (size < path.size()) {
            path.resize(size);
            return Utf8(path);
        }
        path.resize(path.size() * 2);
    }
}

unsigned long CurrentProcessId() {
    return GetCurrentProcessId();
}

} // namespace qrprocess
