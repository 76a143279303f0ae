// What send and ping take of a server's replies: none longer than --limit,
// and a negative length reported as the server's fault, not as memory.
#include "ToolRunner.h"

#include "win32_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

namespace {

using tooltest::RunTool;
using tooltest::Server;
using tooltest::ToolRun;
using tooltest::UniqueName;
using Lines = std::vector<std::string>;

TEST(ReplyLimit, SendDropsALongerReplyAndSaysSo) {
    const std::string name = UniqueName("replylimit");
    Server server(name, {"--clients", "1"});
    ASSERT_TRUE(server.Ready());
    // The server echoes, so each reply is as long as its message: 5 bytes pass the limit of 10,
    // and 15 do not. The limit is given to send and not to the server, which therefore takes both
    // messages.
    const ToolRun run = RunTool({"send", name, "--limit", "10", "short", "longer than ten"});
    EXPECT_NE(run.exitCode, 0);
    // The dropped reply still gets its line, so the output has one line per message sent.
    EXPECT_EQ(run.lines, (Lines{"sent 5 bytes \"short\"; reply 5 bytes \"short\"",
                                "sent 15 bytes \"longer than ten\"; reply dropped: longer than "
                                "--limit"}));
    EXPECT_NE(run.errors.find("1 of 2 replies were longer than --limit 10 bytes, and dropped"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(server.Wait(), 0);
}

TEST(ReplyLimit, PingFailsOnALongerReply) {
    const std::string name = UniqueName("pinglimit");
    Server server(name, {"--clients", "1"});
    ASSERT_TRUE(server.Ready());
    // The echo of 64 bytes is one over the limit, the smallest excess there is.
    const ToolRun run = RunTool({"ping", name, "--count", "2", "--size", "64", "--limit", "63"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.errors.find("a reply was longer than --limit, and dropped"), std::string::npos)
        << run.errors;
}

// A server that answers whatever it is sent with a negative length.
TEST(ReplyLimit, SendReportsANegativeLengthAsTheServers) {
    const std::string name = UniqueName("negreply");
    const std::wstring path = qrtest::Widen(tooltest::PipePath(name));
    // Created before the tool starts, so the pipe exists when send looks for it, even if the
    // thread has not reached ConnectNamedPipe yet.
    const HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                         4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::thread hostile([pipe] {
        // ERROR_PIPE_CONNECTED means that the client opened the pipe before this call. The
        // connection is good then, so only other errors end the thread.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            return;
        }
        unsigned char message[64];
        DWORD count = 0;
        ReadFile(pipe, message, sizeof message, &count, nullptr); // the length
        ReadFile(pipe, message, sizeof message, &count, nullptr); // the body
        const std::int32_t negative = -1;
        // Only the four bytes of the length are written, with no body after them: send has to
        // refuse the frame on its length alone.
        WriteFile(pipe, &negative, sizeof negative, &count, nullptr);
        ReadFile(pipe, message, sizeof message, &count, nullptr); // until the tool leaves
    });
    const ToolRun run = RunTool({"send", name, "hello"});
    // The tool has exited by now, which ends the thread's last read. The handle is closed only
    // after the join because the thread still uses it until then.
    hostile.join();
    CloseHandle(pipe);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.errors.find("the server sent a frame with a negative length"), std::string::npos)
        << run.errors;
}

} // namespace
