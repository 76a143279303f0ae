// Text conversion: wide strings (UTF-32 here) to UTF-8.
#include "Errors.h"
#include "Utf8.h"

#include <cstddef>

// Encodes one wide character at a time and returns the number of bytes, or 0 after Fail. With
// multiByteSize 0 the same loop only measures and stores nothing, so a first call can size the
// buffer for a second.
QR_PLATFORM_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideText,
                                               int wideLength, LPSTR multiByteText,
                                               int multiByteSize, LPCCH defaultChar,
                                               LPBOOL usedDefaultChar) {
    // UTF-8 takes neither flags nor a default character.
    if (codePage != CP_UTF8 || flags != 0 || defaultChar != nullptr || usedDefaultChar != nullptr ||
        wideText == nullptr || wideLength == 0 || wideLength < -1 || multiByteSize < 0 ||
        (multiByteSize > 0 && multiByteText == nullptr) ||
        (multiByteSize > 0 && static_cast<const void*>(multiByteText) == wideText)) {
        qrlinux::Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::size_t count = 0;
    if (wideLength == -1) {
        while (wideText[count] != L'\0') {
            ++count;
        }
        ++count; // the terminating NUL is converted and counted as well
    } else {
        // A given length is taken as it is: a NUL inside it is converted like any other character,
        // and none is added at the end.
        count = static_cast<std::size_t>(wideLength);
    }
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char bytes[4];
        const int length = qrlinux::EncodeUtf8(static_cast<char32_t>(wideText[i]), bytes);
        if (multiByteSize != 0) {
            // A sequence is stored whole or not at all: with room for 4 and 2 written, a 3-byte
            // one makes 5 and fails, the first 2 staying in the buffer.
            if (written + static_cast<std::size_t>(length) >
                static_cast<std::size_t>(multiByteSize)) {
                qrlinux::Fail(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            for (int b = 0; b < length; ++b) {
                multiByteText[written + static_cast<std::size_t>(b)] = static_cast<char>(bytes[b]);
            }
        }
        written += static_cast<std::size_t>(length);
        // Only measuring can get here, as a buffer's size is itself an int; the result must fit
        // one too.
        if (written > 0x7FFFFFFF) {
            qrlinux::Fail(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    return static_cast<int>(written);
}
