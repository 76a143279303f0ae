// Frames as a peer that breaks the rules, or a slow one, sends them: a
// byte-mode client takes each frame whole however its bytes arrive, a
// length with nothing behind it costs the reader no memory, a negative length
// is an outcome the README's server loop survives, and a Read cancelled
// inside a frame leaves it for the next Read.
#include "PipeTestKit.h"
#include "Quillrun.h"
#include "QuillrunOwned.h"
#include "TestSupport.h"
#include "support/PeakResident.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qrkit;

// A server end the test writes directly, piece by piece.
struct RawServerEnd {
    explicit RawServerEnd(const std::wstring& name)
        : handle(::CreateNamedPipeW(ServerPath(name).c_str(), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                    PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr)) {}
    ~RawServerEnd() { ::CloseHandle(handle); }
    RawServerEnd(const RawServerEnd&) = delete;
    RawServerEnd& operator=(const RawServerEnd&) = delete;

    bool Accept() const {
        return ::ConnectNamedPipe(handle, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    }
    void Send(const void* data, std::size_t size) const {
        DWORD count = 0;
        ::WriteFile(handle, data, static_cast<DWORD>(size), &count, nullptr);
    }
    void SendLength(std::int32_t length) const { Send(&length, sizeof length); }
    // Returns once the client has read everything sent so far.
    void AwaitReader() const { ::FlushFileBuffers(handle); }

    HANDLE handle;
};

std::string Bytes(const unsigned char* data, int size) {
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A client opened with TryConnect reads in byte mode, where a read returns
// what has arrived so far. Its Read goes on until the frame's body is whole.
TEST(HostileFrames, ByteModeClientTakesABodyThatArrivesInParts) {
    const std::wstring name = qrtest::UniquePipeName("byteparts");
    RawServerEnd server(name);
    ScopedClient client(name);
    ASSERT_TRUE(client->TryConnect());
    ASSERT_TRUE(server.Accept());
    const std::vector<unsigned char> body = Pattern(1000, 5);
    std::thread writer([&] {
        server.SendLength(1000);
        server.Send(body.data(), 600);
        server.AwaitReader(); // the client's read has returned with the first part
        server.Send(body.data() + 600, 400);
        server.SendLength(3);
        server.Send("abc", 3);
    });
    unsigned char* buffer = nullptr;
    EXPECT_EQ(client->Read(&buffer), 1000);
    EXPECT_TRUE(buffer != nullptr && MatchesPattern(buffer, 1000, 5));
    client->FreeBuffer(&buffer);
    const PipeFailure next = CatchPipeFailure([&] {
        const int size = client->Read(&buffer);
        EXPECT_EQ(Bytes(buffer, size), "abc") << "the next frame starts where this one ended";
        client->FreeBuffer(&buffer);
    });
    EXPECT_FALSE(next.thrown) << next.what;
    client->Close(); // ends the writer's wait, whatever the client read
    writer.join();
}

// The same against the library's own echo server, with a message longer
// than what the pipe holds at once.
TEST(HostileFrames, ByteModeClientGetsALongEchoWhole) {
    const std::wstring name = qrtest::UniquePipeName("byteecho");
    auto server = qrtest::ChildProcess::StartHelper(
        "Peer", {"server", qrtest::Narrow(name), std::to_string(INT_MAX), "echo:2"});
    ASSERT_TRUE(server->WaitForLine("listening"));
    ScopedClient client(name);
    ASSERT_TRUE(client->TryConnect());
    for (const unsigned salt : {1u, 2u}) {
        const std::vector<unsigned char> message = Pattern(200000, salt);
        client->Write(message.data(), Size(message));
        unsigned char* buffer = nullptr;
        ASSERT_EQ(client->Read(&buffer), Size(message));
        EXPECT_TRUE(MatchesPattern(buffer, message.size(), salt));
        client->FreeBuffer(&buffer);
    }
    ASSERT_TRUE(server->WaitForLine("done"));
}

// A peer announces the largest length and sends none of it: the reader
// commits no memory for it, and the frame fails when the next pipe message
// turns out to be all of its body.
TEST(HostileFrames, ALengthWithNoBodyCostsTheReaderNoMemory) {
    const std::wstring name = qrtest::UniquePipeName("forged");
    RawServerEnd server(name);
    ScopedClient client(name);
    client->Connect();
    ASSERT_TRUE(server.Accept());
    server.SendLength(INT_MAX);
    server.SendLength(3);
    const unsigned long long peakBefore = qrbench::PeakResidentBytes();
    unsigned char sentinel = 0;
    unsigned char* buffer = &sentinel;
    const PipeFailure failure = CatchPipeFailure([&] { client->Read(&buffer); });
    const unsigned long long peakAfter = qrbench::PeakResidentBytes();
    RecordProperty("peak_rise_kb", std::to_string((peakAfter - peakBefore) / 1024));
    EXPECT_EQ(failure.code, ERROR_INVALID_DATA) << failure.what;
    EXPECT_EQ(failure.what, "Error reading from pipe. Internal error: 0XD");
    EXPECT_EQ(client->GetState(), Failed);
    EXPECT_EQ(buffer, &sentinel);
    EXPECT_LT(peakAfter - peakBefore, 32ull << 20) << qrbench::PeakResidentSource();
}

// The server loop the README shows: whatever a client's frames do to Read
// (it leaves: 109; a malformed frame: another code; a negative length, or
// one memory cannot hold: std::bad_alloc), the server disconnects it and
// serves the next one. Serves `clients` clients, then returns how many
// conversations ended in each way.
std::string ServeLikeTheReadme(IProcessConnection& server, int clients) {
    std::string endings;
    for (int client = 0; client < clients; ++client) {
        server.Connect();
        try {
            for (;;) {
                const quillrun::Message message(server);
                quillrun::WriteBytes(server, message.Data(), message.Size());
            }
        } catch (const CNamedPipeIOException& e) {
            endings += "pipe " + std::to_string(e.GetErrorCode()) + ";";
        } catch (const std::bad_alloc&) {
            endings += "memory " + std::to_string(server.GetState()) + ";";
        }
        server.Disconnect();
    }
    return endings;
}

TEST(HostileFrames, ServerLoopOfTheReadmeSurvivesANegativeLengthAndServesTheNextClient) {
    const std::wstring name = qrtest::UniquePipeName("negative");
    ScopedServer server(name, 1 << 20);
    std::string endings;
    std::thread serving([&] { endings = ServeLikeTheReadme(*server.endpoint, 2); });
    {
        const HANDLE hostile = ::CreateFileW(ServerPath(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                             0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(hostile, INVALID_HANDLE_VALUE);
        WriteRawStep(hostile, "l-1");
        WriteRawStep(hostile, "m4:9");
        // The server disconnects this client once Read has thrown.
        unsigned char byte = 0;
        DWORD count = 0;
        EXPECT_FALSE(::ReadFile(hostile, &byte, 1, &count, nullptr));
        ::CloseHandle(hostile);
    }
    ScopedClient honest(name);
    ASSERT_NO_THROW(honest->Connect());
    const std::vector<unsigned char> message = Pattern(3000, 4);
    honest->Write(message.data(), Size(message));
    unsigned char* buffer = nullptr;
    ASSERT_EQ(honest->Read(&buffer), Size(message));
    EXPECT_TRUE(MatchesPattern(buffer, message.size(), 4));
    honest->FreeBuffer(&buffer);
    honest->Close();
    serving.join();
    EXPECT_EQ(endings, "memory 8;pipe 109;");
}

// Runs `call` on this thread while another one, once `ready` has returned,
// cancels it again and again until it returns: a cancel that comes while
// the thread is between two system calls is not remembered.
PipeFailure CancelledUntilItReturns(const std::function<void()>& call,
                                    const std::function<void()>& ready) {
    const HANDLE self = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
    EXPECT_NE(self, nullptr) << ::GetLastError();
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        ready();
        while (!returned) {
            ::CancelSynchronousIo(self);
            std::this_thread::yield();
        }
    });
    const PipeFailure failure = CatchPipeFailure(call);
    returned = true;
    canceller.join();
    ::CloseHandle(self);
    return failure;
}

// A Read cancelled once it has the length (and, in byte mode, part of the
// body) leaves the frame for the next Read, which takes its body whole.
TEST(HostileFrames, ReadCancelledInsideAFrameLeavesItForTheNextRead) {
    for (const bool byteMode : {false, true}) {
        SCOPED_TRACE(byteMode ? "byte-mode client, part of the body sent" : "message mode");
        const std::wstring name = qrtest::UniquePipeName("cancelframe");
        RawServerEnd server(name);
        ScopedClient client(name);
        ASSERT_TRUE(byteMode ? client->TryConnect() : (client->Connect(), true));
        ASSERT_TRUE(server.Accept());
        const std::vector<unsigned char> body = Pattern(3000, 6);
        const std::size_t first = byteMode ? 1000 : 0;
        server.SendLength(3000);
        if (first != 0) {
            server.Send(body.data(), first);
        }
        unsigned char sentinel = 0;
        unsigned char* buffer = &sentinel;
        // Cancelled once the Read has taken all that was sent.
        const PipeFailure cancelled =
            CancelledUntilItReturns([&] { client->Read(&buffer); }, [&] { server.AwaitReader(); });
        EXPECT_EQ(cancelled.code, ERROR_OPERATION_ABORTED) << cancelled.what;
        EXPECT_EQ(buffer, &sentinel);

        std::thread rest([&] {
            server.Send(body.data() + first, body.size() - first);
            server.SendLength(3);
            server.Send("xyz", 3);
        });
        const PipeFailure next = CatchPipeFailure([&] {
            int size = client->Read(&buffer);
            EXPECT_EQ(size, 3000);
            EXPECT_TRUE(size == 3000 && MatchesPattern(buffer, 3000, 6));
            client->FreeBuffer(&buffer);
            size = client->Read(&buffer);
            EXPECT_EQ(Bytes(buffer, size), "xyz");
            client->FreeBuffer(&buffer);
        });
        EXPECT_FALSE(next.thrown) << next.what;
        client->Close();
        rest.join();
    }
}

// What a cancelled Read kept belongs to its connection: the next client's
// first Read starts with that client's first frame.
TEST(HostileFrames, AFrameLeftByACancelGoesWithItsConnection) {
    const std::wstring name = qrtest::UniquePipeName("cancelgone");
    ScopedServer server(name);
    const HANDLE first = ::CreateFileW(ServerPath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    server->Connect();
    WriteRawStep(first, "l3000");
    unsigned char* buffer = nullptr;
    const PipeFailure cancelled =
        CancelledUntilItReturns([&] { server->Read(&buffer); }, [&] { ::FlushFileBuffers(first); });
    EXPECT_EQ(cancelled.code, ERROR_OPERATION_ABORTED) << cancelled.what;
    server->Disconnect();
    ::CloseHandle(first);

    ScopedClient second(name);
    std::thread connecting([&] { second->Connect(); });
    server->Connect();
    connecting.join();
    std::thread writer([&] { second->Write(reinterpret_cast<const unsigned char*>("abc"), 3); });
    const PipeFailure next = CatchPipeFailure([&] {
        const int size = server->Read(&buffer);
        EXPECT_EQ(Bytes(buffer, size), "abc");
        server->FreeBuffer(&buffer);
    });
    EXPECT_FALSE(next.thrown) << next.what;
    if (next.thrown) {
        second->Close(); // ends the write, which waits for a read that never comes
    }
    writer.join();
}

} // namespace
