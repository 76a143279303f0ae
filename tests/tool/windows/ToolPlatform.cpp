#include "ToolPlatform.h"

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

bool Interrupt(unsigned long) {
    return false;
}

} // namespace tooltest
