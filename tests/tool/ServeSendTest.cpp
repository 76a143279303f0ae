// serve and send, each in its own process, talking over a real pipe.
#include "ToolRunner.h"

#include "win32_api.h"

#include <gtest/gtest.h>

#include <QuillrunOwned.h>

#include <fstream>
#include <iterator>
#include <thread>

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

    // The empty argument is a message too: it is sent, answered and numbered, which is why the
    // server counts three.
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
    // The messages are added up over both clients, 3 + 1, while the numbers after # start again at
    // 1 for each client.
    EXPECT_NE(server.WaitFor("stopped after 2 clients, 4 messages"), "");
    EXPECT_EQ(server.Wait(), 0);
}

TEST(ServeSend, SendsAFileWholeAndStandardInputLineByLine) {
    const std::string name = UniqueName("sources");
    Server server(name, {"--clients", "2"});
    ASSERT_TRUE(server.Ready());

    // Next to the test program and with the unique pipe name in it, so that tests running side by
    // side do not share a file.
    const std::string path = qrtest::SelfPath() + "." + name + ".bin";
    {
        // The inner scope closes the stream, and so flushes it, before the tool opens the file.
        std::ofstream file(path, std::ios::binary);
        // The values wrap after 255, so the 300 bytes include zeros, carriage returns and line
        // feeds. They must arrive as one message, not cut at the line ends.
        for (int i = 0; i < 300; ++i) {
            file.put(static_cast<char>(i));
        }
    }
    const ToolRun fromFile = RunTool({"send", name, "--file", path});
    std::remove(path.c_str());
    EXPECT_EQ(fromFile.exitCode, 0) << fromFile.errors;
    // The size is the full 300 bytes; the preview stops after the first 16.
    const std::string hex = "300 bytes 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ...";
    EXPECT_EQ(fromFile.lines, (Lines{"sent " + hex + "; reply " + hex}));

    // The line ends are not part of the messages: \n and \r\n are both removed, leaving 10 and 6
    // bytes, and the final one does not start an empty third message.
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

    // The first message is exactly at the limit and must pass, the second is one byte over, and
    // the third shows that the connection is still in step after the drop.
    const ToolRun run = RunTool({"send", name, "abcd", "abcde", "xyz"});
    // Every message is sent and every reply shown, but a script must learn
    // that one never arrived.
    EXPECT_EQ(run.exitCode, 1) << run.errors;
    EXPECT_NE(run.errors.find("quillrun: the server dropped 1 of 3 messages as over its limit"),
              std::string::npos)
        << run.errors;
    // An empty reply to a message that was not empty is reported as a drop. An empty message gets
    // an empty reply as its proper echo, and send words that differently.
    EXPECT_EQ(run.lines,
              (Lines{"sent 4 bytes \"abcd\"; reply 4 bytes \"abcd\"",
                     "sent 5 bytes \"abcde\"; reply (empty): the server dropped the message, as "
                     "over its limit",
                     "sent 3 bytes \"xyz\"; reply 3 bytes \"xyz\""}));
    // A dropped message keeps its number, so the next one is #3.
    EXPECT_NE(server.WaitFor("client 1 #2: dropped, over the limit of 4 bytes"), "");
    EXPECT_NE(server.WaitFor("client 1 #3: 3 bytes \"xyz\""), "");
    EXPECT_EQ(server.Wait(), 0);
}

// Reads in binary and through istreambuf_iterator, which skips no white space, so the result is
// the file byte for byte. A file that cannot be opened gives an empty string.
std::string FileContent(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The replies' bytes as they are, to a file or to standard output, where the
// lines that describe them then give way to them and go to standard error.
TEST(ServeSend, OutputTakesTheRepliesBytes) {
    const std::string name = UniqueName("output");
    Server server(name, {"--clients", "2"});
    ASSERT_TRUE(server.Ready());
    const std::string path = qrtest::SelfPath() + "." + name;
    std::string binary;
    // Every byte value once, so a translated line end or a stop at a zero byte would show in the
    // comparison.
    for (int i = 0; i < 256; ++i) {
        binary += static_cast<char>(i);
    }
    {
        std::ofstream file(path + ".in", std::ios::binary);
        file << binary;
    }
    const ToolRun toFile =
        RunTool({"send", name, "--file", path + ".in", "--output", path + ".out"});
    EXPECT_EQ(toFile.exitCode, 0) << toFile.errors;
    // With the replies going to a file, the line that describes them stays on standard output.
    EXPECT_EQ(toFile.lines.size(), 1u);
    EXPECT_EQ(FileContent(path + ".out"), binary);
    std::remove((path + ".in").c_str());
    std::remove((path + ".out").c_str());

    const ToolRun toStdout = RunTool({"send", name, "--output", "-", "two", "lines\n"});
    EXPECT_EQ(toStdout.exitCode, 0) << toStdout.errors;
    // The replies follow one another with nothing between them: "two" and "lines\n" make one line,
    // and its line end is the one that was in the second message.
    EXPECT_EQ(toStdout.lines, (Lines{"twolines"}));
    EXPECT_NE(toStdout.errors.find("sent 3 bytes \"two\"; reply 3 bytes \"two\""),
              std::string::npos)
        << toStdout.errors;
    EXPECT_EQ(server.Wait(), 0);
}

// A server of the test's own that answers each message with other bytes.
TEST(ServeSend, CheckEchoFailsOnAReplyThatIsNotTheMessage) {
    const std::string name = UniqueName("not-echo");
    const std::wstring wide = qrtest::Widen(name);
    // Made before the tool is started, so send finds the pipe whether or not the thread is already
    // in Connect.
    quillrun::Endpoint server(ServerPipeNew(wide.c_str(), 4096, 4096, 4096, true));
    std::thread answering([&server] {
        try {
            server->Connect();
            for (;;) {
                // Constructing a Message waits for the next one and throws when the client has
                // left. That exception is the way out of this loop.
                const quillrun::Message message(*server);
                quillrun::WriteBytes(*server, "other", 5);
            }
        } catch (const CNamedPipeIOException&) {
            // 109: the client has gone.
        }
    });
    const ToolRun run = RunTool({"send", name, "hello", "--check-echo"});
    // The thread holds the endpoint by reference, so it must end before the endpoint is destroyed.
    // It does once send has exited and the read fails.
    answering.join();
    EXPECT_EQ(run.exitCode, 1);
    // "other" is as long as "hello", so a check of the lengths alone would let it pass. The reply
    // is still shown before the run fails.
    EXPECT_EQ(run.lines, (Lines{"sent 5 bytes \"hello\"; reply 5 bytes \"other\""}));
    EXPECT_NE(run.errors.find("quillrun: the reply to message 1 is not its echo"),
              std::string::npos)
        << run.errors;
}

TEST(ServeSend, QuietServerWithASummaryOfItsRates) {
    const std::string name = UniqueName("summary");
    // A summary every millisecond, so that 300 round trips are enough to see one without making
    // the test slow.
    Server server(name, {"--quiet", "--summary", "1ms", "--clients", "1"});
    ASSERT_TRUE(server.Ready());
    const ToolRun ping = RunTool({"ping", name, "--count", "300", "--size", "100"});
    EXPECT_EQ(ping.exitCode, 0) << ping.errors;

    Lines lines;
    std::string line;
    // Reads to the end of the server's output before waiting for its exit, so the checks below see
    // every line that is left.
    while (server.Child().ReadLine(line)) {
        lines.push_back(line);
    }
    EXPECT_EQ(server.Wait(), 0);
    bool summary = false;
    for (const std::string& shown : lines) {
        // Lines about single messages look like "client 1 #2: ...", so " #" is enough to recognise
        // one that --quiet should have held back.
        EXPECT_EQ(shown.find(" #"), std::string::npos) << "a line per message: " << shown;
        // Both rates have to stand on the same line to count as a summary.
        summary = summary || (shown.find(" messages/s, ") != std::string::npos &&
                              shown.find(" MB/s") != std::string::npos);
    }
    EXPECT_TRUE(summary) << "no summary line among " << lines.size();
    EXPECT_NE(lines.back().find("stopped after 1 client, 300 messages"), std::string::npos);
}

TEST(ServeSend, ServerWithoutRepliesAndClientThatExpectsNone) {
    const std::string name = UniqueName("quiet");
    Server server(name, {"--reply", "none", "--clients", "1"});
    ASSERT_TRUE(server.Ready());
    EXPECT_NE(server.WaitFor("no replies"), "");

    // The two sides have to agree: --no-reply here matches --reply none on the server, which would
    // leave a client that expects replies waiting for them.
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
    // Holds characters of two and of three bytes in UTF-8, so a conversion that handled only the
    // shorter ones would be noticed.
    const std::string name = UniqueName("r\xC3\xA9sum\xC3\xA9-\xE5\x90\x8D");
    Server server(name, {"--restricted", "--clients", "1"});
    ASSERT_TRUE(server.Ready());
    EXPECT_NE(server.WaitFor("the library's access list"), "");

    const ToolRun run = RunTool({"send", name, "caf\xC3\xA9"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // Sizes count bytes, not characters: the four letters take 5 because the last one needs two.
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
    // Opens the pipe directly, because the frame to be sent is one that send would not produce.
    const HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Reads as -1 in a signed 32-bit length. No body follows, so the server has to decide on these
    // four bytes alone.
    const unsigned char minusOne[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(pipe, minusOne, sizeof minusOne, &written, nullptr));
    EXPECT_NE(server.WaitFor("client 1: announced a message too large to hold in memory"), "");
    // Awaited while the handle is still open: it is the server that ends the connection, not the
    // client that leaves. The refused frame does not count as a message.
    EXPECT_NE(server.WaitFor("client 1 gone after 0 messages"), "");
    CloseHandle(pipe);

    const ToolRun run = RunTool({"send", name, "next"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // The refused connection used up the first of the two clients, so this one is number 2 and the
    // server stops after it.
    EXPECT_NE(server.WaitFor("client 2 #1: 4 bytes \"next\""), "");
    EXPECT_EQ(server.Wait(), 0);
}

TEST(ServeSend, ClientsThatLeaveAtOnceCostOnlyThemselves) {
    const std::string name = UniqueName("hit-and-run");
    // Started without --clients, so that none of the short visits below can use up a count and
    // stop the server before the last send.
    Server server(name);
    ASSERT_TRUE(server.Ready());
    const std::wstring path = qrtest::Widen(tooltest::PipePath(name));
    // Each opens the pipe the moment it listens and closes it again, before
    // or while the server connects: whichever the server sees, it serves on.
    for (int i = 0; i < 20; ++i) {
        // Waits up to 10 seconds for an instance that is free. A timeout here means that the
        // server no longer listens, so the test ends.
        ASSERT_TRUE(WaitNamedPipeW(path.c_str(), 10000)) << GetLastError();
        const HANDLE client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        // The instance can be gone again between the wait and the open. That round is then simply
        // skipped; only the server's survival matters.
        if (client != INVALID_HANDLE_VALUE) {
            CloseHandle(client);
        }
    }
    const ToolRun send = RunTool({"send", name, "still there"});
    EXPECT_EQ(send.exitCode, 0) << send.errors;
    // Looks for the text without a client number, since it varies how many of the twenty visits
    // the server noticed.
    EXPECT_NE(server.WaitFor("\"still there\""), "");
}

} // namespace
