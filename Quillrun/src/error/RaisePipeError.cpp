/*
 * The overloads differ only in whether the text takes a pipe path; both format on the stack and
 * leave through Raise.
 */
#include "RaisePipeError.h"

#include "WideToUtf8.h"

#include <cwchar>

namespace {

// Must not be less than any bufferSize passed in, because swprintf is bounded by that size, not by
// the array's.
constexpr std::size_t kLargestBuffer = 512;

[[noreturn]] void Raise(const wchar_t* formatted, DWORD code) {
    throw CNamedPipeIOException(WideToUtf8(std::wstring(formatted)), code);
}

} // namespace

void RaisePipeError(const PipeErrorText& text, DWORD code) {
    wchar_t buffer[kLargestBuffer] = {};
    // Code 231 comes out as 0XE7.
    std::swprintf(buffer, text.bufferSize - 1, text.format, static_cast<unsigned int>(code));
    Raise(buffer, code);
}

void RaisePipeError(const PipeErrorText& text, const std::wstring& path, DWORD code) {
    wchar_t buffer[kLargestBuffer] = {};
    std::swprintf(buffer, text.bufferSize - 1, text.format, path.c_str(),
                  static_cast<unsigned int>(code));
    Raise(buffer, code);
}
