/*
 * Starts a child process with its standard output connected to a pipe, and reports the running
 * program's own path and process id. Arguments arrive as UTF-8, are widened and quoted, then
 * joined into the single command line that Windows takes. The caller reads the output through the
 * pipe and collects the exit code by waiting; destroying a child that was never waited for kills
 * it.
 */
#include "platform/Process.h"

#include "Utf8.h"

#include <windows.h>

#include <stdexcept>

namespace quillrun {

namespace {

// Text that Utf8ToWide cannot convert becomes an empty string, which Quote then passes on as "".
std::wstring Wide(const std::string& text) {
    return Utf8ToWide(text).value_or(std::wstring());
}

// Quotes one argument so that the child's runtime splits its command line
// back into the same arguments: backslashes count only before a quote.
std::wstring Quote(const std::wstring& arg) {
    // An empty argument must still be quoted, or it would vanish from the command line.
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
        // One backslash before a quote gives 1 * 2 + 1 = 3: two stand for the backslash, the third
        // escapes the quote. Before other characters the run is copied unchanged.
        const std::size_t escapes = c == L'"' ? backslashes * 2 + 1 : backslashes;
        quoted.append(escapes, L'\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

class WindowsChild : public ChildProcess {
public:
    WindowsChild(const std::string& program, const std::vector<std::string>& args) {
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&m_output, &writeEnd, &inheritable, 0)) {
            throw std::runtime_error("cannot make a pipe for the child's output");
        }
        // Only the write end goes to the child; were the read end inherited
        // too, our reads would never see the end of its output.
        SetHandleInformation(m_output, HANDLE_FLAG_INHERIT, 0);
        std::wstring commandLine = Quote(Wide(program));
        for (const std::string& arg : args) {
            commandLine += L" " + Quote(Wide(arg));
        }
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = writeEnd;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION info = {};
        // With no application name given, Windows takes the program from the first token of the
        // command line. The buffer must be writable, as CreateProcessW may modify it.
        const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0,
                                            nullptr, nullptr, &startup, &info);
        // Read before CloseHandle, which could overwrite the error code.
        const DWORD error = GetLastError();
        // While our copy of the write end stays open, reads would not end when the child exits.
        CloseHandle(writeEnd);
        if (!started) {
            // The destructor does not run when the constructor throws.
            CloseHandle(m_output);
            throw std::runtime_error("cannot start " + program + " (code " + std::to_string(error) +
                                     ")");
        }
        CloseHandle(info.hThread);
        m_process = info.hProcess;
    }

    ~WindowsChild() override {
        if (!m_waited) {
            TerminateProcess(m_process, 1);
            Wait();
        }
        CloseHandle(m_process);
        CloseHandle(m_output);
    }

    // Does not drain the pipe: a child blocked on a full pipe never exits, so read its output
    // first.
    int Wait() override {
        WaitForSingleObject(m_process, INFINITE);
        m_waited = true;
        DWORD code = 0;
        GetExitCodeProcess(m_process, &code);
        return static_cast<int>(code);
    }

protected:
    std::size_t ReadSome(char* buffer, std::size_t size) override {
        DWORD got = 0;
        if (!ReadFile(m_output, buffer, static_cast<DWORD>(size), &got, nullptr)) {
            return 0; // ERROR_BROKEN_PIPE: the child has closed its output
        }
        return got;
    }

private:
    HANDLE m_process = nullptr;
    HANDLE m_output = nullptr;
    bool m_waited = false;
};

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args) {
    return std::make_unique<WindowsChild>(program, args);
}

std::string SelfPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (size == 0) {
            throw std::runtime_error("cannot find the path of the running program");
        }
        // A result equal to the buffer size means the path was cut off: 260 of 260 retries with
        // 520.
        if (size < path.size()) {
            path.resize(size);
            return WideToUtf8(path);
        }
        path.resize(path.size() * 2);
    }
}

unsigned long CurrentProcessId() {
    return GetCurrentProcessId();
}

} // namespace quillrun
