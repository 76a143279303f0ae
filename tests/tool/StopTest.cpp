// Ctrl-C ends a server cleanly whether it waits for a client or is blocked
// reading from one.
#include "ToolPlatform.h"
#include "ToolRunner.h"

#include "Endpoint.h"

#include <gtest/gtest.h>

namespace {

using quillrun::Endpoint;
using quillrun::Received;

TEST(Stop, InterruptWhileWaitingForAClientEndsTheOrdinaryWay) {
    const std::string name = tooltest::UniqueName("stopidle");
    tooltest::Server server(name);
    ASSERT_TRUE(server.Ready());
    if (!tooltest::Interrupt(server.Child().Pid())) {
        GTEST_SKIP() << "no way to send Ctrl-C to a child here";
    }
    EXPECT_NE(server.WaitFor("stopped after 0 clients, 0 messages"), "");
    EXPECT_EQ(server.Wait(), 0);
}

TEST(Stop, InterruptWhileAClientIsConnectedEndsTheProcessAndBreaksThePipe) {
    const std::string name = tooltest::UniqueName("stopbusy");
    tooltest::Server server(name);
    ASSERT_TRUE(server.Ready());
    const std::wstring wide = qrtest::Widen(name);
    Endpoint client(ClientPipeNew(wide.c_str(), nullptr));
    client->Connect();
    // After this echo the server is surely in its next Read.
    const unsigned char byte = 'x';
    client->Write(&byte, 1);
    {
        Received echo(*client);
        ASSERT_EQ(echo.Size(), 1u);
    }
    if (!tooltest::Interrupt(server.Child().Pid())) {
        GTEST_SKIP() << "no way to send Ctrl-C to a child here";
    }
    EXPECT_NE(server.WaitFor("stopped after 1 client, 1 message (interrupted while a client was "
                             "connected)"),
              "");
    EXPECT_EQ(server.Wait(), 0);
    try {
        Received after(*client);
        ADD_FAILURE() << "read from a server that has gone";
    } catch (const CNamedPipeIOException& error) {
        EXPECT_EQ(error.GetErrorCode(), 109u) << error.what();
    }
}

} // namespace
