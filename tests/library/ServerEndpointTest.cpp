// The server endpoint: its instance, waiting for clients one after another,
// further instances of one name, closing, and a refused creation.
#include "PipeTestKit.h"
#include "Quillrun.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace {

using namespace qrkit;

// A client in its own process that sends args[1] on pipe args[0], then ends.
QR_TEST_HELPER(ClientSays) {
    const std::wstring name = qrtest::Widen(args.at(0));
    IProcessConnection* client = ClientPipeNew(name.c_str(), nullptr);
    client->Connect();
    const std::string& text = args.at(1);
    client->Write(reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
    client->Close();
    PipeDelete(&client);
    return 0;
}

std::string ReadText(IProcessConnection* endpoint) {
    unsigned char* buffer = nullptr;
    // Read points buffer at memory that FreeBuffer has to take back, so the text is copied out
    // first, by its explicit size; the bytes need no terminator.
    const int size = endpoint->Read(&buffer);
    std::string text(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
    endpoint->FreeBuffer(&buffer);
    return text;
}

// Creation alone gives the endpoint a live handle. TryConnect returns true with no client there,
// and neither the state nor the handle moves.
TEST(ServerEndpoint, NewEndpointHoldsItsInstanceAndTryConnectChangesNothing) {
    const std::wstring name = qrtest::UniquePipeName("new");
    ScopedServer server(name);
    ASSERT_NE(server.endpoint, nullptr);
    EXPECT_EQ(server->GetState(), Created);
    const HANDLE handle = server->GetHandle();
    EXPECT_NE(handle, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(server->TryConnect());
    EXPECT_EQ(server->GetState(), Created);
    EXPECT_EQ(server->GetHandle(), handle);
    server->Disconnect(); // no client yet: nothing to report
    EXPECT_EQ(server->GetState(), Disconnected);
}

TEST(ServerEndpoint, ClientThatOpensBeforeConnectCountsAsConnected) {
    const std::wstring name = qrtest::UniquePipeName("early");
    ScopedServer server(name);
    ScopedClient client(name);
    // The instance exists from the server's creation, so this open succeeds before the server has
    // begun to wait.
    client->Connect();
    server->Connect();
    EXPECT_EQ(server->GetState(), Connected);
    server->Connect(); // connected already
    EXPECT_EQ(server->GetState(), Connected);
}

TEST(ServerEndpoint, DisconnectThenConnectServesTheNextClientOnTheSameInstance) {
    const std::wstring name = qrtest::UniquePipeName("next");
    ScopedServer server(name);
    const HANDLE instance = server->GetHandle();
    for (const char* text : {"first", "second"}) {
        // Started before Connect, which waits for a client: a separate process can open and write
        // while this thread is held there.
        auto client = qrtest::ChildProcess::StartHelper("ClientSays", {qrtest::Narrow(name), text});
        server->Connect();
        EXPECT_EQ(server->GetState(), Connected);
        EXPECT_EQ(ReadText(server.endpoint), text);
        int exitCode = -1;
        // The client has to end by itself with 0 before Disconnect, so its exit code cannot come
        // from a pipe cut off under it.
        ASSERT_TRUE(client->Wait(exitCode));
        EXPECT_EQ(exitCode, 0);
        server->Disconnect();
        EXPECT_EQ(server->GetState(), Disconnected);
        // The same handle after each round shows that the instance was kept for the next client,
        // not closed and created anew.
        EXPECT_EQ(server->GetHandle(), instance);
    }
}

TEST(ServerEndpoint, SecondEndpointOfOneNameIsAFurtherInstance) {
    const std::wstring name = qrtest::UniquePipeName("twice");
    ScopedServer first(name);
    ScopedServer second(name);
    EXPECT_NE(first->GetHandle(), second->GetHandle());
    ScopedClient one(name);
    ScopedClient two(name);
    one->Connect();
    two->Connect(); // would be busy without the second instance
    first->Connect();
    second->Connect();

    // Each instance serves its own client.
    std::thread writers([&] {
        // One thread writes for both clients while the two servers read in parallel, so a write
        // that waits for its reader cannot hold up the test. The 3 is the length of both texts.
        for (IProcessConnection* client : {one.endpoint, two.endpoint}) {
            const std::string text = client == one.endpoint ? "one" : "two";
            client->Write(reinterpret_cast<const unsigned char*>(text.data()), 3);
        }
    });
    // Each thread keeps what it read to itself until the join.
    std::string readBySecond;
    std::thread reader([&] { readBySecond = ReadText(second.endpoint); });
    const std::string readByFirst = ReadText(first.endpoint);
    reader.join();
    writers.join();
    // Which client landed on which instance is left open: the set accepts either pairing, but not
    // one text read twice, which would leave a single element.
    EXPECT_EQ((std::set<std::string>{readByFirst, readBySecond}),
              (std::set<std::string>{"one", "two"}));
}

TEST(ServerEndpoint, CloseTwiceAndConnectAfterClose) {
    const std::wstring name = qrtest::UniquePipeName("closed");
    // A plain pointer instead of a ScopedServer, because the test deletes the endpoint midway and
    // then looks at what is left of the name.
    IProcessConnection* server = ServerPipeNew(name.c_str(), 4096, 4096, 0, true);
    server->Close();
    EXPECT_EQ(server->GetState(), Closed);
    EXPECT_EQ(server->GetHandle(), nullptr);
    server->Close();
    EXPECT_EQ(server->GetState(), Closed);
    EXPECT_EQ(server->GetHandle(), nullptr);

    // Connect on the closed endpoint throws ERROR_INVALID_HANDLE, which is 6 and so reads 0X6 in
    // the text, and the state moves from Closed to Failed.
    const PipeFailure failure = CatchPipeFailure([&] { server->Connect(); });
    EXPECT_EQ(failure.code, ERROR_INVALID_HANDLE);
    EXPECT_EQ(failure.what, "Error connecting pipe. Internal error: 0X6");
    EXPECT_EQ(server->GetState(), Failed);
    PipeDelete(&server);

    // The instance went with the handle.
    ScopedClient client(name);
    // Code 2 is ERROR_FILE_NOT_FOUND: no instance of the name is left. One that was still there
    // but taken would give 231, ERROR_PIPE_BUSY.
    EXPECT_EQ(CatchPipeFailure([&] { client->Connect(); }).code, 2u);
}

TEST(ServerEndpoint, DeletingAnEndpointThatWasNotClosedEndsItsInstance) {
    const std::wstring name = qrtest::UniquePipeName("unclosed");
    IProcessConnection* server = ServerPipeNew(name.c_str(), 4096, 4096, 0, true);
    PipeDelete(&server);
    ScopedClient client(name);
    EXPECT_EQ(CatchPipeFailure([&] { client->Connect(); }).code, 2u);
}

TEST(ServerEndpoint, RefusedNameIsReportedWithTheFullPathAndNothingStaysOpen) {
    for (const bool useDefaultSecurity : {true, false}) {
        // The 300 extra letters take the name past the 256 characters Windows allows for a pipe
        // path, so creation fails with either security setting.
        const std::wstring name = qrtest::UniquePipeName("refused") + std::wstring(300, L'z');
        const DWORD handlesBefore = OpenHandleCount();
        IProcessConnection* server = nullptr;
        const PipeFailure failure = CatchPipeFailure(
            [&] { server = ServerPipeNew(name.c_str(), 4096, 4096, 0, useDefaultSecurity); });
        ASSERT_TRUE(failure.thrown);
        EXPECT_EQ(server, nullptr);
        EXPECT_NE(failure.code, 0u);
        EXPECT_EQ(failure.what, "Error creating named pipe " + qrtest::Narrow(ServerPath(name)) +
                                    ". Internal error: " + HexCode(failure.code));
        EXPECT_EQ(OpenHandleCount(), handlesBefore);
    }
}

} // namespace
