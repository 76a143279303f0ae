// Messages between two processes: sizes, the reader's limit, the frame on the
// pipe, malformed frames from a peer that writes the pipe directly, a peer
// that goes away, and delivered buffers.
#include "PipeTestKit.h"
#include "Quillrun.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qrkit;

// Reads one message and describes it as "<length> <verdict> <state>", the
// verdict being intact, damaged, dropped (a null buffer) or untouched (the
// host's pointer as it was).
std::string ReadAndDescribe(IProcessConnection* endpoint, unsigned salt) {
    // The address of a local variable is a value that Read cannot deliver, so a pointer left alone
    // can be told from one set to null. A delivered buffer is freed here, and the caller keeps
    // only the text, such as "1000 intact 9".
    unsigned char marker = 0;
    unsigned char* buffer = &marker;
    const int size = endpoint->Read(&buffer);
    std::string verdict = "dropped";
    if (buffer == &marker) {
        verdict = "untouched";
    } else if (buffer != nullptr) {
        // The pattern is compared over the length that Read returned. A message that is too short
        // but otherwise right still counts as intact, and is caught by the length in the text.
        verdict =
            MatchesPattern(buffer, static_cast<std::size_t>(size), salt) ? "intact" : "damaged";
        endpoint->FreeBuffer(&buffer);
    }
    return std::to_string(size) + " " + verdict + " " + std::to_string(endpoint->GetState());
}

// Returns only when the peer has read the message, so both ends cannot be driven from one thread
// with this.
void WritePattern(IProcessConnection* endpoint, std::size_t size, unsigned salt) {
    const std::vector<unsigned char> body = Pattern(size, salt);
    endpoint->Write(body.data(), Size(body));
}

// A library endpoint in a second process, following a script:
//   args: server|client NAME LIMIT STEP...
//   w<size>:<salt>  writes a patterned message
//   r:<salt>        reads one and prints "read " + ReadAndDescribe
//   echo:<count>    reads count messages and writes each back
// A server prints "listening" before it waits for its client; both print
// "ready" once connected and "done" after the last step. A failed Read or
// Write prints "failed <code>" and ends the script.
QR_TEST_HELPER(Peer) {
    const bool server = args.at(0) == "server";
    const std::wstring name = qrtest::Widen(args.at(1));
    IProcessConnection* endpoint = nullptr;
    if (server) {
        // The limit matters to a server alone. A client is given one too and ignores it, which
        // keeps the steps at the same index for both roles.
        endpoint = ServerPipeNew(name.c_str(), 4096, 4096, std::stoi(args.at(2)), true);
        qrtest::Signal("listening");
    } else {
        endpoint = ClientPipeNew(name.c_str(), nullptr);
    }
    endpoint->Connect();
    qrtest::Signal("ready");
    try {
        for (std::size_t i = 3; i < args.size(); ++i) {
            const std::string& step = args[i];
            const std::size_t colon = step.find(':');
            // In "w4096:2" the colon is at index 5, so the number is 2, the salt, and the size is
            // the four characters from index 1. In "echo:500" the number is the count of messages.
            const unsigned number = static_cast<unsigned>(std::stoul(step.substr(colon + 1)));
            if (step[0] == 'w') {
                WritePattern(endpoint, std::stoul(step.substr(1, colon - 1)), number);
            } else if (step[0] == 'r') {
                qrtest::Signal("read " + ReadAndDescribe(endpoint, number));
            } else {
                // Whatever starts with neither w nor r is taken as an echo step.
                for (unsigned n = 0; n < number; ++n) {
                    unsigned char* buffer = nullptr;
                    const int size = endpoint->Read(&buffer);
                    endpoint->Write(buffer, size);
                    endpoint->FreeBuffer(&buffer);
                }
            }
        }
    } catch (const CNamedPipeIOException& e) {
        // After a failure the endpoint is still closed and the process still ends with 0, so this
        // line is what tells the parent about it.
        qrtest::Signal("failed " + std::to_string(e.GetErrorCode()));
    }
    qrtest::Signal("done");
    endpoint->Close();
    PipeDelete(&endpoint);
    return 0;
}

// A server that writes the pipe directly:
//   args: NAME STEP...   the steps of WriteRawStep, or
//   dump            reads every message the client sends until it closes,
//                   printing "message <size> <hex of the first 8 bytes>"
// Then waits until the client has closed its end.
QR_TEST_HELPER(RawServer) {
    const std::wstring path = ServerPath(qrtest::Widen(args.at(0)));
    const HANDLE pipe = ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        // The exit codes 2 and 3 tell the parent which of the two system calls failed.
        return 2;
    }
    qrtest::Signal("listening");
    // The client may open the pipe between its creation and this call. ConnectNamedPipe then
    // returns FALSE with ERROR_PIPE_CONNECTED, though the connection is there.
    if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
        return 3;
    }
    bool dump = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // WriteRawStep answers false for a step that it does not carry out, which is how "dump" is
        // recognised.
        if (!WriteRawStep(pipe, args[i])) {
            dump = true;
        }
    }
    // A longer message than these 65536 bytes would make ReadFile fail and end the loop, so dumped
    // messages have to stay within that size.
    std::vector<unsigned char> message(1 << 16);
    DWORD count = 0;
    // An empty message is a successful read with a count of 0 and keeps the loop going. The loop
    // ends when the client closes its end and ReadFile fails.
    while (::ReadFile(pipe, message.data(), static_cast<DWORD>(message.size()), &count, nullptr)) {
        if (dump) {
            std::string hex;
            for (DWORD i = 0; i < count && i < 8; ++i) {
                // Two digits and the terminating null.
                char digits[3];
                std::snprintf(digits, sizeof digits, "%02X", message[i]);
                hex += digits;
            }
            qrtest::Signal("message " + std::to_string(count) + " " + hex);
        }
    }
    ::CloseHandle(pipe);
    return 0;
}

std::unique_ptr<qrtest::ChildProcess> StartPeer(const std::string& role, const std::wstring& name,
                                                int limit, const std::vector<std::string>& steps) {
    // The order has to match the indexes that Peer reads: role, name, limit, then the steps from
    // index 3.
    std::vector<std::string> args{role, qrtest::Narrow(name), std::to_string(limit)};
    args.insert(args.end(), steps.begin(), steps.end());
    return qrtest::ChildProcess::StartHelper("Peer", args);
}

// The assert leaves this function but not the test that called it. The child's output is added to
// both messages, because the cause of a failure is in that process.
void ExpectExit(qrtest::ChildProcess& child) {
    int exitCode = -1;
    ASSERT_TRUE(child.Wait(exitCode)) << child.Output();
    EXPECT_EQ(exitCode, 0) << child.Output();
}

// Nothing, one byte, 4096 as the buffer size that the helpers here ask for, and then 1 MiB and 64
// MiB, which pass through the pipe in many pieces.
const std::size_t kSizes[] = {0, 1, 4096, 1 << 20, 64 << 20};

TEST(Messages, EverySizeArrivesIntactAndInOrderInBothDirections) {
    const std::wstring name = qrtest::UniquePipeName("sizes");
    // The largest limit, so that the message of 64 MiB is delivered and not dropped.
    ScopedServer server(name, INT_MAX);
    std::vector<std::string> steps;
    for (unsigned i = 0; i < 5; ++i) {
        // The steps become "w0:0", "w1:1", "w4096:2" and so on, and the replies use the salts 10
        // to 14. With a salt of its own for each message, one that arrives out of turn is seen as
        // damaged, not just as having another size.
        steps.push_back("w" + std::to_string(kSizes[i]) + ":" + std::to_string(i));
    }
    for (unsigned i = 0; i < 5; ++i) {
        steps.push_back("r:" + std::to_string(10 + i));
    }
    auto client = StartPeer("client", name, 0, steps);
    server->Connect();
    // Takes the "ready" line off the client's output, so that ReadLine below finds the "read"
    // lines.
    ASSERT_TRUE(client->WaitForLine("ready"));
    for (unsigned i = 0; i < 5; ++i) {
        SCOPED_TRACE(kSizes[i]);
        unsigned char* buffer = nullptr;
        const int size = server->Read(&buffer);
        ASSERT_EQ(size, static_cast<int>(kSizes[i]));
        ASSERT_NE(buffer, nullptr); // also for the empty message
        EXPECT_TRUE(MatchesPattern(buffer, kSizes[i], i));
        EXPECT_EQ(server->GetState(), ReadDone);
        server->FreeBuffer(&buffer);
        EXPECT_EQ(buffer, nullptr);
    }
    for (unsigned i = 0; i < 5; ++i) {
        WritePattern(server.endpoint, kSizes[i], 10 + i);
        EXPECT_EQ(server->GetState(), Flushed);
        std::string line;
        ASSERT_TRUE(client->ReadLine(line));
        // The 9 is ReadDone as a number, in the client's process.
        EXPECT_EQ(line, "read " + std::to_string(kSizes[i]) + " intact 9");
    }
    ExpectExit(*client);
}

// The limit itself is still allowed: with 1000, a message of 1000 bytes arrives and one of 1001
// does not. With 0 only empty messages pass, and with -1 not even those. The message after a
// dropped one shows that reading goes on at the start of the next frame.
TEST(Messages, LimitDeliversUpToItAndDropsLongerMessagesWholly) {
    const struct {
        int limit;
        std::vector<std::size_t> written;
        std::vector<bool> delivered;
    } cases[] = {
        {1000, {1000, 1001, 7}, {true, false, true}},
        {0, {0, 1, 0}, {true, false, true}},
        {-1, {0, 1, 0}, {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const std::wstring name = qrtest::UniquePipeName("limit");
        ScopedServer server(name, c.limit);
        std::vector<std::string> steps;
        for (std::size_t i = 0; i < c.written.size(); ++i) {
            steps.push_back("w" + std::to_string(c.written[i]) + ":" + std::to_string(i));
        }
        auto client = StartPeer("client", name, 0, steps);
        server->Connect();
        for (std::size_t i = 0; i < c.written.size(); ++i) {
            // A dropped message is no failure: Read returns 0 and the state is ReadDone, as after
            // an empty message. The null buffer is what tells the two apart, hence "0 dropped 9"
            // against "0 intact 9".
            const std::string expected =
                c.delivered[i] ? std::to_string(c.written[i]) + " intact 9" : "0 dropped 9";
            EXPECT_EQ(ReadAndDescribe(server.endpoint, static_cast<unsigned>(i)), expected) << i;
        }
        ExpectExit(*client);
        // Every frame was taken whole: nothing is left but the client's end.
        unsigned char* buffer = nullptr;
        EXPECT_EQ(CatchPipeFailure([&] { server->Read(&buffer); }).code, ERROR_BROKEN_PIPE);
    }
}

TEST(Messages, PeerThatIsGoneFailsTheReadWithBrokenPipe) {
    for (const bool whileReading : {false, true}) {
        SCOPED_TRACE(whileReading ? "killed while Read waits" : "ended before Read");
        const std::wstring name = qrtest::UniquePipeName("gone");
        ScopedServer server(name);
        // Each client reads the server's message first, so it is connected
        // when the server's Connect runs; then one waits until it is killed,
        // the other ends.
        auto client = StartPeer("client", name, 0,
                                whileReading ? std::vector<std::string>{"r:0", "r:1"}
                                             : std::vector<std::string>{"r:0"});
        server->Connect();
        // One byte with salt 0, which answers the client's step "r:0". Write returns after the
        // client has read it.
        WritePattern(server.endpoint, 1, 0);
        if (!whileReading) {
            // Waiting for the exit makes sure that the client's end is closed before Read starts.
            ExpectExit(*client);
        }
        unsigned char sentinel = 0;
        unsigned char* buffer = &sentinel;
        std::thread killer;
        if (whileReading) {
            // Read blocks this thread, so the kill comes from another. Nothing sets which of them
            // comes first, and nothing needs to: a client that is killed before Read starts breaks
            // the pipe just the same.
            killer = std::thread([&] { client->Kill(); });
        }
        const PipeFailure failure = CatchPipeFailure([&] { server->Read(&buffer); });
        if (killer.joinable()) {
            killer.join();
        }
        EXPECT_EQ(failure.code, ERROR_BROKEN_PIPE);
        EXPECT_TRUE(failure.pipeExists);
        EXPECT_EQ(failure.what, "Error reading from pipe. Internal error: 0X6D");
        EXPECT_EQ(server->GetState(), Failed);
        // A Read that throws leaves the host's pointer as it was, so there is no buffer to free.
        EXPECT_EQ(buffer, &sentinel);
    }
}

TEST(Messages, ReadAndWriteWithoutAnOpenHandleFailWithInvalidHandle) {
    const std::wstring name = qrtest::UniquePipeName("nohandle");
    ScopedClient neverOpened(name);
    ScopedClient closed(name);
    closed->Close();
    IProcessConnection* server = ServerPipeNew(name.c_str(), 4096, 4096, 0, true);
    server->Close();
    // Three ways to have no handle: a client never opened, a client closed without having been
    // open, and a server closed after its creation. All of them must fail alike.
    for (IProcessConnection* endpoint : {neverOpened.endpoint, closed.endpoint, server}) {
        unsigned char sentinel = 0;
        unsigned char* buffer = &sentinel;
        const PipeFailure read = CatchPipeFailure([&] { endpoint->Read(&buffer); });
        EXPECT_EQ(read.code, ERROR_INVALID_HANDLE);
        EXPECT_EQ(read.what, "Error reading from pipe. Internal error: 0X6");
        EXPECT_EQ(endpoint->GetState(), Failed);
        EXPECT_EQ(buffer, &sentinel);

        // The endpoint is already in Failed from the read. Write still makes its own attempt and
        // reports with its own text.
        const PipeFailure write = CatchPipeFailure([&] { endpoint->Write(&sentinel, 1); });
        EXPECT_EQ(write.code, ERROR_INVALID_HANDLE);
        EXPECT_EQ(write.what, "Error writing to pipe. Internal error: 0X6");
        EXPECT_EQ(endpoint->GetState(), Failed);
    }
    PipeDelete(&server);
}

TEST(Messages, FrameIsALengthMessageThenTheBody) {
    const std::wstring name = qrtest::UniquePipeName("frame");
    auto raw = qrtest::ChildProcess::StartHelper("RawServer", {qrtest::Narrow(name), "dump"});
    ASSERT_TRUE(raw->WaitForLine("listening"));
    ScopedClient client(name);
    client->Connect();
    // A length above 255 fills more than one byte and so shows the byte order: 300 is 0x12C and
    // goes out as 2C 01 00 00.
    const std::vector<unsigned char> body(300, 0x5A);
    client->Write(body.data(), Size(body));
    // An empty body is still sent as a message of its own, so two writes give four messages. Its
    // dump line ends in a space, since there are no bytes to print after it.
    client->Write(body.data(), 0);
    // Ends the reading loop of the raw server; without it, waiting for the helper's exit would
    // fail.
    client->Close();
    std::string line;
    for (const char* expected : {"message 4 2C010000", "message 300 5A5A5A5A5A5A5A5A",
                                 "message 4 00000000", "message 0 "}) {
        ASSERT_TRUE(raw->ReadLine(line));
        EXPECT_EQ(line, expected);
    }
    ExpectExit(*raw);
}

TEST(Messages, MalformedFramesFromAPeerThatWritesThePipeDirectly) {
    // In the first case the read of the 4-byte length meets a message of 8 bytes, in the second
    // the read of a 4-byte body does, and both give ERROR_MORE_DATA. A code of 0 marks the case
    // that ends in std::bad_alloc and not in the library's exception; the state is then still
    // Reading.
    const struct {
        const char* what;
        std::vector<std::string> steps;
        DWORD code;
        int state;
    } cases[] = {
        {"first message longer than 4 bytes", {"m8:1"}, ERROR_MORE_DATA, Failed},
        {"body longer than announced", {"l4", "m8:1"}, ERROR_MORE_DATA, Failed},
        {"negative length", {"l-1", "m0:0"}, 0, Reading},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = qrtest::UniquePipeName("raw");
        std::vector<std::string> args{qrtest::Narrow(name)};
        args.insert(args.end(), c.steps.begin(), c.steps.end());
        auto raw = qrtest::ChildProcess::StartHelper("RawServer", args);
        ASSERT_TRUE(raw->WaitForLine("listening"));
        ScopedClient client(name);
        // Connect and not TryConnect: a message longer than the read is reported as
        // ERROR_MORE_DATA only in message read mode.
        client->Connect();
        unsigned char sentinel = 0;
        unsigned char* buffer = &sentinel;
        if (c.code != 0) {
            EXPECT_EQ(CatchPipeFailure([&] { client->Read(&buffer); }).code, c.code);
        } else {
            EXPECT_THROW(client->Read(&buffer), std::bad_alloc);
        }
        EXPECT_EQ(client->GetState(), c.state);
        EXPECT_EQ(buffer, &sentinel);
        client->Close();
        ExpectExit(*raw);
    }
}

// A server endpoint drops a frame over its limit by reading its body to the
// end of what one read would have taken; what the client wrote past it
// decides whether the connection goes on.
TEST(Messages, OverLimitFramesFromAClientThatWritesThePipeDirectly) {
    const int kLimit = 1000;
    // Each length exceeds the limit of 1000. In message mode a read stops at the end of a message,
    // so a body of 10 bytes counts as the whole one. In byte mode it crosses message borders, so
    // 1500 and 500 together make up the announced 2000. Of a body of 3000 bytes, 1000 are left
    // after the announced length, and that fails the Read.
    const struct {
        const char* what;
        bool byteMode; // the host switched the server end through GetHandle()
        std::vector<std::string> steps;
        DWORD code; // 0: dropped, and the next frame arrives whole
    } cases[] = {
        {"body as announced", false, {"l2000", "m2000:1"}, 0},
        {"body read in many pieces", false, {"l100000", "m100000:1"}, 0},
        {"body shorter than announced", false, {"l2000", "m10:1"}, 0},
        {"body in two messages, byte read mode", true, {"l2000", "m1500:1", "m500:1"}, 0},
        {"body longer than announced", false, {"l2000", "m3000:1"}, ERROR_MORE_DATA},
        {"client gone before the body", false, {"l2000"}, ERROR_BROKEN_PIPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = qrtest::UniquePipeName("overlimit");
        ScopedServer server(name, kLimit);
        // Opened before the server's Connect, which then finds the client there and returns at
        // once.
        const HANDLE client = ::CreateFileW(ServerPath(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                            0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        server->Connect();
        if (c.byteMode) {
            DWORD mode = PIPE_READMODE_BYTE | PIPE_WAIT;
            // The read mode belongs to this end of the pipe, so the change affects how the server
            // reads and not how the client's writes are stored.
            ASSERT_TRUE(::SetNamedPipeHandleState(server->GetHandle(), &mode, nullptr, nullptr));
        }
        // A body longer than the pipe's buffer waits for the reader.
        std::thread writer([&] {
            for (const std::string& step : c.steps) {
                WriteRawStep(client, step);
            }
            // A further frame is sent only where the connection goes on. After a failed Read it
            // would have no reader.
            if (c.code == 0) {
                WriteRawStep(client, "l3");
                WriteRawStep(client, "m3:2");
            }
            ::CloseHandle(client);
        });
        unsigned char sentinel = 0;
        unsigned char* buffer = &sentinel;
        // A value that Read does not return here, so the 0 of a dropped frame cannot be mistaken
        // for a variable left unset.
        int size = -1;
        const PipeFailure failure = CatchPipeFailure([&] { size = server->Read(&buffer); });
        if (c.code == 0) {
            EXPECT_FALSE(failure.thrown) << failure.what;
            EXPECT_EQ(size, 0);
            EXPECT_EQ(buffer, nullptr);
            EXPECT_EQ(server->GetState(), ReadDone);
            // The frame of three bytes with the value 2 is read from its own beginning, so the
            // drop took neither too little nor too much.
            ASSERT_EQ(server->Read(&buffer), 3) << "the next frame";
            EXPECT_EQ(buffer[0], 2);
            EXPECT_EQ(buffer[2], 2);
            server->FreeBuffer(&buffer);
        } else {
            EXPECT_EQ(failure.code, c.code);
            EXPECT_EQ(server->GetState(), Failed);
            EXPECT_EQ(buffer, &sentinel);
        }
        writer.join();
    }
}

// A frame that ends before its announced bytes is no frame of ours: nothing
// of it is delivered, padded or not, and the frame after it arrives whole.
TEST(Messages, FrameShorterThanAnnouncedFailsWithInvalidData) {
    const struct {
        const char* what;
        std::vector<std::string> steps;
    } cases[] = {
        {"body shorter than announced", {"l4096", "m100:7"}},
        {"empty body", {"l4096", "m0:0"}},
        {"length message of 2 bytes", {"m2:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = qrtest::UniquePipeName("short");
        std::vector<std::string> args{qrtest::Narrow(name)};
        args.insert(args.end(), c.steps.begin(), c.steps.end());
        args.insert(args.end(), {"l3", "m3:2"});
        auto raw = qrtest::ChildProcess::StartHelper("RawServer", args);
        ASSERT_TRUE(raw->WaitForLine("listening"));
        ScopedClient client(name);
        client->Connect();
        unsigned char sentinel = 0;
        unsigned char* buffer = &sentinel;
        const PipeFailure failure = CatchPipeFailure([&] { client->Read(&buffer); });
        EXPECT_EQ(failure.code, ERROR_INVALID_DATA);
        EXPECT_EQ(failure.what, "Error reading from pipe. Internal error: 0XD");
        EXPECT_EQ(client->GetState(), Failed);
        EXPECT_EQ(buffer, &sentinel);
        unsigned char* next = nullptr;
        ASSERT_EQ(client->Read(&next), 3) << "the next frame";
        EXPECT_EQ(next[0] + next[1] + next[2], 6);
        client->FreeBuffer(&next);
        client->Close();
        ExpectExit(*raw);
    }
}

TEST(Messages, DeliveredBufferOutlivesItsEndpointAndAnyEndpointFreesIt) {
    const std::wstring name = qrtest::UniquePipeName("buffer");
    IProcessConnection* server = ServerPipeNew(name.c_str(), 4096, 4096, 1 << 20, true);
    ScopedClient client(name);
    client->Connect();
    server->Connect();
    // Write waits for the message to be read, so it runs beside the Read on this thread.
    std::thread writer([&] { WritePattern(client.endpoint, 5000, 3); });
    unsigned char* buffer = nullptr;
    ASSERT_EQ(server->Read(&buffer), 5000);
    writer.join();
    server->Close();
    // The buffer does not belong to the endpoint that delivered it: it stays valid after that
    // endpoint is gone and has to be freed separately.
    PipeDelete(&server);

    EXPECT_TRUE(MatchesPattern(buffer, 5000, 3));
    // Freed through an endpoint of the other kind that had no part in the delivery.
    client->FreeBuffer(&buffer);
    EXPECT_EQ(buffer, nullptr);
    client->FreeBuffer(&buffer); // a null pointer: nothing to do
    EXPECT_EQ(buffer, nullptr);
}

TEST(Messages, TwoProcessesTakeTurnsForManyRoundTrips) {
    const int kRounds = 500;
    const std::wstring name = qrtest::UniquePipeName("turns");
    // The server echoes exactly as many messages as the loop below sends, so it reaches its end
    // without being told.
    auto server = StartPeer("server", name, INT_MAX, {"echo:" + std::to_string(kRounds)});
    ASSERT_TRUE(server->WaitForLine("listening"));
    ScopedClient client(name);
    client->Connect();
    for (int round = 0; round < kRounds; ++round) {
        // The sizes climb by 37 and wrap at 5000: round 0 is empty, round 135 has 4995 bytes and
        // round 136 has 32. They fall on both sides of the 4096-byte buffer.
        const std::size_t size = static_cast<std::size_t>(round * 37 % 5000);
        WritePattern(client.endpoint, size, static_cast<unsigned>(round));
        // An assert, because after one wrong answer the two sides may no longer agree on whose
        // turn it is.
        ASSERT_EQ(ReadAndDescribe(client.endpoint, static_cast<unsigned>(round)),
                  std::to_string(size) + " intact 9");
    }
    ASSERT_TRUE(server->WaitForLine("done"));
    ExpectExit(*server);
}

TEST(Messages, EndpointsOnSeparateThreadsOfOneProcess) {
    const int kPairs = 4;
    const int kRounds = 100;
    std::vector<std::thread> threads;
    // One slot for each pair, written by that pair's client thread alone, so no lock is needed.
    // The vector has its full size before the first thread starts and does not move its elements
    // later.
    std::vector<int> intact(kPairs, 0);
    std::vector<std::unique_ptr<ScopedServer>> servers;
    for (int pair = 0; pair < kPairs; ++pair) {
        const std::wstring name = qrtest::UniquePipeName("threads");
        // Created here and not on the server's thread, so the pipe exists before the client thread
        // tries to open it. The endpoints are held through pointers, so a growing vector does not
        // move one that a thread is using.
        servers.push_back(std::make_unique<ScopedServer>(name));
        IProcessConnection* server = servers.back()->endpoint;
        threads.emplace_back([server] {
            server->Connect();
            for (int round = 0; round < kRounds; ++round) {
                unsigned char* buffer = nullptr;
                const int size = server->Read(&buffer);
                server->Write(buffer, size);
                server->FreeBuffer(&buffer);
            }
        });
        // The name and the pair number are copied, as both end with this pass of the loop while
        // the thread runs on. The counters outlive the threads, which are joined below.
        threads.emplace_back([name, pair, &intact] {
            ScopedClient client(name);
            client->Connect();
            for (int round = 0; round < kRounds; ++round) {
                // Pair 2 in round 7 uses salt 2007. With fewer than 1000 rounds no two messages
                // share a salt, so one that strayed to another pair would show as damaged.
                const unsigned salt = static_cast<unsigned>(pair * 1000 + round);
                const std::size_t size = static_cast<std::size_t>(100 + round * 11);
                WritePattern(client.endpoint, size, salt);
                if (ReadAndDescribe(client.endpoint, salt) == std::to_string(size) + " intact 9") {
                    ++intact[static_cast<std::size_t>(pair)];
                }
            }
        });
    }
    // Joined before the servers and counters go out of scope, and before the counters are read.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(intact, std::vector<int>(kPairs, kRounds));
}

} // namespace
