#include "ToolPlatform.h"

#include "ToolRunner.h"

#include <windows.h>

#include <stdexcept>

namespace tooltest {

struct RedirectedStream::Saved {
    DWORD target;
    HANDLE original;
    HANDLE file;
    std::wstring path;
};

RedirectedStream::RedirectedStream(Which which, const std::string& content) {
    wchar_t folder[MAX_PATH];
    wchar_t path[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"qrt", 0, path);
    // Inheritable, since children get our standard handles only by
    // inheritance.
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    const HANDLE file =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE ||
        !WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr)) {
        throw std::runtime_error("cannot make a file to redirect a stream to");
    }
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    const DWORD target = which == kStandardInput ? STD_INPUT_HANDLE : STD_ERROR_HANDLE;
    m_saved.reset(new Saved{target, GetStdHandle(target), file, path});
    SetStdHandle(target, file);
}

RedirectedStream::~RedirectedStream() {
    SetStdHandle(m_saved->target, m_saved->original);
    CloseHandle(m_saved->file);
    DeleteFileW(m_saved->path.c_str());
}

std::string RedirectedStream::Content() const {
    const HANDLE reader =
        CreateFileW(m_saved->path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        content.append(buffer, got);
    }
    CloseHandle(reader);
    return content;
}

namespace {

// The event reaches every process of the console, this one too.
BOOL WINAPI IgnoreOurOwnEvent(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// To the whole console: a child started without a process group of its own
// can be reached no other way. False where there is no console, or where the
// system will not send the event so (Wine 8 refuses Ctrl-Break to the whole
// console with code 6).
bool SendToConsole(DWORD event) {
    // A handler, not SetConsoleCtrlHandler(nullptr, TRUE): children would
    // inherit that one and ignore Ctrl-C themselves. Never removed, since the
    // event reaches us on a thread of its own, at a time of its choosing.
    static const BOOL handled = SetConsoleCtrlHandler(IgnoreOurOwnEvent, TRUE);
    return handled && GenerateConsoleCtrlEvent(event, 0);
}

} // namespace

void ShareAConsoleWithChildren() {
    // A console that lists no process is none: Wine gives one to a program
    // started without a terminal, and its events go nowhere.
    DWORD processes[1];
    if (GetConsoleProcessList(processes, 1) != 0) {
        return;
    }
    // AllocConsole points our standard handles at the new console: ours stay
    // where they were.
    const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved[3];
    for (int i = 0; i < 3; ++i) {
        saved[i] = GetStdHandle(streams[i]);
    }
    FreeConsole();
    if (AllocConsole()) {
        for (int i = 0; i < 3; ++i) {
            SetStdHandle(streams[i], saved[i]);
        }
    }
}

bool Interrupt(unsigned long) {
    return SendToConsole(CTRL_C_EVENT);
}

bool Terminate(unsigned long) {
    return SendToConsole(CTRL_BREAK_EVENT);
}

Command InAddressSpaceOf(std::uint64_t, const std::vector<std::string>& args) {
    return Command{ToolPath(), args};
}

} // namespace tooltest
