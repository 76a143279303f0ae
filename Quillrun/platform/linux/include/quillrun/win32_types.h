// Only the Win32 types and values that Quillrun.h names, for Linux hosts.
// They match <windows.h> in size and value; a Windows-build test checks it.
#ifndef QUILLRUN_WIN32_TYPES_H
#define QUILLRUN_WIN32_TYPES_H

#include <cstdint>

typedef void* HANDLE;
typedef std::uint32_t DWORD; // 32 bits as on Windows, where unsigned long is 32 bits
typedef int BOOL;
typedef unsigned char BYTE;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2u
#endif

#endif
