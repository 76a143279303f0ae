/*
 * Carries length-prefixed frames over a message-mode named pipe and times nothing itself.
 * PipeMethod creates the server end, starts a peer that runs PipeEchoPeer's loop and accepts its
 * connection; each round trip then sends one frame and receives one back. Both sides use the same
 * SendFrame and ReceiveFrame, so they must agree on the framing. Closing the server end is what
 * stops the peer: its next pipe call fails, and PeerEndCode turns that error into exit code 0.
 */
#include "PipeExchange.h"

#include "BenchProcess.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace qrbench {

namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;

std::wstring PipePath(const std::wstring& name) {
    return L"\\\\.\\pipe\\" + name;
}

[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed with " + std::to_string(GetLastError()));
}

class PipeMethod : public Method {
public:
    PipeMethod(const std::string& name, bool flush) : Method(name), m_flush(flush) {
        const std::wstring pipeName = NewPipeName();
        m_pipe = CreatePipeServer(pipeName);
        // The pipe must exist before the peer starts, because OpenPipeClient tries only once. The
        // accept comes last, since it blocks until a client has opened the pipe.
        m_peer = PeerProcess::Start("pipe-echo", {Narrow(pipeName), flush ? "1" : "0"});
        AcceptPipeClient(m_pipe);
    }

    ~PipeMethod() override {
        // The close makes the peer's pending read fail, which ends it. The watcher has to be told
        // before that, and Finish() then allows 30 seconds.
        m_peer->ExpectExit();
        CloseHandle(m_pipe);
        m_peer->Finish(30);
    }

    bool RoundTrip(const unsigned char* message, std::uint32_t size) override {
        if (!SendFrame(m_pipe, message, size, m_flush)) {
            Fail("sending a frame");
        }
        std::unique_ptr<unsigned char[]> reply;
        std::uint32_t replySize = 0;
        if (!ReceiveFrame(m_pipe, reply, replySize)) {
            Fail("receiving a frame");
        }
        return SameMessage(reply.get(), replySize, message, size);
    }

private:
    bool m_flush;
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    std::unique_ptr<PeerProcess> m_peer;
};

} // namespace

std::wstring NewPipeName() {
    static std::atomic<int> counter{0};
    // In process 4321 the first name ends in "4321-0" and the next in "4321-1". The atomic counter
    // keeps names apart across threads too.
    return Widen("quillrun-bench-" + std::to_string(CurrentProcessId()) + "-" +
                 std::to_string(counter++));
}

HANDLE CreatePipeServer(const std::wstring& name) {
    const HANDLE pipe = CreateNamedPipeW(PipePath(name).c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                         kPipeBufferSize, kPipeBufferSize, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        Fail("CreateNamedPipeW");
    }
    return pipe;
}

void AcceptPipeClient(HANDLE server) {
    // A client that opened the instance before this call is connected too.
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        Fail("ConnectNamedPipe");
    }
}

HANDLE OpenPipeClient(const std::wstring& name) {
    const HANDLE pipe = CreateFileW(PipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        Fail("CreateFileW");
    }
    // A client handle starts in byte read mode, whatever the pipe's type. ReceiveFrame needs
    // message mode to notice a short body.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        Fail("SetNamedPipeHandleState");
    }
    return pipe;
}

bool SendFrame(HANDLE pipe, const unsigned char* data, std::uint32_t size, bool flush) {
    // The length goes out little-endian, as it lies in memory on both systems.
    DWORD length = size;
    DWORD count = 0;
    // Each write is a message of its own: a 10-byte body travels as a 4-byte message and a 10-byte
    // one. The receiver's two reads match them one to one.
    if (!WriteFile(pipe, &length, 4, &count, nullptr) ||
        !WriteFile(pipe, data, size, &count, nullptr)) {
        return false;
    }
    if (flush) {
        // Blocks until the other end has read everything written so far.
        FlushFileBuffers(pipe);
    }
    return true;
}

bool ReceiveFrame(HANDLE pipe, std::unique_ptr<unsigned char[]>& body, std::uint32_t& size) {
    DWORD length = 0;
    DWORD count = 0;
    if (!ReadFile(pipe, &length, 4, &count, nullptr)) {
        return false;
    }
    body.reset(new unsigned char[length]);
    if (!ReadFile(pipe, body.get(), length, &count, nullptr)) {
        return false;
    }
    // A read in message mode stops at the message's end and still succeeds, so 60 bytes after an
    // announced 100 show only in count. No call has failed then, so the error code is set by hand
    // for callers that ask GetLastError().
    if (count != length) {
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    size = length;
    return true;
}

std::unique_ptr<Method> StartPipeMethod(const std::string& name, bool flush) {
    return std::make_unique<PipeMethod>(name, flush);
}

int PeerEndCode(const char* peer, DWORD code) {
    // These codes mean that the other end has gone, which is how a benchmark finishes.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA) {
        return 0;
    }
    std::fprintf(stderr, "bench: peer %s: a pipe call failed with %lu\n", peer,
                 static_cast<unsigned long>(code));
    return 1;
}

int PipeEchoPeer(const std::vector<std::string>& args) {
    const HANDLE pipe = OpenPipeClient(Widen(args.at(0)));
    const bool flush = args.at(1) == "1";
    std::unique_ptr<unsigned char[]> body;
    std::uint32_t size = 0;
    DWORD code = 0;
    for (;;) {
        if (!ReceiveFrame(pipe, body, size) || !SendFrame(pipe, body.get(), size, flush)) {
            // Taken before CloseHandle, which could replace the last error.
            code = GetLastError();
            break;
        }
        // Frees the body before the next wait; ReceiveFrame would otherwise allocate the new
        // buffer while the old one still exists.
        body.reset();
    }
    CloseHandle(pipe);
    return PeerEndCode("pipe-echo", code);
}

} // namespace qrbench
