// The library's cost: Write and Read round trips between two processes through
// the public API (a server endpoint here, a client endpoint in the peer),
// against the same WriteFile/ReadFile/FlushFileBuffers sequence made with the
// platform calls alone in the same run, whose reader also allocates each body
// with array new as the library does. Then the peak resident memory of a
// reader of one 64 MiB message, through the library and through the calls
// alone. A second copy of the bare exchange shows the noise of the measure.
#include "support/BenchHarness.h"
#include "support/BenchProcess.h"
#include "support/PeakResident.h"
#include "support/PipeExchange.h"
#include "support/ReaderFigures.h"

#include "Quillrun.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

using qrbench::Method;
using qrbench::PeerProcess;
using qrbench::ReaderFigures;

constexpr DWORD kPipeBufferSize = 64 * 1024;

// Highest wanted ratio of library time to baseline time. Against a baseline of 100 microseconds it
// allows 105 at 65536 bytes and 115 from 65537 on.
double LibraryGoal(std::uint32_t size) {
    return size <= 65536 ? 1.05 : 1.15;
}

// With INT_MAX as the limit no length exceeds it, so Read delivers every body instead of dropping
// it and returning null.
IProcessConnection* StartServer(const std::wstring& name) {
    return ServerPipeNew(name.c_str(), kPipeBufferSize, kPipeBufferSize, INT_MAX, true);
}

// Times the library's server end against an echoing peer process. The constructor leaves the two
// connected, so RoundTrip contains only the exchange, the comparison and the release of the reply.
class LibraryMethod : public Method {
public:
    explicit LibraryMethod(const std::string& name) : Method(name) {
        const std::wstring pipeName = qrbench::NewPipeName();
        // The instance is created before the peer starts, so the name exists when the peer opens
        // it. Connect then waits for the peer, and also succeeds if the peer was faster.
        m_server = StartServer(pipeName);
        m_peer = PeerProcess::Start("library-echo", {qrbench::Narrow(pipeName)});
        m_server->Connect();
    }

    ~LibraryMethod() override {
        m_peer->ExpectExit();
        // The peer leaves its loop only when a pipe call fails, which this close brings about.
        // Finish must therefore come after it, or it would wait for a peer still blocked in Read.
        m_server->Close();
        PipeDelete(&m_server);
        m_peer->Finish(30);
    }

    bool RoundTrip(const unsigned char* message, std::uint32_t size) override {
        m_server->Write(message, static_cast<int>(size));
        unsigned char* reply = nullptr;
        const int replySize = m_server->Read(&reply);
        // The sign is tested before the cast, which would turn -1 into 4294967295. The reply is
        // released below whether or not it matches.
        const bool same =
            replySize >= 0 &&
            qrbench::SameMessage(reply, static_cast<std::uint32_t>(replySize), message, size);
        m_server->FreeBuffer(&reply);
        return same;
    }

private:
    IProcessConnection* m_server = nullptr;
    std::unique_ptr<PeerProcess> m_peer;
};

// Sends each message back until the server end closes. The loop has no other exit: the failing
// call throws, and its error code decides the process's exit code through PeerEndCode.
int LibraryEchoPeer(const std::vector<std::string>& args) {
    IProcessConnection* client = ClientPipeNew(qrbench::Widen(args.at(0)).c_str(), nullptr);
    client->Connect();
    DWORD code = 0;
    try {
        for (;;) {
            unsigned char* message = nullptr;
            const int size = client->Read(&message);
            client->Write(message, size);
            client->FreeBuffer(&message);
        }
    } catch (const CNamedPipeIOException& error) {
        code = error.GetErrorCode();
    }
    client->Close();
    PipeDelete(&client);
    return qrbench::PeerEndCode("library-echo", code);
}

// --- The reader's peak memory -----------------------------------------------------

int LibraryReaderPeer(const std::vector<std::string>& args) {
    IProcessConnection* client = ClientPipeNew(qrbench::Widen(args.at(0)).c_str(), nullptr);
    client->Connect();
    DWORD code = 0;
    try {
        ReaderFigures figures;
        // Taken after Connect, so the cost of setting up the endpoint is already in the first
        // figure and the difference shows what Read adds.
        figures.before = qrbench::PeakResidentBytes();
        unsigned char* message = nullptr;
        const int size = client->Read(&message);
        // Peak memory never falls, so it is sampled right after Read, before the page check or the
        // reply can raise it.
        figures.after = qrbench::PeakResidentBytes();
        figures.received = static_cast<unsigned long long>(size);
        figures.badPages = qrbench::BadPages(message, static_cast<std::uint32_t>(size));
        client->FreeBuffer(&message);
        unsigned char reply[qrbench::kReaderFiguresSize];
        qrbench::EncodeFigures(figures, reply);
        client->Write(reply, qrbench::kReaderFiguresSize);
        // This read is meant to throw. The error code it brings is what PeerEndCode receives;
        // without it code would stay 0.
        client->Read(&message); // until the benchmark closes its end
    } catch (const CNamedPipeIOException& error) {
        code = error.GetErrorCode();
    }
    client->Close();
    PipeDelete(&client);
    return qrbench::PeerEndCode("library-reader", code);
}

// The bare counterpart of LibraryReaderPeer, with the same order of steps: sample, receive,
// sample, check pages, release the body, send the figures, then wait for the other end to close.
int PipeReaderPeer(const std::vector<std::string>& args) {
    const HANDLE pipe = qrbench::OpenPipeClient(qrbench::Widen(args.at(0)));
    ReaderFigures figures;
    figures.before = qrbench::PeakResidentBytes();
    std::unique_ptr<unsigned char[]> message;
    std::uint32_t size = 0;
    if (qrbench::ReceiveFrame(pipe, message, size)) {
        figures.after = qrbench::PeakResidentBytes();
        figures.received = size;
        figures.badPages = qrbench::BadPages(message.get(), size);
        message.reset();
        unsigned char reply[qrbench::kReaderFiguresSize];
        qrbench::EncodeFigures(figures, reply);
        if (qrbench::SendFrame(pipe, reply, qrbench::kReaderFiguresSize, true)) {
            qrbench::ReceiveFrame(pipe, message, size); // until the benchmark closes its end
        }
    }
    // Read before CloseHandle, which may replace the thread's last error. It belongs to the
    // receive or send that ended the exchange.
    const DWORD code = GetLastError();
    CloseHandle(pipe);
    return qrbench::PeerEndCode("pipe-reader", code);
}

ReaderFigures MeasureLibraryReader(const std::vector<unsigned char>& message) {
    const std::wstring name = qrbench::NewPipeName();
    IProcessConnection* server = StartServer(name);
    const auto peer = PeerProcess::Start("library-reader", {qrbench::Narrow(name)});
    server->Connect();
    server->Write(message.data(), static_cast<int>(message.size()));
    unsigned char* reply = nullptr;
    const int size = server->Read(&reply);
    // DecodeFigures is given only the pointer, so the size must be checked before it reads the
    // reply.
    if (size != static_cast<int>(qrbench::kReaderFiguresSize)) {
        throw std::runtime_error("the library reader answered with a wrong size");
    }
    const ReaderFigures figures = qrbench::DecodeFigures(reply);
    server->FreeBuffer(&reply);
    peer->ExpectExit();
    server->Close();
    PipeDelete(&server);
    // Figures already decoded are thrown away if the peer then ends badly, so a result is returned
    // only from a reader that finished with 0.
    if (peer->Finish(60) != 0) {
        throw std::runtime_error("the library reader failed");
    }
    return figures;
}

ReaderFigures MeasurePipeReader(const std::vector<unsigned char>& message) {
    const std::wstring name = qrbench::NewPipeName();
    const HANDLE pipe = qrbench::CreatePipeServer(name);
    const auto peer = PeerProcess::Start("pipe-reader", {qrbench::Narrow(name)});
    qrbench::AcceptPipeClient(pipe);
    std::unique_ptr<unsigned char[]> reply;
    std::uint32_t size = 0;
    // A failure is kept in ok rather than thrown at once, so the pipe handle is closed on either
    // path. The size test guards the decoding at the end.
    const bool ok = qrbench::SendFrame(pipe, message.data(),
                                       static_cast<std::uint32_t>(message.size()), true) &&
                    qrbench::ReceiveFrame(pipe, reply, size) && size == qrbench::kReaderFiguresSize;
    peer->ExpectExit();
    CloseHandle(pipe);
    if (!ok || peer->Finish(60) != 0) {
        throw std::runtime_error("the pipe reader failed");
    }
    return qrbench::DecodeFigures(reply.get());
}

int MeasureMemory() {
    std::vector<unsigned char> message(qrbench::kReaderMessageSize);
    // The marks are what each reader checks on its side, so a body that arrived damaged shows up
    // in the printed result.
    qrbench::MarkPages(message.data(), qrbench::kReaderMessageSize);
    const ReaderFigures library = MeasureLibraryReader(message);
    const ReaderFigures bare = MeasurePipeReader(message);
    qrbench::PrintReaderHeading();
    // Both rows are printed before the results are combined; calling PrintReader inside the &&
    // would skip the second row when the first fails.
    const bool libraryIntact = qrbench::PrintReader("library Read", library);
    const bool bareIntact = qrbench::PrintReader("ReadFile alone", bare);
    std::fflush(stdout);
    return libraryIntact && bareIntact ? 0 : 1;
}

int Run(const qrbench::Options& options) {
    int exitCode = 0;
    {
        const auto library = std::make_unique<LibraryMethod>("library");
        const auto bare = qrbench::StartPipeMethod("pipe_flush", true);
        // The baseline once more, with its own peer: how far two identical
        // exchanges differ in this run is the noise the goal is read against.
        const auto control = qrbench::StartPipeMethod("pipe_flush_again", true);
        std::printf("Baseline pipe_flush: the same calls without the library; its reader "
                    "allocates each body with array new, as the library does.\n");
        // The number pairs index the method list: 0 library, 1 bare, 2 control, numerator first.
        // So {2, 1} divides the control by the bare exchange, and its empty goal sets no limit.
        exitCode = qrbench::RunInterleaved(
            {library.get(), bare.get(), control.get()},
            {{0, 1,
              "library / pipe_flush: Write and Read through the public API over the platform "
              "calls alone",
              LibraryGoal},
             {0, 2, "library / pipe_flush_again: the same against the second copy", LibraryGoal},
             {2,
              1,
              "pipe_flush_again / pipe_flush: the same exchange twice, the measurement's own "
              "noise",
              {}}},
            options);
    }
    // Memory is measured even when the timing run reports a failure, but the timing's exit code
    // takes precedence: 2 and 1 give 2, 0 and 1 give 1.
    const int memoryExit = MeasureMemory();
    return exitCode != 0 ? exitCode : memoryExit;
}

} // namespace

// The peers are started by these names, so a name here must match the one passed to
// PeerProcess::Start, such as "library-reader".
int main(int argc, char** argv) {
    return qrbench::BenchMain(argc, argv,
                              {{"library-echo", LibraryEchoPeer},
                               {"library-reader", LibraryReaderPeer},
                               {"pipe-echo", qrbench::PipeEchoPeer},
                               {"pipe-reader", PipeReaderPeer}},
                              Run);
}
