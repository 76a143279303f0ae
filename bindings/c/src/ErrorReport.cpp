#include "ErrorReport.h"

#include "ErrorCodes.h"

#include <cstring>

namespace quillrun_c {

namespace {

bool IsContinuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u;
}

} // namespace

unsigned long Succeed(quillrun_error* error) noexcept {
    return Fail(error, 0, "");
}

unsigned long Fail(quillrun_error* error, unsigned long code, const char* text) noexcept {
    if (error == nullptr) {
        return code;
    }
    error->code = code;
    error->pipe_exists = code == kFileNotFound ? 0 : 1;
    std::size_t length = std::strlen(text);
    if (length >= sizeof error->message) {
        // A cut inside a multi-byte character would leave invalid UTF-8:
        // back up to the start of the character that does not fit.
        length = sizeof error->message - 1;
        while (length > 0 && IsContinuation(text[length])) {
            --length;
        }
    }
    std::memcpy(error->message, text, length);
    error->message[length] = '\0';
    return code;
}

} // namespace quillrun_c
