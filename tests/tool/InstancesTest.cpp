// serve --instances: several clients served at once, each by an instance
// with a thread of its own; the clients counted over all, and Ctrl-C and
// --timeout stopping every instance wherever it is.
#include "ToolPlatform.h"
#include "ToolRunner.h"

#include "Endpoint.h"

#include <gtest/gtest.h>

#include <QuillrunOwned.h>

#include <set>
#include <string>
#include <vector>

namespace {

using quillrun::Endpoint;
using quillrun::Message;
using tooltest::Server;

class Instances : public ::testing::Test {
protected:
    void SetUp() override { tooltest::ShareAConsoleWithChildren(); }
};

// Clients connected at the same time, each with one message echoed.
std::vector<Endpoint> ConnectEach(const std::string& name, std::size_t count) {
    std::vector<Endpoint> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.emplace_back(ClientPipeNew(qrtest::Widen(name).c_str(), nullptr));
        clients.back()->Connect();
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::string text = "from client " + std::to_string(i);
        quillrun::WriteBytes(*clients[i], text.data(), text.size());
        Message echo(*clients[i]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(echo.Data()), echo.Size()), text);
    }
    return clients;
}

// The instances named by the next `count` lines that say a client connected.
std::set<std::string> InstancesConnected(Server& server, int count) {
    std::set<std::string> instances;
    for (int i = 0; i < count; ++i) {
        const std::string line = server.WaitFor(" connected");
        const std::size_t at = line.find("instance ");
        if (at != std::string::npos) {
            instances.insert(line.substr(at, line.find(' ', at + 9) - at));
        }
    }
    return instances;
}

TEST_F(Instances, ServeClientsAtOnceAndCountThemOverAll) {
    const std::string name = tooltest::UniqueName("instances");
    Server server(name, {"--instances", "3", "--clients", "4"});
    ASSERT_TRUE(server.Ready());
    {
        // One instance would leave the second and third busy.
        const std::vector<Endpoint> clients = ConnectEach(name, 3);
        EXPECT_EQ(InstancesConnected(server, 3),
                  (std::set<std::string>{"instance 1", "instance 2", "instance 3"}));
    }
    const tooltest::ToolRun last = tooltest::RunTool({"send", name, "the fourth"});
    EXPECT_EQ(last.exitCode, 0) << last.errors;
    EXPECT_NE(server.WaitFor("client 4 #1: 10 bytes \"the fourth\""), "");
    EXPECT_NE(server.WaitFor("stopped after 4 clients, 4 messages"), "");
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(Instances, CtrlCStopsEveryInstance) {
    const std::string name = tooltest::UniqueName("instancesstop");
    Server server(name, {"--instances", "3"});
    ASSERT_TRUE(server.Ready());
    // Two instances in Read with a client each, the third in Connect.
    const std::vector<Endpoint> clients = ConnectEach(name, 2);
    EXPECT_EQ(InstancesConnected(server, 2).size(), 2u);
    if (!tooltest::Interrupt(server.Child().Pid())) {
        GTEST_SKIP() << "no way to send this stop request to a child here";
    }
    EXPECT_NE(server.WaitFor("disconnected after 1 message, to stop"), "");
    EXPECT_NE(server.WaitFor("disconnected after 1 message, to stop"), "");
    EXPECT_NE(server.WaitFor("stopped after 2 clients, 2 messages"), "");
    EXPECT_EQ(server.Wait(), 0);
}

// Every instance waits in Connect; the deadline must reach them all, or the
// server would wait for the threads it did not stop.
TEST_F(Instances, TimeoutStopsEveryInstance) {
    const std::string name = tooltest::UniqueName("instancestimeout");
    Server server(name, {"--instances", "4", "--timeout", "300ms"});
    ASSERT_TRUE(server.Ready());
    EXPECT_NE(server.WaitFor("stopped after 0 clients, 0 messages"), "");
    EXPECT_EQ(server.Wait(), 1);
}

} // namespace
