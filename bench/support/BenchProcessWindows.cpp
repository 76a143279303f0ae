// Windows only: peers started with CreateProcessW and watched with
// WaitForSingleObject, and the peak working set from GetProcessMemoryInfo.
#include "BenchHarness.h"
#include "BenchProcess.h"

#include <windows.h>

#include <psapi.h>

#include <stdexcept>
#include <thread>

namespace qrbench {

namespace {

// This program's path, as the command line of a peer needs it.
std::wstring SelfPathWide() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        // The returned size leaves out the terminating null, so a path that fits gives less than
        // the buffer's size. A cut one gives the full size, and the buffer doubles: 260, 520, 1040
        // and so on.
        if (size < path.size()) {
            path.resize(size);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The watcher and Finish() both wait on m_process. A process handle stays signalled once the
// process has ended, so neither wait takes the end away from the other.
class WindowsPeer : public PeerProcess {
public:
    WindowsPeer(const std::string& mode, const std::vector<std::string>& args) {
        m_description = mode;
        // Our arguments hold no spaces or quotes; only the path is quoted.
        std::wstring commandLine =
            L"\"" + SelfPathWide() + L"\" " + Widen(kPeerFlag) + L" " + Widen(mode);
        for (const std::string& arg : args) {
            commandLine += L" " + Widen(arg);
        }
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        // Without this flag the three handles below are ignored. The peer can use them only when
        // it inherits handles, hence the TRUE passed to CreateProcessW.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION info = {};
        // CreateProcessW may write to the command line, so it gets the string's own buffer. With
        // no application name given, the program is taken from the quoted path at the front.
        if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &info)) {
            throw std::runtime_error("CreateProcessW failed for the peer " + mode);
        }
        CloseHandle(info.hThread);
        m_process = info.hProcess;
        m_watcher = std::thread([this] {
            WaitForSingleObject(m_process, INFINITE);
            DWORD code = 0;
            GetExitCodeProcess(m_process, &code);
            Ended(static_cast<int>(code));
        });
    }

    ~WindowsPeer() override {
        if (m_watcher.joinable()) {
            Finish(0);
        }
        // Closed last, because the watcher uses the handle until Finish() has joined it.
        CloseHandle(m_process);
    }

    int Finish(int seconds) override {
        ExpectExit();
        int result = 0;
        // The wait is in milliseconds: 30 seconds become 30000, and 0 only checks whether the peer
        // has ended already.
        if (WaitForSingleObject(m_process, static_cast<DWORD>(seconds) * 1000u) != WAIT_OBJECT_0) {
            TerminateProcess(m_process, 137);
            // TerminateProcess only starts the end, so this waits until it is complete. The
            // watcher may then read 137, while our caller gets -1.
            WaitForSingleObject(m_process, INFINITE);
            result = -1;
        } else {
            DWORD code = 0;
            GetExitCodeProcess(m_process, &code);
            result = static_cast<int>(code);
        }
        m_watcher.join();
        return result;
    }

private:
    HANDLE m_process = nullptr;
    std::thread m_watcher;
};

} // namespace

std::unique_ptr<PeerProcess> PeerProcess::Start(const std::string& mode,
                                                const std::vector<std::string>& args) {
    return std::make_unique<WindowsPeer>(mode, args);
}

unsigned long CurrentProcessId() {
    return GetCurrentProcessId();
}

const char* PeakResidentSource() {
    return "PeakWorkingSetSize";
}

unsigned long long PeakResidentBytes() {
    PROCESS_MEMORY_COUNTERS counters = {};
    // The call takes the structure's size from cb, so it is set first.
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return 0;
    }
    return counters.PeakWorkingSetSize;
}

} // namespace qrbench
