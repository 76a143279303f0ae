#ifndef QUILLRUN_ERROR_WIDETOUTF8_H
#define QUILLRUN_ERROR_WIDETOUTF8_H

#include <string>

// The same text in UTF-8; a text that cannot be converted gives "".
std::string WideToUtf8(std::wstring text);

#endif
