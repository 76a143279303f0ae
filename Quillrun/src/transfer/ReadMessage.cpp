// Reading one frame off a pipe: its length, then its body, whole in either
// read mode, with no memory committed on the peer's word alone.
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
// A body longer than this is first read into a piece of this size: the
// message's own buffer is allocated once the peer has sent that much of it,
// so a length with no body behind it costs no more than this.
constexpr DWORD kFirstPiece = 64 * 1024;

[[noreturn]] void FailRead(CPipeHandle& pipe, DWORD code) {
    pipe.m_state = Failed;
    RaisePipeError(kErrorReadingPipe, code);
}

// The end's read mode, asked of the system only when a read returns fewer
// bytes than it asked for: in message read mode the pipe message has ended
// there, in byte read mode the rest is still on its way. A server end is
// created in message read mode, a client end opened by TryConnect reads in
// byte mode, and a host may switch either through GetHandle(). When the
// query fails the handle is unusable, and the next read reports that.
class ReadMode {
public:
    explicit ReadMode(HANDLE handle) : m_handle(handle) {}
    bool WholeMessages() {
        if (!m_known) {
            DWORD state = 0;
            m_wholeMessages = !::GetNamedPipeHandleStateW(m_handle, &state, nullptr, nullptr,
                                                          nullptr, nullptr, 0) ||
                              (state & PIPE_READMODE_MESSAGE) != 0;
            m_known = true;
        }
        return m_wholeMessages;
    }

private:
    HANDLE m_handle;
    bool m_known = false;
    bool m_wholeMessages = true;
};

// What one ReadFile of a frame's part gave: its bytes, and whether the pipe
// message goes on beyond them (ERROR_MORE_DATA where the caller takes the
// rest with further reads).
struct Piece {
    DWORD count;
    bool messageGoesOn;
};

// One ReadFile of up to `ask` bytes. A cancelled read leaves `frame` as it
// was, for the next Read to go on from; any other failure ends the frame.
Piece ReadPiece(CPipeHandle& pipe, PartialFrame& frame, void* into, DWORD ask, bool moreMayFollow) {
    DWORD count = 0;
    if (::ReadFile(pipe.m_handle, into, ask, &count, nullptr)) {
        return {count, false};
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_MORE_DATA && moreMayFollow) {
        return {count, true};
    }
    if (code != ERROR_OPERATION_ABORTED) {
        frame.Forget();
    }
    FailRead(pipe, code);
}

// A frame that ends before its announced bytes in message read mode was not
// written by a peer of ours: nothing of it is delivered.
[[noreturn]] void FailMalformed(CPipeHandle& pipe, PartialFrame& frame) {
    frame.Forget();
    FailRead(pipe, ERROR_INVALID_DATA);
}

void TakeLength(CPipeHandle& pipe, PartialFrame& frame, ReadMode& mode) {
    while (frame.lengthHave < sizeof frame.lengthBytes) {
        const Piece piece =
            ReadPiece(pipe, frame, frame.lengthBytes + frame.lengthHave,
                      static_cast<DWORD>(sizeof frame.lengthBytes) - frame.lengthHave, false);
        frame.lengthHave += piece.count;
        if (frame.lengthHave < sizeof frame.lengthBytes && mode.WholeMessages()) {
            FailMalformed(pipe, frame); // a length message of fewer than 4 bytes
        }
    }
    std::memcpy(&frame.length, frame.lengthBytes, sizeof frame.length);
    frame.lengthTaken = true;
}

// Makes room for the body's next bytes: the first piece of a long body, or
// the message's own buffer, with what the first piece holds copied into it.
void GrowBuffer(PartialFrame& frame) {
    const DWORD length = static_cast<DWORD>(frame.length);
    const DWORD size = frame.buffer || length <= kFirstPiece ? length : kFirstPiece;
    std::unique_ptr<unsigned char[]> grown(new unsigned char[size]);
    if (frame.have != 0) {
        std::memcpy(grown.get(), frame.buffer.get(), frame.have);
    }
    frame.buffer = std::move(grown);
    frame.bufferSize = size;
}

// Reads the body into the frame's buffer until the announced length is in.
void TakeBody(CPipeHandle& pipe, PartialFrame& frame, ReadMode& mode) {
    const DWORD length = static_cast<DWORD>(frame.length);
    if (length == 0) {
        // The body of an empty message is a pipe message of its own.
        if (!frame.buffer) {
            GrowBuffer(frame);
        }
        ReadPiece(pipe, frame, frame.buffer.get(), 0, false);
        return;
    }
    while (frame.have < length) {
        if (frame.have == frame.bufferSize) {
            GrowBuffer(frame);
        }
        const Piece piece = ReadPiece(pipe, frame, frame.buffer.get() + frame.have,
                                      frame.bufferSize - frame.have, frame.bufferSize < length);
        frame.have += piece.count;
        if (!piece.messageGoesOn && frame.have < length && mode.WholeMessages()) {
            FailMalformed(pipe, frame); // the body message was shorter than announced
        }
    }
}

// Consumes a body that will not be delivered, ending where the read of a
// delivered one would have ended: at the end of the body message in message
// read mode, after the announced length in byte read mode.
void DiscardBody(CPipeHandle& pipe, PartialFrame& frame, ReadMode& mode) {
    const DWORD length = static_cast<DWORD>(frame.length);
    unsigned char chunk[kDiscardChunk];
    for (;;) {
        const DWORD remaining = length - frame.have;
        const DWORD ask = remaining < kDiscardChunk ? remaining : kDiscardChunk;
        // More of the body message than this chunk: go on while the
        // announced length lasts. Past it, one read of the whole length
        // would have failed with ERROR_MORE_DATA as well.
        const Piece piece = ReadPiece(pipe, frame, chunk, ask, remaining > ask);
        frame.have += piece.count;
        if (!piece.messageGoesOn && (frame.have == length || mode.WholeMessages())) {
            return; // the announced bytes are in, or the body message ended
        }
    }
}

} // namespace

unsigned char* ReadMessage(CPipeHandle& pipe, PartialFrame& frame, int maxMessageSize, int* size) {
    pipe.m_state = Reading;
    ReadMode mode(pipe.m_handle);
    if (frame.connection != pipe.m_connection) {
        frame.Forget(); // taken on a connection that has ended since
        frame.connection = pipe.m_connection;
    }
    if (!frame.lengthTaken) {
        TakeLength(pipe, frame, mode);
    }
    const int length = frame.length;
    if (length >= 0 && length > maxMessageSize) {
        DiscardBody(pipe, frame, mode);
        frame.Forget();
        pipe.m_state = ReadDone;
        return nullptr;
    }
    // A negative length cannot be allocated. It fails as new[] fails for it,
    // thrown here rather than left to the allocator: some allocators (the
    // sanitizers') end the process on an impossible size instead of throwing.
    // The body stays in the pipe, unread.
    if (length < 0) {
        frame.Forget();
        throw std::bad_array_new_length();
    }
    // An allocation that fails keeps the frame: the host may free memory and
    // read on, or end the connection.
    TakeBody(pipe, frame, mode);
    unsigned char* message = frame.buffer.release();
    frame.Forget();
    pipe.m_state = ReadDone;
    *size = length;
    return message;
}
