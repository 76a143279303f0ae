// Pipe paths: which strings name a pipe, on which machine, the one spelling
// (the key) under which every equivalent name is found, and the prefix of
// the pipe's socket names that the key comes to.
#ifndef QUILLRUN_LINUX_PIPEPATH_H
#define QUILLRUN_LINUX_PIPEPATH_H

#include <win32_api.h>

#include <string>

namespace qrlinux {

// Who asks: the codes for a bad path differ between the three calls.
enum class PathUse { Create, Open, Wait };

// ERROR_SUCCESS with the key, or the code the call fails with. For a path a
// call refuses without setting the last error (WaitNamedPipeW of ""), the
// result is ERROR_SUCCESS with an empty key.
DWORD ParsePipePath(LPCWSTR path, PathUse use, std::string& key);

// ERROR_SUCCESS with what every socket name of the pipe at `path` starts
// with (PipeNames.h), or the code the call fails with; an empty prefix where
// ParsePipePath gives an empty key.
DWORD PipePrefixOf(LPCWSTR path, PathUse use, std::string& prefix);

} // namespace qrlinux

#endif
