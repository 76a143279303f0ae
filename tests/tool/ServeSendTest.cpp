// serve and send, each in its own process, talking over a real pipe.
#include "ToolRunner.h"

#include "win32_api.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using tooltest::RunTool;
using tooltest::Server;
using tooltest::ToolRun;
using tooltest::UniqueName;
using Lines = std::vector<std::string>;

TEST(ServeSend, EchoesEveryMessageAndServesOneClientAfterAnother) {
    const std::string name = UniqueName("echo");
    Server server(name, {"--clients", "2"});
    ASSERT_TRUE(server.Ready());

    const ToolRun first = RunTool({"send", name, "hello", "", "two words"});
    EXPECT_EQ(first.exitCode, 0) << first.errors;
    EXPECT_EQ(first.lines, (Lines{"sent 5 bytes \"hello\"; reply 5 bytes \"hello\"",
                                  "sent 0 bytes (empty); reply 0 bytes (empty)",
                                  "sent 9 bytes \"two words\"; reply 9 bytes \"two words\""}));
    EXPECT_NE(server.WaitFor("client 1 #1: 5 bytes \"hello\""), "");
    EXPECT_NE(server.WaitFor("client 1 #2: 0 bytes (empty)"), "");
    EXPECT_NE(server.WaitFor("client 1 gone after 3 messages"), "");

    const ToolRun second = RunTool({"send", name, "again"});
    EXPECT_EQ(second.exitCode, 0) << second.errors;
    EXPECT_NE(server.WaitFor("client 2 #1: 5 bytes \"again\""), "");
    EXPECT_NE(server.WaitFor("stopped after 2 clients, 4 messages"), "");
    EXPECT_EQ(server.Wait(), 0);
}

TEST(ServeSend, SendsAFileWholeAndStandardInputLineByLine) {
    const std::string name = UniqueName("sources");
    Server server(name, {"--clients", "2"});
    ASSERT_TRUE(server.Ready());

    const std::string path = qrtest::SelfPath() + "." + name + ".bin";
    {
        std::ofstream file(path, std::ios::binary);
        for (int i = 0; i < 300; ++i) {
            file.put(static_cast<char>(i));
        }
    }
    const ToolRun fromFile = RunTool({"send", name, "--file", path});
    std::remove(path.c_str());
    EXPECT_EQ(fromFile.exitCode, 0) << fromFile.errors;
    const std::string hex = "300 bytes 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ...";
    EXPECT_EQ(fromFile.lines, (Lines{"sent " + hex + "; reply " + hex}));

    const ToolRun fromStdin = RunTool({"send", name, "--stdin"}, "first line\nsecond\r\n");
    EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.errors;
    EXPECT_EQ(fromStdin.lines, (Lines{"sent 10 bytes \"first line\"; reply 10 bytes \"first line\"",
                                      "sent 6 bytes \"second\"; reply 6 bytes \"second\""}));
    EXPECT_NE(server.WaitFor("client 1 #1: " + hex), "");
    EXPECT_NE(server.WaitFor("client 2 #2: 6 bytes \"second\""), "");
}

TEST(ServeSend, AMessageOverTheLimitIsDroppedAndTheNextOneArrives) {
    const std::string name = UniqueName("limit");
    Server server(name, {"--limit", "4", "--clients", "1"});
    ASSERT_TRUE(server.Ready());

    const ToolRun run = RunTool({"send", name, "abcd", "abcde", "xyz"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.lines,
              (Lines{"sent 4 bytes \"abcd\"; reply 4 bytes \"abcd\"",
                     "sent 5 bytes \"abcde\"; reply (empty): the server dropped the message, as "
                     "over its limit",
                     "sent 3 bytes \"xyz\"; reply 3 bytes \"xyz\""}));
    EXPECT_NE(server.WaitFor("client 1 #2: dropped, over the limit of 4 bytes"), "");
    EXPECT_NE(server.WaitFor("client 1 #3: 3 bytes \"xyz\""), "");
    EXPECT_EQ(server.Wait(), 0);
}

TEST(ServeSend, ServerWithoutRepliesAndClientThatExpectsNone) {
    const std::string name = UniqueName("quiet");
    Server server(name, {"--reply", "none", "--clients", "1"});
    ASSERT_TRUE(server.Ready());
    EXPECT_NE(server.WaitFor("no replies"), "");

    const ToolRun run = RunTool({"send", name, "--no-reply", "a", "bc"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.lines, (Lines{"sent 1 byte \"a\"", "sent 2 bytes \"bc\""}));
    EXPECT_NE(server.WaitFor("client 1 #2: 2 bytes \"bc\""), "");
    EXPECT_EQ(server.Wait(), 0);
}

// The library's own access list still lets the user who made the pipe in,
// and a name outside ASCII survives the way from the command line to the
// pipe and back to the output.
TEST(ServeSend, RestrictedAccessAndANameOutsideAscii) {
    const std::string name = UniqueName("r\xC3\xA9sum\xC3\xA9-\xE5\x90\x8D");
    Server server(name, {"--restricted", "--clients", "1"});
    ASSERT_TRUE(server.Ready());
    EXPECT_NE(server.WaitFor("restricted access"), "");

    const ToolRun run = RunTool({"send", name, "caf\xC3\xA9"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.lines, (Lines{"sent 5 bytes \"caf\xC3\xA9\"; reply 5 bytes \"caf\xC3\xA9\""}));
    EXPECT_EQ(server.Wait(), 0);
}

// A peer that writes its own frames can announce a length that cannot be
// allocated; that costs it its connection, and the next client is served.
TEST(ServeSend, AnImpossibleLengthEndsOnlyThatConnection) {
    const std::string name = UniqueName("forged");
    Server server(name, {"--clients", "2"});
    ASSERT_TRUE(server.Ready());

    const std::wstring path = qrtest::Widen(tooltest::PipePath(name));
    const HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const unsigned char minusOne[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(pipe, minusOne, sizeof minusOne, &written, nullptr));
    EXPECT_NE(server.WaitFor("client 1: announced a message too large to hold in memory"), "");
    EXPECT_NE(server.WaitFor("client 1 gone after 0 messages"), "");
    CloseHandle(pipe);

    const ToolRun run = RunTool({"send", name, "next"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_NE(server.WaitFor("client 2 #1: 4 bytes \"next\""), "");
    EXPECT_EQ(server.Wait(), 0);
}

TEST(ServeSend, ClientsThatLeaveAtOnceCostOnlyThemselves) {
    const std::string name = UniqueName("hit-and-run");
    Server server(name);
    ASSERT_TRUE(server.Ready());
    const std::wstring path = qrtest::Widen(tooltest::PipePath(name));
    // Each opens the pipe the moment it listens and closes it again, before
    // or while the server connects: whichever the server sees, it serves on.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(WaitNamedPipeW(path.c_str(), 10000)) << GetLastError();
        const HANDLE client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE) {
            CloseHandle(client);
        }
    }
    const ToolRun send = RunTool({"send", name, "still there"});
    EXPECT_EQ(send.exitCode, 0) << send.errors;
    EXPECT_NE(server.WaitFor("\"still there\""), "");
}

} // namespace
