// Ctrl-C and SIGTERM end a server the ordinary way wherever it is blocked:
// it cancels the call, closes its endpoint, prints its last line and exits 0.
#include "ToolPlatform.h"
#include "ToolRunner.h"

#include "Endpoint.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using quillrun::Endpoint;
using quillrun::Message;

class Stop : public ::testing::Test {
protected:
    void SetUp() override { tooltest::ShareAConsoleWithChildren(); }
};

const char* const kNoConsole = "no way to send this stop request to a child here";

void SendByte(IProcessConnection& client, unsigned char byte) {
    client.Write(&byte, 1);
}

// A server, and a client of ours connected to it once Connect is true.
struct ServedClient {
    explicit ServedClient(const std::string& tag, const std::vector<std::string>& args = {})
        : name(tooltest::UniqueName(tag)), server(name, args),
          client(ClientPipeNew(qrtest::Widen(name).c_str(), nullptr)) {}

    bool Connect() {
        if (server.Ready()) {
            client->Connect();
        }
        return server.Ready();
    }

    // What a server stopped while serving its first client says last.
    void ExpectStoppedAfterOneMessage() {
        EXPECT_NE(server.WaitFor("client 1 disconnected after 1 message, to stop"), "");
        EXPECT_NE(server.WaitFor("stopped after 1 client, 1 message"), "");
        EXPECT_EQ(server.Wait(), 0);
    }

    std::string name;
    tooltest::Server server;
    Endpoint client;
};

// Each way of asking a server to stop.
struct Way {
    const char* name;
    bool (*ask)(unsigned long pid);
};

void PrintTo(const Way& way, std::ostream* out) {
    *out << way.name;
}

class StopEachWay : public Stop, public ::testing::WithParamInterface<Way> {};

INSTANTIATE_TEST_SUITE_P(Ways, StopEachWay,
                         ::testing::Values(Way{"CtrlC", tooltest::Interrupt},
                                           Way{"Terminate", tooltest::Terminate}),
                         [](const ::testing::TestParamInfo<Way>& way) {
                             return std::string(way.param.name);
                         });

TEST_P(StopEachWay, WhileWaitingForAClient) {
    const std::string name = tooltest::UniqueName("stopidle");
    tooltest::Server server(name);
    ASSERT_TRUE(server.Ready());
    if (!GetParam().ask(server.Child().Pid())) {
        GTEST_SKIP() << kNoConsole;
    }
    EXPECT_NE(server.WaitFor("stopped after 0 clients, 0 messages"), "");
    EXPECT_EQ(server.Wait(), 0);
}

TEST_P(StopEachWay, WhileReadingFromAConnectedClient) {
    ServedClient served("stopread");
    ASSERT_TRUE(served.Connect());
    // After this echo the server is surely in its next Read, or on its way
    // there.
    SendByte(*served.client, 'x');
    {
        Message echo(*served.client);
        ASSERT_EQ(echo.Size(), 1u);
    }
    if (!GetParam().ask(served.server.Child().Pid())) {
        GTEST_SKIP() << kNoConsole;
    }
    served.ExpectStoppedAfterOneMessage();
    // The server disconnected us before it closed: not a broken pipe.
    try {
        Message after(*served.client);
        ADD_FAILURE() << "read from a server that has gone";
    } catch (const CNamedPipeIOException& error) {
        EXPECT_EQ(error.GetErrorCode(), 233u) << error.what();
    }
}

// The echo's Write waits until the client has read it, and this client never
// does.
TEST_F(Stop, WhileAnEchoWaitsForTheClientToReadIt) {
    ServedClient served("stopflush");
    ASSERT_TRUE(served.Connect());
    SendByte(*served.client, 'x');
    ASSERT_NE(served.server.WaitFor("client 1 #1: "), "");
    if (!tooltest::Interrupt(served.server.Child().Pid())) {
        GTEST_SKIP() << kNoConsole;
    }
    served.ExpectStoppedAfterOneMessage();
}

// A client that sends as fast as it can keeps the server mostly between its
// calls (printing each message), where the system forgets a cancel: the stop
// must still arrive. Several rounds, since each lands somewhere else.
TEST_F(Stop, AmidAStreamOfMessagesIsNeverLost) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ServedClient served("stopstream", {"--reply", "none"});
        ASSERT_TRUE(served.Connect());
        tooltest::Server& server = served.server;
        // Until the server goes: then Write fails.
        std::thread sender([&served] {
            try {
                for (;;) {
                    SendByte(*served.client, 'x');
                }
            } catch (const CNamedPipeIOException&) {
            }
        });
        const bool streaming = server.WaitFor("client 1 #200: ") != "";
        const bool asked = streaming && tooltest::Interrupt(server.Child().Pid());
        const bool stopped = asked && server.WaitFor("stopped after 1 client, ") != "";
        if (!stopped) {
            server.Child().Kill(); // which ends the sender too
        }
        sender.join();
        ASSERT_TRUE(streaming);
        if (!asked) {
            GTEST_SKIP() << kNoConsole;
        }
        EXPECT_TRUE(stopped) << "the stop was lost";
        EXPECT_EQ(server.Wait(), 0);
    }
}

} // namespace
