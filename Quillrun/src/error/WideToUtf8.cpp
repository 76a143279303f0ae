#include "WideToUtf8.h"

#include <win32_api.h>

std::string WideToUtf8(std::wstring text) {
    const int wideLength = static_cast<int>(text.size());
    const int byteCount =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
    // A failed count is 0; a negative one cannot occur, but must not become
    // a huge allocation either.
    const std::size_t bytes = byteCount > 0 ? static_cast<std::size_t>(byteCount) : 0;
    char* converted = new char[bytes + 1]();
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, converted, static_cast<int>(bytes),
                          nullptr, nullptr);
    converted[bytes] = '\0';
    std::string result(converted, bytes);
    delete[] converted;
    return result;
}
