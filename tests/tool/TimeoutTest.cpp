// --timeout: send and ping give up on a server that does not answer, serve
// stops serving; each on time, whether its calls wait or not.
#include "ToolRunner.h"

#include "Endpoint.h"
#include "win32_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using tooltest::RunTool;
using tooltest::Server;
using tooltest::ToolRun;
using tooltest::UniqueName;

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

// A server that answers nothing leaves each command blocked in its Read of
// the reply.
TEST(Timeout, EndsACommandBlockedOnASilentServer) {
    const std::vector<std::vector<std::string>> commands = {
        {"send", "hello", "--timeout", "300ms"},
        {"ping", "--count", "3", "--timeout", "1s"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        const std::string name = UniqueName("timeout");
        Server server(name, {"--reply", "none", "--clients", "1"});
        ASSERT_TRUE(server.Ready());
        std::vector<std::string> args = command;
        args.insert(args.begin() + 1, name);

        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(FirstLine(run.errors), "quillrun: timed out after " + command.back());
        EXPECT_TRUE(run.lines.empty()) << run.lines[0];
        // The server saw the client arrive, send and go.
        EXPECT_NE(server.WaitFor("client 1 #1: "), "");
        EXPECT_NE(server.WaitFor("client 1 gone after 1 message"), "");
        EXPECT_EQ(server.Wait(), 0);
    }
}

// The server's one instance is taken by a client of ours: without the
// timeout, Connect would wait its 5 seconds for the pipe and fail with 231,
// and with --wait try again for minutes.
TEST(Timeout, EndsTheWaitForABusyPipe) {
    const std::string name = UniqueName("timeoutbusy");
    Server server(name);
    ASSERT_TRUE(server.Ready());
    const std::wstring wide = qrtest::Widen(name);
    quillrun::Endpoint holder(ClientPipeNew(wide.c_str(), nullptr));
    holder->Connect();

    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{}, {"--wait", "10m"}}) {
        std::vector<std::string> args{"send", name, "hello", "--timeout", "300ms"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 1) << extra.size();
        EXPECT_EQ(FirstLine(run.errors), "quillrun: timed out after 300ms") << extra.size();
    }
}

// Keeps the server's input full, in messages written without waiting for
// the server to read them, so that most of its Reads find their message there
// and need no wait: the loop's own look at the deadline between messages ends
// those. Every message is the 4-byte length 4, so that each is the length
// of a frame or the body of the one before.
void Flood(IProcessConnection& client) {
    const HANDLE pipe = client.GetHandle();
    const auto bound = std::chrono::steady_clock::now() + qrtest::Bound();
    const int length = 4;
    DWORD written = 0;
    // The writes fail once the server has gone.
    while (std::chrono::steady_clock::now() < bound &&
           ::WriteFile(pipe, &length, sizeof length, &written, nullptr)) {
    }
}

// Serve stops at the deadline as Ctrl-C stops it, with its last line, and
// fails: waiting for a client, waiting for a silent one's message (also the
// last client asked for, cut short), and reading messages that are always
// there.
TEST(Timeout, StopsAServerWhetherItsCallsWaitOrNot) {
    enum class Client { None, Silent, Flooding };
    const struct {
        Client client;
        const char* clients;
        const char* lastLine;
    } cases[] = {
        {Client::None, "0", "stopped after 0 clients, 0 messages"},
        {Client::Silent, "0", "stopped after 1 client, 0 messages"},
        {Client::Silent, "1", "stopped after 1 client, 0 messages"},
        {Client::Flooding, "0", "stopped after 1 client, "},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(each.client)) + " --clients " + each.clients);
        const std::string name = UniqueName("timeoutserve");
        std::vector<std::string> args = {"--quiet", "--reply",   "none", "--in-buffer",
                                         "1M",      "--timeout", "500ms"};
        if (std::string(each.clients) != "0") {
            args.insert(args.end(), {"--clients", each.clients});
        }
        Server server(name, args);
        ASSERT_TRUE(server.Ready());
        const std::wstring wide = qrtest::Widen(name);
        quillrun::Endpoint client(ClientPipeNew(wide.c_str(), nullptr));
        std::thread flood;
        if (each.client != Client::None) {
            client->Connect();
            EXPECT_NE(server.WaitFor("client 1 connected"), "");
        }
        if (each.client == Client::Flooding) {
            flood = std::thread([&] { Flood(*client); });
        }
        if (each.client != Client::None) {
            EXPECT_NE(server.WaitFor("client 1 disconnected after "), "");
        }
        EXPECT_NE(server.WaitFor(each.lastLine), "");
        EXPECT_EQ(server.Wait(), 1);
        if (flood.joinable()) {
            flood.join();
        }
    }
}

TEST(Timeout, ARunThatEndsInTimeIsNotDisturbed) {
    const std::string name = UniqueName("intime");
    Server server(name, {"--clients", "2", "--timeout", "1m"});
    ASSERT_TRUE(server.Ready());

    const ToolRun send = RunTool({"send", name, "one", "two", "--timeout", "1m"});
    EXPECT_EQ(send.exitCode, 0) << send.errors;
    EXPECT_EQ(send.lines.size(), 2u);
    const ToolRun ping = RunTool({"ping", name, "--count", "20", "--timeout", "1m"});
    EXPECT_EQ(ping.exitCode, 0) << ping.errors;
    EXPECT_EQ(ping.lines.size(), 4u);
    EXPECT_EQ(server.Wait(), 0);
}

} // namespace
