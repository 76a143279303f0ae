// The client endpoint: opening, the one wait for a busy pipe, its failure
// texts, closing and opening again.
#include "PipeTestKit.h"
#include "Quillrun.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace qrkit;
using std::chrono::milliseconds;

// The two spaces before the path belong to the library's wording. They have to stay, because the
// tests compare whole strings.
std::string ConnectingText(const std::string& path, DWORD code) {
    return "Error connecting to pipe  " + path + ". Internal error: " + HexCode(code);
}

// A null pipe name is answered with a null pointer and not with an exception, by both factories
// and for either value of the server's last argument. Callers have to test the result before using
// it.
TEST(ClientEndpoint, FactoryReturnsNullForANullName) {
    EXPECT_EQ(ClientPipeNew(nullptr, nullptr), nullptr);
    EXPECT_EQ(ClientPipeNew(nullptr, L"."), nullptr);
    EXPECT_EQ(ServerPipeNew(nullptr, 4096, 4096, 0, true), nullptr);
    EXPECT_EQ(ServerPipeNew(nullptr, 4096, 4096, 0, false), nullptr);
}

// The two ways to connect leave different traces when they fail. Connect throws and keeps the
// earlier state and handle, while TryConnect returns false and stores Failed and
// INVALID_HANDLE_VALUE. Connect goes first here, because after TryConnect the endpoint would no
// longer be Idle.
TEST(ClientEndpoint, MissingPipeFailsWithCodeTwoAndLeavesTheEndpointAsItWas) {
    const std::wstring name = qrtest::UniquePipeName("missing");
    ScopedClient client(name);
    const PipeFailure failure = CatchPipeFailure([&] { client->Connect(); });
    ASSERT_TRUE(failure.thrown);
    EXPECT_EQ(failure.code, 2u);
    // Code 2 is the one code for which the exception says that the pipe does not exist; a busy
    // pipe, for instance, counts as existing.
    EXPECT_FALSE(failure.pipeExists);
    EXPECT_EQ(failure.what, ConnectingText(qrtest::Narrow(ServerPath(name)), 2));
    EXPECT_EQ(client->GetState(), Idle);
    EXPECT_EQ(client->GetHandle(), nullptr);

    EXPECT_FALSE(client->TryConnect());
    EXPECT_EQ(client->GetState(), Failed);
    EXPECT_EQ(client->GetHandle(), INVALID_HANDLE_VALUE);
}

TEST(ClientEndpoint, PathIsBuiltFromTheNamesAsGiven) {
    const std::wstring name = qrtest::UniquePipeName("path");
    // The expected paths are spelled out and not taken from ServerPath, so they check the building
    // of the path independently. A null server name and "." must lead to the same path.
    const struct {
        const wchar_t* serverName;
        std::wstring pipeName;
        std::wstring path;
    } cases[] = {
        {nullptr, name, L"\\\\.\\pipe\\" + name},
        {L".", name, L"\\\\.\\pipe\\" + name},
        {L"", name, L"\\\\\\pipe\\" + name},
        {nullptr, L"", L"\\\\.\\pipe\\"},
    };
    for (const auto& c : cases) {
        ScopedClient client(c.pipeName, c.serverName);
        const PipeFailure failure = CatchPipeFailure([&] { client->Connect(); });
        ASSERT_TRUE(failure.thrown) << qrtest::Narrow(c.path);
        const std::string path = qrtest::Narrow(c.path);
        // Which of the client's texts depends on the system's answer to the
        // path; each quotes the path as it was built.
        const std::string code = HexCode(failure.code);
        EXPECT_TRUE(failure.what == ConnectingText(path, failure.code) ||
                    failure.what == "Pipe " + path + " is too busy. Internal error:  " + code ||
                    failure.what ==
                        "Error setting read mode on pipe " + path + ". Internal error: " + code)
            << failure.what;
    }

    // With no server name the client opens this machine's pipe.
    ScopedServer server(name);
    ScopedClient local(name);
    local->Connect();
    EXPECT_EQ(local->GetState(), Opened);
}

// The first open finds the pipe busy, the wait for an instance runs out, and the second open finds
// it busy again. The code reported is that of the open, 231, and not the 121 with which a wait
// times out.
TEST(ClientEndpoint, BusyPipeIsWaitedForOnceAndThenReported) {
    const std::wstring name = qrtest::UniquePipeName("busy");
    ScopedServer server(name);
    ScopedClient holder(name);
    holder->Connect(); // takes the only instance

    ScopedClient late(name);
    const auto start = std::chrono::steady_clock::now();
    const PipeFailure failure = CatchPipeFailure([&] { late->Connect(); });
    const auto waited =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(failure.thrown);
    // The lower limit shows that Connect did wait and did not give up at once; the upper one adds
    // Bound() as slack for a slow machine.
    EXPECT_GE(waited, milliseconds(4900)); // the 5000 ms wait, less timer granularity
    EXPECT_LT(waited, milliseconds(5000) + qrtest::Bound());
    EXPECT_EQ(failure.code, 231u);
    EXPECT_TRUE(failure.pipeExists);
    // The code is written out here as a check on the format: 231 is 14 * 16 + 7, so 0XE7. This
    // text has its two spaces before the code, unlike the connecting text, which has them before
    // the path.
    EXPECT_EQ(failure.what,
              "Pipe " + qrtest::Narrow(ServerPath(name)) + " is too busy. Internal error:  0XE7");
    EXPECT_EQ(late->GetState(), Idle);
    EXPECT_EQ(late->GetHandle(), nullptr);

    EXPECT_FALSE(late->TryConnect());
    EXPECT_EQ(late->GetState(), Failed);
}

// Close is accepted on an endpoint that was never opened and on one already closed, and it leads
// to Closed both times. Closed is not final: Connect may follow. Two servers are needed because
// each of the two Connects uses up an instance.
TEST(ClientEndpoint, CloseEndsAtClosedWithOrWithoutAHandleAndTheEndpointOpensAgain) {
    const std::wstring name = qrtest::UniquePipeName("close");
    ScopedServer first(name);
    ScopedServer second(name);
    ScopedClient client(name);
    client->Close();
    EXPECT_EQ(client->GetState(), Closed);
    client->Close();
    EXPECT_EQ(client->GetState(), Closed);
    EXPECT_EQ(client->GetHandle(), nullptr);

    client->Connect();
    EXPECT_EQ(client->GetState(), Opened);
    client->Close();
    client->Close();
    EXPECT_EQ(client->GetState(), Closed);
    EXPECT_EQ(client->GetHandle(), nullptr);

    client->Connect();
    EXPECT_EQ(client->GetState(), Opened);
    EXPECT_NE(client->GetHandle(), nullptr);
}

TEST(ClientEndpoint, ConnectingAgainClosesTheHandleItReplaces) {
    const struct {
        const char* how;
        bool tryOnly;
    } cases[] = {{"Connect", false}, {"TryConnect", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::wstring name = qrtest::UniquePipeName("again");
        ScopedServer first(name);
        ScopedServer second(name);
        ScopedClient client(name);
        client->Connect();
        // Kept as a value for comparison only; the endpoint closes this handle itself when the
        // next connect succeeds.
        const HANDLE replaced = client->GetHandle();
        if (c.tryOnly) {
            EXPECT_TRUE(client->TryConnect());
        } else {
            client->Connect();
        }
        EXPECT_EQ(client->GetState(), Opened);
        // The values must differ because the new handle is opened while the old one is still open.
        // Closing first would let the system hand out the same value again.
        EXPECT_NE(client->GetHandle(), replaced);

        // The instance of the replaced handle has seen its client go; the
        // other one holds the client.
        int lost = 0;
        // Which instance took which client is left to the system, so the test counts outcomes
        // instead of expecting them in order.
        int held = 0;
        for (IProcessConnection* server : {first.endpoint, second.endpoint}) {
            // Neither Connect blocks, since both instances have had a client. The abandoned one
            // fails with ERROR_NO_DATA, 232 or 0XE8, and the other finds its client still there,
            // which counts as success.
            const PipeFailure failure = CatchPipeFailure([&] { server->Connect(); });
            if (failure.thrown) {
                ++lost;
                EXPECT_EQ(failure.code, ERROR_NO_DATA);
                EXPECT_EQ(failure.what, "Error connecting pipe. Internal error: 0XE8");
                EXPECT_EQ(server->GetState(), Failed);
            } else {
                ++held;
                EXPECT_EQ(server->GetState(), Connected);
            }
        }
        EXPECT_EQ(lost, 1);
        EXPECT_EQ(held, 1);
    }
}

TEST(ClientEndpoint, FailedConnectKeepsTheOpenHandle) {
    const std::wstring name = qrtest::UniquePipeName("keep");
    ScopedClient client(name);
    {
        // The server lives only in this block. After it the pipe has no instance left, while the
        // client still holds its handle to the broken connection.
        ScopedServer server(name);
        client->Connect();
    }
    const HANDLE kept = client->GetHandle();
    EXPECT_TRUE(CatchPipeFailure([&] { client->Connect(); }).thrown); // no instance any more
    // The failed attempt leaves Opened in place although the server has gone: the state tells what
    // the endpoint last did, not whether the peer is there.
    EXPECT_EQ(client->GetState(), Opened);
    EXPECT_EQ(client->GetHandle(), kept);
    // Still open: the read fails on the pipe, not on the handle.
    unsigned char* buffer = nullptr;
    // A closed handle would give ERROR_INVALID_HANDLE here. ERROR_BROKEN_PIPE shows that the
    // handle is valid and that its other end is missing.
    EXPECT_EQ(CatchPipeFailure([&] { client->Read(&buffer); }).code, ERROR_BROKEN_PIPE);
}

TEST(ClientEndpoint, PipeDeleteClosesAnOpenHandle) {
    const std::wstring name = qrtest::UniquePipeName("gone");
    ScopedServer server(name);
    IProcessConnection* client = ClientPipeNew(name.c_str(), nullptr);
    client->Connect();
    server->Connect();
    // PipeDelete is called without Close, so it has to close the handle itself, and it also sets
    // the caller's pointer to null. If the handle stayed open, the server's Read below would wait
    // for a message and not fail.
    PipeDelete(&client);
    EXPECT_EQ(client, nullptr);
    unsigned char* buffer = nullptr;
    const PipeFailure failure = CatchPipeFailure([&] { server->Read(&buffer); });
    EXPECT_EQ(failure.code, ERROR_BROKEN_PIPE);
}

TEST(ClientEndpoint, TryConnectReadsBytesAndConnectReadsMessages) {
    const std::wstring name = qrtest::UniquePipeName("mode");
    // Two instances, as closing the client does not free the first one for the second connect.
    ScopedServer first(name);
    ScopedServer second(name);
    ScopedClient client(name);
    DWORD state = 0;
    ASSERT_TRUE(client->TryConnect());
    ASSERT_TRUE(::GetNamedPipeHandleStateW(client->GetHandle(), &state, nullptr, nullptr, nullptr,
                                           nullptr, 0));
    // PIPE_READMODE_BYTE has the value 0 and cannot be tested for, so byte mode shows as the
    // absence of the message bit.
    EXPECT_EQ(state & PIPE_READMODE_MESSAGE, 0u);
    client->Close();
    client->Connect();
    ASSERT_TRUE(::GetNamedPipeHandleStateW(client->GetHandle(), &state, nullptr, nullptr, nullptr,
                                           nullptr, 0));
    EXPECT_EQ(state & PIPE_READMODE_MESSAGE, static_cast<DWORD>(PIPE_READMODE_MESSAGE));
}

TEST(ClientEndpoint, NonAsciiNamesWorkAndStandInTheTextsAsUtf8) {
    const std::wstring ascii = qrtest::UniquePipeName("u");
    // The three code points take two, three and four bytes in UTF-8. The last one also lies beyond
    // 16 bits, so on Windows it is a surrogate pair that must be converted as one character.
    const std::wstring name = ascii + qrtest::WideFromCodePoints({0xFC, 0x20AC, 0x1F600});
    // The UTF-8 bytes are written out, so the expected text does not depend on the test's own
    // conversion for the characters in question.
    const std::string path =
        qrtest::Narrow(ServerPath(ascii)) + "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";

    {
        ScopedClient absent(name);
        const PipeFailure failure = CatchPipeFailure([&] { absent->Connect(); });
        EXPECT_EQ(failure.what, ConnectingText(path, failure.code));
    }
    {
        ScopedServer server(name);
        ScopedClient client(name);
        client->Connect();
        EXPECT_EQ(client->GetState(), Opened);
    }
    // Too long a name for the system, so that creation fails.
    const std::wstring refused = name + std::wstring(300, L'x');
    const PipeFailure failure =
        CatchPipeFailure([&] { ServerPipeNew(refused.c_str(), 4096, 4096, 0, true); });
    ASSERT_TRUE(failure.thrown);
    EXPECT_EQ(failure.what, "Error creating named pipe " + path + std::string(300, 'x') +
                                ". Internal error: " + HexCode(failure.code));
}

// The 600 added characters stand before the code in the text, so a cut at 510 or 511 characters
// leaves none of the code in it. A host must take the code from the exception and not parse it
// from the text.
TEST(ClientEndpoint, OverlongPathCutsTheTextButNotTheCode) {
    const std::wstring name = qrtest::UniquePipeName("long") + std::wstring(600, L'y');
    ScopedClient client(name);
    const PipeFailure failure = CatchPipeFailure([&] { client->Connect(); });
    ASSERT_TRUE(failure.thrown);
    const std::string whole = ConnectingText(qrtest::Narrow(ServerPath(name)), failure.code);
    EXPECT_GE(failure.what.size(), 510u);
    EXPECT_LE(failure.what.size(), 511u);
    // What is left must be an unchanged beginning of the full text.
    EXPECT_EQ(whole.substr(0, failure.what.size()), failure.what);
    EXPECT_NE(failure.code, 0u);
    // Which code comes back for such a path is left to the system; the rule tying pipeExists to
    // code 2 has to hold for whichever it is.
    EXPECT_EQ(failure.pipeExists, failure.code != 2);
}

} // namespace
