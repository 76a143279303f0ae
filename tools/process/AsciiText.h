// ASCII text, such as the pipe names of our tests and benchmarks, between the
// wide strings the pipe calls take and the narrow arguments a second process
// is started with. Each character is carried over as it is, so only ASCII
// comes through unchanged.
#ifndef QUILLRUN_PROCESS_ASCIITEXT_H
#define QUILLRUN_PROCESS_ASCIITEXT_H

#include <string>

namespace qrprocess {

inline std::string Narrow(const std::wstring& ascii) {
    std::string out;
    for (wchar_t c : ascii) {
        out += static_cast<char>(c);
    }
    return out;
}

inline std::wstring Widen(const std::string& ascii) {
    std::wstring out;
    for (char c : ascii) {
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return out;
}

} // namespace qrprocess

#endif
