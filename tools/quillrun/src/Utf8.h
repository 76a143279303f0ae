// Names arrive as UTF-8 on the command line and go to the library as wide
// strings: UTF-16 on Windows, UTF-32 on Linux.
#ifndef QUILLRUN_TOOL_UTF8_H
#define QUILLRUN_TOOL_UTF8_H

#include <cstddef>
#include <optional>
#include <string>

namespace quillrun {

// Nothing for text that is not well-formed UTF-8 (overlong forms, surrogates
// and code points past U+10FFFF included).
std::optional<std::wstring> Utf8ToWide(const std::string& text);

// Lone surrogates, which only Windows can hand us, become U+FFFD.
std::string WideToUtf8(const std::wstring& text);

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t Utf8SequenceLength(const unsigned char* text, std::size_t size);

} // namespace quillrun

#endif
