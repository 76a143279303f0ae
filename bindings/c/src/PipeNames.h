// Names arrive as UTF-8 and go to the library as wide strings: UTF-16 on
// Windows, UTF-32 on Linux.
#ifndef QUILLRUN_C_PIPENAMES_H
#define QUILLRUN_C_PIPENAMES_H

#include <string>

namespace quillrun_c {

// False, with nothing stored, for text that is not well-formed UTF-8.
bool WidenName(const char* utf8, std::wstring& wide);

} // namespace quillrun_c

#endif
