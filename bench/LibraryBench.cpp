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

#include "Quillrun.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

using qrbench::Method;
using qrbench::PeerProcess;

constexpr DWORD kPipeBufferSize = 64 * 1024;
constexpr std::uint32_t kMemoryMessageSize = 64u << 20;
constexpr std::uint32_t kPageSize = 4096;
// How far past one message the reader's peak may grow: code, stacks, the
// allocator's bookkeeping.
constexpr unsigned long long kMemoryAllowance = 1u << 20;

double LibraryGoal(std::uint32_t size) {
    return size <= 65536 ? 1.05 : 1.15;
}

IProcessConnection* StartServer(const std::wstring& name) {
    return ServerPipeNew(name.c_str(), kPipeBufferSize, kPipeBufferSize, INT_MAX, true);
}

class LibraryMethod : public Method {
public:
    explicit LibraryMethod(const std::string& name) : Method(name) {
        const std::wstring pipeName = qrbench::NewPipeName();
        m_server = StartServer(pipeName);
        m_peer = PeerProcess::Start("library-echo", {qrbench::Narrow(pipeName)});
        m_server->Connect();
    }

    ~LibraryMethod() override {
        m_peer->ExpectExit();
        m_server->Close();
        PipeDelete(&m_server);
        m_peer->Finish(30);
    }

    bool RoundTrip(const unsigned char* message, std::uint32_t size) override {
        m_server->Write(message, static_cast<int>(size));
        unsigned char* reply = nullptr;
        const int replySize = m_server->Read(&reply);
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
// The reader measures its own peak before and after taking one message, checks
// a marker on every page of it, and answers with its figures.

struct ReaderFigures {
    unsigned long long before = 0;
    unsigned long long after = 0;
    unsigned long long received = 0;
    unsigned long long badPages = 0;
};

constexpr std::uint32_t kFiguresSize = 4 * 8;

void MarkPages(unsigned char* message, std::uint32_t size) {
    for (std::uint32_t at = 0; at < size; at += kPageSize) {
        message[at] = static_cast<unsigned char>((at / kPageSize) * 7u + 1u);
    }
}

unsigned long long BadPages(const unsigned char* message, std::uint32_t size) {
    unsigned long long bad = 0;
    for (std::uint32_t at = 0; at < size; at += kPageSize) {
        bad += message[at] == static_cast<unsigned char>((at / kPageSize) * 7u + 1u) ? 0 : 1;
    }
    return bad;
}

void Encode(const ReaderFigures& figures, unsigned char* out) {
    const unsigned long long values[4] = {figures.before, figures.after, figures.received,
                                          figures.badPages};
    for (int v = 0; v < 4; ++v) {
        for (int b = 0; b < 8; ++b) {
            out[v * 8 + b] = static_cast<unsigned char>(values[v] >> (8 * b));
        }
    }
}

ReaderFigures Decode(const unsigned char* in) {
    unsigned long long values[4] = {};
    for (int v = 0; v < 4; ++v) {
        for (int b = 0; b < 8; ++b) {
            values[v] |= static_cast<unsigned long long>(in[v * 8 + b]) << (8 * b);
        }
    }
    return {values[0], values[1], values[2], values[3]};
}

int LibraryReaderPeer(const std::vector<std::string>& args) {
    IProcessConnection* client = ClientPipeNew(qrbench::Widen(args.at(0)).c_str(), nullptr);
    client->Connect();
    DWORD code = 0;
    try {
        ReaderFigures figures;
        figures.before = qrbench::PeakResidentBytes();
        unsigned char* message = nullptr;
        const int size = client->Read(&message);
        figures.after = qrbench::PeakResidentBytes();
        figures.received = static_cast<unsigned long long>(size);
        figures.badPages = BadPages(message, static_cast<std::uint32_t>(size));
        client->FreeBuffer(&message);
        unsigned char reply[kFiguresSize];
        Encode(figures, reply);
        client->Write(reply, kFiguresSize);
        client->Read(&message); // until the benchmark closes its end
    } catch (const CNamedPipeIOException& error) {
        code = error.GetErrorCode();
    }
    client->Close();
    PipeDelete(&client);
    return qrbench::PeerEndCode("library-reader", code);
}

int PipeReaderPeer(const std::vector<std::string>& args) {
    const HANDLE pipe = qrbench::OpenPipeClient(qrbench::Widen(args.at(0)));
    ReaderFigures figures;
    figures.before = qrbench::PeakResidentBytes();
    std::unique_ptr<unsigned char[]> message;
    std::uint32_t size = 0;
    if (qrbench::ReceiveFrame(pipe, message, size)) {
        figures.after = qrbench::PeakResidentBytes();
        figures.received = size;
        figures.badPages = BadPages(message.get(), size);
        message.reset();
        unsigned char reply[kFiguresSize];
        Encode(figures, reply);
        if (qrbench::SendFrame(pipe, reply, kFiguresSize, true)) {
            qrbench::ReceiveFrame(pipe, message, size); // until the benchmark closes its end
        }
    }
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
    if (size != static_cast<int>(kFiguresSize)) {
        throw std::runtime_error("the library reader answered with a wrong size");
    }
    const ReaderFigures figures = Decode(reply);
    server->FreeBuffer(&reply);
    peer->ExpectExit();
    server->Close();
    PipeDelete(&server);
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
    const bool ok = qrbench::SendFrame(pipe, message.data(),
                                       static_cast<std::uint32_t>(message.size()), true) &&
                    qrbench::ReceiveFrame(pipe, reply, size) && size == kFiguresSize;
    peer->ExpectExit();
    CloseHandle(pipe);
    if (!ok || peer->Finish(60) != 0) {
        throw std::runtime_error("the pipe reader failed");
    }
    return Decode(reply.get());
}

std::string Kib(unsigned long long bytes) {
    return std::to_string(bytes / 1024);
}

bool PrintReader(const char* reader, const ReaderFigures& figures) {
    const unsigned long long growth =
        figures.after > figures.before ? figures.after - figures.before : 0;
    const long long over =
        static_cast<long long>(growth) - static_cast<long long>(kMemoryMessageSize);
    const bool intact = figures.received == kMemoryMessageSize && figures.badPages == 0;
    const bool met = growth <= kMemoryMessageSize + kMemoryAllowance;
    std::printf("| %s | %s | %s | %s | x%.4f | %lld | %s |\n", reader, Kib(figures.before).c_str(),
                Kib(figures.after).c_str(), Kib(growth).c_str(),
                static_cast<double>(growth) / kMemoryMessageSize, over / 1024,
                !intact ? "message damaged" : (met ? "met" : "missed"));
    return intact;
}

int MeasureMemory() {
    std::vector<unsigned char> message(kMemoryMessageSize);
    MarkPages(message.data(), kMemoryMessageSize);
    const ReaderFigures library = MeasureLibraryReader(message);
    const ReaderFigures bare = MeasurePipeReader(message);
    std::printf("\nPeak resident memory of the reader process of one %s message\n"
                "(%s before and after the read; goal: growth within the message plus %s)\n",
                qrbench::SizeText(kMemoryMessageSize).c_str(), qrbench::PeakResidentSource(),
                qrbench::SizeText(static_cast<std::uint32_t>(kMemoryAllowance)).c_str());
    std::printf("| reader | peak before KiB | peak after KiB | growth KiB | growth / message | "
                "growth over the message KiB | goal |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    const bool libraryIntact = PrintReader("library Read", library);
    const bool bareIntact = PrintReader("ReadFile alone", bare);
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
    const int memoryExit = MeasureMemory();
    return exitCode != 0 ? exitCode : memoryExit;
}

} // namespace

int main(int argc, char** argv) {
    return qrbench::BenchMain(argc, argv,
                              {{"library-echo", LibraryEchoPeer},
                               {"library-reader", LibraryReaderPeer},
                               {"pipe-echo", qrbench::PipeEchoPeer},
                               {"pipe-reader", PipeReaderPeer}},
                              Run);
}
