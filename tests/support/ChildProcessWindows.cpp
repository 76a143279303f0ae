// Child processes on Windows: CreateProcessW with the child's standard output
// on an anonymous pipe that a reader thread drains.
#include "TestSupport.h"

#include <windows.h>

#include <stdexcept>
#include <thread>

namespace qrtest {

namespace {

// Quotes one argument the way the C runtime's command-line parser reads it.
std::wstring Quote(const std::wstring& arg) {
    // Without blanks, tabs or quotes the argument passes unchanged, backslashes included. An empty
    // one needs its pair of quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only in front of a quote, so there they are doubled and one
        // more escapes the quote itself: one backslash and a quote become three backslashes and a
        // quote. Before other characters they stay as they are.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote follows these, so they are doubled too; a single one at the end would
    // escape it and run the argument into the next.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::wstring FromUtf8(const std::string& text) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) {
        return std::wstring();
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

class WindowsChild : public ChildProcess {
public:
    WindowsChild(const std::string& program, const std::vector<std::string>& args) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
            throw std::runtime_error("CreatePipe failed");
        }
        // Both ends were created inheritable, but the child needs only the write end; its own copy
        // of the read end would keep the pipe open after the reader closes it.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        std::wstring commandLine = Quote(FromUtf8(program));
        for (const std::string& arg : args) {
            commandLine += L" " + Quote(FromUtf8(arg));
        }
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = writeEnd;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION info = {};
        // With no application name the program is taken from the first, quoted part of the command
        // line. That buffer must be writable, because CreateProcessW may change it.
        const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0,
                                            nullptr, nullptr, &startup, &info);
        // Once the child holds its own copy, this one must close, or ReadFile would go on waiting
        // after the child has ended.
        CloseHandle(writeEnd);
        if (!started) {
            CloseHandle(readEnd);
            throw std::runtime_error("CreateProcessW failed for " + program);
        }
        CloseHandle(info.hThread);
        m_process = info.hProcess;
        m_pid = info.dwProcessId;
        m_reader = std::thread([this, readEnd] {
            char buffer[4096];
            DWORD got = 0;
            while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                Append(buffer, got);
            }
            CloseHandle(readEnd);
            EndOfOutput();
        });
    }

    ~WindowsChild() override {
        Kill();
        // TerminateProcess only starts the ending, so the wait comes before the handle is closed.
        // The reader needs the handle of the pipe alone.
        WaitForSingleObject(m_process, INFINITE);
        m_reader.join();
        CloseHandle(m_process);
    }

    bool Wait(int& exitCode, std::chrono::milliseconds bound) override {
        if (WaitForSingleObject(m_process, static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) {
            return false;
        }
        DWORD code = 0;
        GetExitCodeProcess(m_process, &code);
        exitCode = static_cast<int>(code);
        return true;
    }

    void Kill() override {
        if (WaitForSingleObject(m_process, 0) != WAIT_OBJECT_0) {
            // The same code as 128 plus SIGKILL's 9 on Linux, so a killed child looks alike on
            // both systems.
            TerminateProcess(m_process, 137);
        }
    }

    unsigned long Pid() const override { return m_pid; }

private:
    HANDLE m_process = nullptr;
    DWORD m_pid = 0;
    std::thread m_reader;
};

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args) {
    return std::make_unique<WindowsChild>(program, args);
}

std::string SelfPath() {
    wchar_t path[MAX_PATH * 4];
    const DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::string out;
    // The size from GetModuleFileNameW leaves out the terminator, so neither pass counts or writes
    // one.
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(size), &out[0], bytes, nullptr, nullptr);
    return out;
}

} // namespace qrtest
