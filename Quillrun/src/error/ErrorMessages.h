// Every message text of the library, with the size of the array each raising
// site formats it into.
//
// %ls stands for the pipe path: our formatters (glibc, and the C99 stdio of
// the mingw-w64 C++ runtime) read %s in a wide format as a narrow string, and
// %ls as a wide one, so %ls gives the same text everywhere.
#ifndef QUILLRUN_ERROR_ERRORMESSAGES_H
#define QUILLRUN_ERROR_ERRORMESSAGES_H

#include <cstddef>

struct PipeErrorText {
    const wchar_t* format;
    std::size_t bufferSize; // wide characters, the terminating NUL included
};

// The longest text of the wait for a client, with code 0XFFFFFFFF, has 49
// characters, so its small array never cuts it.
inline constexpr PipeErrorText kErrorConnectingPipe{L"Error connecting pipe. Internal error: %#X",
                                                    100};
inline constexpr PipeErrorText kErrorSettingSecurity{
    L"Error setting SECURITY_DESCRIPTOR attributes. Internal error: %#X", 512};
inline constexpr PipeErrorText kErrorCreatingPipe{
    L"Error creating named pipe %ls. Internal error: %#X", 512};
inline constexpr PipeErrorText kErrorSettingReadMode{
    L"Error setting read mode on pipe %ls. Internal error: %#X", 512};
inline constexpr PipeErrorText kErrorPipeBusy{L"Pipe %ls is too busy. Internal error:  %#X", 512};
inline constexpr PipeErrorText kErrorConnectingToPipe{
    L"Error connecting to pipe  %ls. Internal error: %#X", 512};
inline constexpr PipeErrorText kErrorReadingPipe{L"Error reading from pipe. Internal error: %#X",
                                                 512};
inline constexpr PipeErrorText kErrorWritingPipe{L"Error writing to pipe. Internal error: %#X",
                                                 512};

#endif
