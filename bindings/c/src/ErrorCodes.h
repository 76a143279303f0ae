// The Win32 error codes the C interface reports of its own, beside those of
// the pipe calls. The same numbers on Linux, where the layer uses Win32's.
#ifndef QUILLRUN_C_ERRORCODES_H
#define QUILLRUN_C_ERRORCODES_H

namespace quillrun_c {

constexpr unsigned long kNotEnoughMemory = 8;         // ERROR_NOT_ENOUGH_MEMORY
constexpr unsigned long kInvalidData = 13;            // ERROR_INVALID_DATA
constexpr unsigned long kInvalidParameter = 87;       // ERROR_INVALID_PARAMETER
constexpr unsigned long kNoUnicodeTranslation = 1113; // ERROR_NO_UNICODE_TRANSLATION
constexpr unsigned long kInternalError = 1359;        // ERROR_INTERNAL_ERROR
constexpr unsigned long kFileNotFound = 2;            // ERROR_FILE_NOT_FOUND
constexpr unsigned long kNotFound = 1168;             // ERROR_NOT_FOUND

} // namespace quillrun_c

#endif
