// The one way a failed system call becomes a CNamedPipeIOException.
#ifndef QUILLRUN_ERROR_RAISEPIPEERROR_H
#define QUILLRUN_ERROR_RAISEPIPEERROR_H

#include "ErrorMessages.h"
#include "Quillrun.h"

#include <string>

// Formats the text into a zero-filled array of its size with a count one
// less, so the last element always stays NUL, converts it to UTF-8 and
// throws it with the code. The caller passes the code it read with
// GetLastError right after the failed call, before any clean-up could change
// it, and has written Failed into its record.
[[noreturn]] void RaisePipeError(const PipeErrorText& text, DWORD code);
[[noreturn]] void RaisePipeError(const PipeErrorText& text, const std::wstring& path, DWORD code);

#endif
