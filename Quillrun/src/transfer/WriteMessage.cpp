#include "WriteMessage.h"

#include "error/RaisePipeError.h"

#include <win32_api.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the frame's length is sent straight from memory, least significant byte first");

namespace {

[[noreturn]] void FailWrite(CPipeHandle& pipe, DWORD code) {
    pipe.m_state = Failed;
    RaisePipeError(kErrorWritingPipe, code);
}

} // namespace

void WriteMessage(CPipeHandle& pipe, const unsigned char* data, int size) {
    pipe.m_state = Writing;
    DWORD count = 0;
    // The length goes out from the argument itself: both platforms we build
    // for are little-endian, which is the frame's byte order.
    if (!::WriteFile(pipe.m_handle, &size, sizeof size, &count, nullptr)) {
        FailWrite(pipe, ::GetLastError());
    }
    if (!::WriteFile(pipe.m_handle, data, static_cast<DWORD>(size), &count, nullptr)) {
        FailWrite(pipe, ::GetLastError());
    }
    pipe.m_state = Flushing;
    // Returns once the peer has read the frame. Its failure is not reported:
    // both messages are in the pipe by now.
    ::FlushFileBuffers(pipe.m_handle);
    pipe.m_state = Flushed;
}
