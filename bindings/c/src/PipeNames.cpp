/*
 * Converts a name and hands the result over only on success, leaving the target untouched
 * otherwise.
 */
#include "PipeNames.h"

#include "Utf8.h"

namespace quillrun_c {

bool WidenName(const char* utf8, std::wstring& wide) {
    std::optional<std::wstring> converted = quillrun::Utf8ToWide(utf8);
    if (!converted) {
        return false;
    }
    wide = std::move(*converted);
    return true;
}

} // namespace quillrun_c
