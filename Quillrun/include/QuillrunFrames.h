// The frame reader, header-only: how one message is taken off a pipe handle.
// The library's Read runs it on its endpoint's handle; QuillrunOwned.h's
// ReadLimit runs it on an endpoint's GetHandle() with a limit of the host's.
//
// A frame is a 4-byte length (a signed 32-bit integer, least significant byte
// first) and then that many body bytes, written as two pipe messages. The
// reader trusts nothing of it:
// - In byte read mode a read returns what has arrived so far, so the reader
//   reads on until the announced bytes are in. In message read mode a length
//   or body message that ends short is no frame of ours: ERROR_INVALID_DATA
//   (13). No body is ever padded.
// - Memory follows what the peer sent: a body longer than kFirstPiece is read
//   into a piece of that size first, and its own buffer allocated only once
//   the peer has sent that much. A body over the limit is read and dropped
//   a piece at a time, ending where the read of a delivered one would.
// - A read cancelled inside a frame (995) leaves what it had taken in the
//   PartialFrame, and the next read goes on from there; any other failure
//   forgets the frame.
#ifndef QUILLRUN_FRAMES_H
#define QUILLRUN_FRAMES_H

#include <Quillrun.h>

#if !defined(_WIN32)
#include <quillrun/win32_read.h>
#endif

#include <cstring>
#include <memory>
#include <new>

namespace quillrun {

// How far a reader has got in the frame at the front of a pipe. Empty
// between frames.
struct PartialFrame {
    unsigned char lengthBytes[4] = {};
    DWORD lengthHave = 0; // a byte-mode read may bring the length in parts
    bool lengthTaken = false;
    int length = 0;
    // The body so far: in the message's own buffer, or in a first piece.
    std::unique_ptr<unsigned char[]> buffer;
    DWORD bufferSize = 0;
    DWORD have = 0; // bytes of the body taken: read into the buffer, or dropped

    void Forget() { *this = PartialFrame(); }
};

namespace frames {

#if defined(__BYTE_ORDER__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the frame's length is read straight into memory, least significant byte first");
#endif

// A dropped body is read through a buffer of this size.
constexpr DWORD kDiscardChunk = 16 * 1024;
// The most a body costs before the peer has sent that much of it.
constexpr DWORD kFirstPiece = 64 * 1024;

// The end's read mode, asked of the system only when a read returns fewer
// bytes than it asked for: in message read mode the pipe message has ended
// there, in byte read mode the rest is on its way. When the query fails the
// handle is unusable, and the next read reports that.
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

// What one ReadFile gave: its bytes, and whether the pipe message goes on
// beyond them (ERROR_MORE_DATA where the caller takes the rest itself).
struct Piece {
    DWORD count;
    bool messageGoesOn;
};

// The steps of one read, on one handle. `Report` has a [[noreturn]]
// Fail(DWORD code) that throws the failure of a read.
template <class Report> class Reader {
public:
    Reader(HANDLE handle, PartialFrame& frame, Report& report)
        : m_handle(handle), m_frame(frame), m_report(report), m_mode(handle) {}

    unsigned char* Read(int maxMessageSize, int* size) {
        if (!m_frame.lengthTaken) {
            TakeLength();
        }
        const int length = m_frame.length;
        if (length >= 0 && length > maxMessageSize) {
            DiscardBody();
            m_frame.Forget();
            return nullptr;
        }
        // A negative length cannot be allocated, and fails as new[] fails
        // for one: thrown here, since some allocators (the sanitizers') end
        // the process on an impossible size instead. The body stays unread.
        if (length < 0) {
            m_frame.Forget();
            throw std::bad_array_new_length();
        }
        // An allocation that fails keeps the frame: the host may free memory
        // and read on, or end the connection.
        TakeBody();
        unsigned char* message = m_frame.buffer.release();
        m_frame.Forget();
        *size = length;
        return message;
    }

private:
    // One ReadFile of up to `ask` bytes. A cancelled read keeps the frame.
    Piece ReadPiece(void* into, DWORD ask, bool moreMayFollow) {
        DWORD count = 0;
        if (::ReadFile(m_handle, into, ask, &count, nullptr)) {
            return {count, false};
        }
        const DWORD code = ::GetLastError();
        if (code == ERROR_MORE_DATA && moreMayFollow) {
            return {count, true};
        }
        if (code != ERROR_OPERATION_ABORTED) {
            m_frame.Forget();
        }
        m_report.Fail(code);
    }

    [[noreturn]] void FailMalformed() {
        m_frame.Forget();
        m_report.Fail(ERROR_INVALID_DATA);
    }

    void TakeLength() {
        constexpr DWORD kLengthSize = sizeof(PartialFrame::lengthBytes);
        while (m_frame.lengthHave < kLengthSize) {
            const Piece piece = ReadPiece(m_frame.lengthBytes + m_frame.lengthHave,
                                          kLengthSize - m_frame.lengthHave, false);
            m_frame.lengthHave += piece.count;
            if (m_frame.lengthHave < kLengthSize && m_mode.WholeMessages()) {
                FailMalformed(); // a length message of fewer than 4 bytes
            }
        }
        std::memcpy(&m_frame.length, m_frame.lengthBytes, sizeof m_frame.length);
        m_frame.lengthTaken = true;
    }

    // Room for the body's next bytes: the first piece of a long body, or the
    // message's own buffer, with what the first piece holds copied into it.
    void GrowBuffer() {
        const DWORD length = static_cast<DWORD>(m_frame.length);
        const DWORD size = m_frame.buffer || length <= kFirstPiece ? length : kFirstPiece;
        std::unique_ptr<unsigned char[]> grown(new unsigned char[size]);
        if (m_frame.have != 0) {
            std::memcpy(grown.get(), m_frame.buffer.get(), m_frame.have);
        }
        m_frame.buffer = std::move(grown);
        m_frame.bufferSize = size;
    }

    void TakeBody() {
        const DWORD length = static_cast<DWORD>(m_frame.length);
        if (length == 0) {
            // The body of an empty message is a pipe message of its own.
            if (!m_frame.buffer) {
                m_frame.buffer.reset(new unsigned char[0]);
            }
            ReadPiece(m_frame.buffer.get(), 0, false);
            return;
        }
        while (m_frame.have < length) {
            if (m_frame.have == m_frame.bufferSize) {
                GrowBuffer();
            }
            const Piece piece =
                ReadPiece(m_frame.buffer.get() + m_frame.have, m_frame.bufferSize - m_frame.have,
                          m_frame.bufferSize < length);
            m_frame.have += piece.count;
            if (!piece.messageGoesOn && m_frame.have < length && m_mode.WholeMessages()) {
                FailMalformed(); // the body message was shorter than announced
            }
        }
    }

    void DiscardBody() {
        const DWORD length = static_cast<DWORD>(m_frame.length);
        unsigned char chunk[kDiscardChunk];
        for (;;) {
            const DWORD remaining = length - m_frame.have;
            const DWORD ask = remaining < kDiscardChunk ? remaining : kDiscardChunk;
            // More of the body message than this chunk: go on while the
            // announced length lasts. Past it, one read of the whole length
            // would have failed with ERROR_MORE_DATA as well.
            const Piece piece = ReadPiece(chunk, ask, remaining > ask);
            m_frame.have += piece.count;
            if (!piece.messageGoesOn && (m_frame.have == length || m_mode.WholeMessages())) {
                return; // the announced bytes are in, or the body message ended
            }
        }
    }

    HANDLE m_handle;
    PartialFrame& m_frame;
    Report& m_report;
    ReadMode m_mode;
};

} // namespace frames

// Takes one frame off `handle`, starting where `frame` says an earlier read
// stopped. Returns a buffer of exactly the announced length, allocated with
// new[], and stores the length at *size; returns null, with *size untouched,
// for a message longer than maxMessageSize. A failed read goes to
// report.Fail(code), which throws; ERROR_INVALID_DATA (13) for a frame that
// ends short in message read mode. A negative length throws
// std::bad_array_new_length (a std::bad_alloc), like an allocation that
// fails (std::bad_alloc), and leaves the body in the pipe.
template <class Report>
unsigned char* ReadFrame(HANDLE handle, PartialFrame& frame, int maxMessageSize, int* size,
                         Report& report) {
    return frames::Reader<Report>(handle, frame, report).Read(maxMessageSize, size);
}

} // namespace quillrun

#endif
