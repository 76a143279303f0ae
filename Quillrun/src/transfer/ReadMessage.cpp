#include "ReadMessage.h"

#include "error/RaisePipeError.h"

#include <win32_api.h>

#include <cstring>
#include <memory>
#include <new>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the frame's length is read straight into memory, least significant byte first");

namespace {

// A dropped body is read through a buffer of this size, so an announced
// length never decides how much memory a read takes.
constexpr DWORD kDiscardChunk = 16 * 1024;

[[noreturn]] void FailRead(CPipeHandle& pipe, DWORD code) {
    pipe.m_state = Failed;
    RaisePipeError(kErrorReadingPipe, code);
}

// A dropped body must end where one read of it would have ended, and that
// depends on the end's read mode, which only the system knows: a server end
// is created in message read mode, but a host may switch it to byte mode
// through GetHandle(). That is the one end that reaches the byte-mode branch:
// a client end (in byte mode after TryConnect, or switched by its host) has
// INT_MAX for its limit, so it never drops a body. When the query fails the
// handle is unusable, and the first read reports that.
bool ReadsWholeMessages(HANDLE handle) {
    DWORD state = 0;
    if (!::GetNamedPipeHandleStateW(handle, &state, nullptr, nullptr, nullptr, nullptr, 0)) {
        return true;
    }
    return (state & PIPE_READMODE_MESSAGE) != 0;
}

// Consumes a body of `length` bytes that will not be delivered, ending where
// one read of `length` bytes would have ended: at the end of the body message
// in message read mode, after `length` bytes in byte read mode.
void DiscardBody(CPipeHandle& pipe, int length) {
    const bool wholeMessages = ReadsWholeMessages(pipe.m_handle);
    unsigned char chunk[kDiscardChunk];
    DWORD remaining = static_cast<DWORD>(length);
    for (;;) {
        const DWORD ask = remaining < kDiscardChunk ? remaining : kDiscardChunk;
        DWORD count = 0;
        if (::ReadFile(pipe.m_handle, chunk, ask, &count, nullptr)) {
            remaining -= count;
            if (wholeMessages || remaining == 0) {
                return; // the body message ended, or the announced bytes are in
            }
            continue;
        }
        // More of the body message than this chunk: go on while the announced
        // length lasts. Past it, one read of the whole length would have
        // failed with ERROR_MORE_DATA as well.
        const DWORD code = ::GetLastError();
        if (wholeMessages && code == ERROR_MORE_DATA && count == ask && remaining > ask) {
            remaining -= count;
            continue;
        }
        FailRead(pipe, code);
    }
}

} // namespace

unsigned char* ReadMessage(CPipeHandle& pipe, int maxMessageSize, int* size) {
    pipe.m_state = Reading;
    int length = 0;
    DWORD count = 0;
    if (!::ReadFile(pipe.m_handle, &length, sizeof length, &count, nullptr)) {
        FailRead(pipe, ::GetLastError());
    }
    if (length >= 0 && length > maxMessageSize) {
        DiscardBody(pipe, length);
        pipe.m_state = ReadDone;
        return nullptr;
    }
    // A negative length cannot be allocated. It fails as new[] fails for it,
    // thrown here rather than left to the allocator: some allocators (the
    // sanitizers') end the process on an impossible size instead of throwing.
    if (length < 0) {
        throw std::bad_array_new_length();
    }
    // Freed by the guard only once a failure's code has been read.
    std::unique_ptr<unsigned char[]> message(new unsigned char[static_cast<std::size_t>(length)]);
    if (!::ReadFile(pipe.m_handle, message.get(), static_cast<DWORD>(length), &count, nullptr)) {
        FailRead(pipe, ::GetLastError());
    }
    if (count < static_cast<DWORD>(length)) {
        // A body shorter than announced: no stale heap bytes reach the host.
        std::memset(message.get() + count, 0, static_cast<std::size_t>(length) - count);
    }
    pipe.m_state = ReadDone;
    *size = length;
    return message.release();
}
