// The tool as a shell user meets it: usage errors in one line of our own,
// names as users copy them, who gets in with each --access, a second
// server under a name in use, and figures that are not left out.
#include "ToolRunner.h"

#include "Endpoint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace {

using tooltest::RunTool;
using tooltest::Server;
using tooltest::ToolRun;
using tooltest::UniqueName;

std::string Shown(const std::vector<std::string>& args) {
    std::string shown = "quillrun";
    for (const std::string& arg : args) {
        shown += " '" + arg + "'";
    }
    return shown;
}

// Without the \r that Windows ends the lines of standard error with.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// Each refusal is one line that names the option (or argument) and what it
// takes, never the parser's own text.
TEST(ShellUse, EachUsageErrorIsOneLineOfOurOwn) {
    // A name of 124 characters past U+FFFF: 133 characters of UTF-32 on
    // Linux, but 257 units of UTF-16, which is what the system counts.
    std::string wideName;
    for (int i = 0; i < 124; ++i) {
        wideName += "\xF0\x9F\x98\x80";
    }
    const struct {
        std::vector<std::string> args;
        std::string line; // standard error's first line, whole
    } cases[] = {
        {{}, "a command is required: serve, send, ping or demo"},
        {{"serve"},
         "NAME is missing: quillrun serve NAME, where NAME is the pipe's name (\\\\.\\pipe\\NAME "
         "is taken as NAME)"},
        {{"serve", "x", "y"}, "one argument too many: 'y'"},
        {{"send", "x", "hi", "--bogus"}, "unknown option '--bogus'"},
        {{"serve", "x", "--clients", "0"}, "--clients: '0' is out of range: at least 1"},
        {{"serve", "x", "--clients", "many"}, "--clients: 'many' is not a whole number"},
        {{"ping", "x", "--count", "0"}, "--count: '0' is out of range: 1 to 100000000"},
        {{"ping", "x", "--count", "1K"}, "--count: '1K' is not a whole number"},
        {{"serve", "x", "--limit"}, "--limit takes BYTES, and none was given"},
        {{"send", "x", "--file", "a", "--file", "b"}, "--file is given 2 times: it takes one PATH"},
        {{"serve", "x", "--reply", "maybe"}, "--reply: 'maybe' is not one of echo, none"},
        {{"serve", "x", "--access", "open"}, "--access: 'open' is not one of default, library"},
        {{"serve", "x", "--restricted", "--access", "default"},
         "--restricted and --access default do not go together: --restricted is --access library"},
        {{"send", "x", "hi", "--stdin"},
         "--stdin and MESSAGE do not go together: the messages come from the arguments or from "
         "standard input"},
        {{"send", "x", "hi", "--no-reply", "--output", "-"},
         "--output and --no-reply do not go together: with no replies there is nothing to write"},
        {{"send", "x", "--stdin", "--timeout", "1s"},
         "--timeout and --stdin do not go together: typing has no deadline"},
        {{"send", "x", "hi", "--wait", "99999999999999999999s"},
         "--wait: '99999999999999999999s' is too long: at most 1000000000 seconds (about 31 "
         "years)"},
        {{"send", "x", "hi", "--wait", "1.5.s"},
         "--wait: '1.5.s' is not a duration (a number, in seconds or followed by ms, s, m or h: "
         "250ms, 2, 1.5s, 1m, 1h)"},
        {{"send", "\\\\host\\pipe\\x", "hi"},
         "NAME '\\\\host\\pipe\\x' is a path: give the name alone, without the \\\\SERVER\\pipe\\ "
         "before it (and --server SERVER for another machine)"},
        {{"serve", "a\\b"},
         "NAME 'a\\b' contains a backslash: give the name alone, without \\\\.\\pipe\\"},
        {{"send", "x", "hi", "--server", "a\\b"},
         "--server 'a\\b' contains a backslash: give the machine's name"},
        {{"serve", wideName},
         "NAME is too long: the pipe's path \\\\.\\pipe\\" + wideName +
             " has 257 characters (UTF-16 units), and the system takes at most 256"},
        {{"send", wideName, "hi"},
         "NAME is too long: the pipe's path \\\\.\\pipe\\" + wideName +
             " has 257 characters (UTF-16 units), and the system takes at most 256"},
    };
    for (const auto& usage : cases) {
        const ToolRun run = RunTool(usage.args);
        EXPECT_EQ(run.exitCode, 2) << Shown(usage.args) << "\n" << run.errors;
        EXPECT_EQ(FirstLine(run.errors), "quillrun: " + usage.line) << Shown(usage.args);
    }
}

// Durations with a fraction or in milliseconds are taken as typed.
TEST(ShellUse, DurationsTakeAFractionAndMilliseconds) {
    const std::string name = UniqueName("fraction");
    Server server(name, {"--clients", "1", "--summary", "1.5s"});
    ASSERT_TRUE(server.Ready());
    const ToolRun run = RunTool({"send", name, "hi", "--wait", "250ms", "--timeout", "0.5m"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(server.Wait(), 0);
}

// What users copy from our own output, "\\.\pipe\NAME", is taken as NAME.
TEST(ShellUse, TheFullLocalPathIsTakenAsTheName) {
    const std::string name = UniqueName("path");
    const std::string path = tooltest::PipePath(name);
    auto child =
        qrtest::ChildProcess::Start(tooltest::ToolPath(), {"serve", path, "--clients", "1"});
    ASSERT_TRUE(child->WaitForLine("listening on " + path));
    const ToolRun run = RunTool({"send", path, "hi"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.lines, std::vector<std::string>{"sent 2 bytes \"hi\"; reply 2 bytes \"hi\""});
    int exitCode = -1;
    EXPECT_TRUE(child->Wait(exitCode));
    EXPECT_EQ(exitCode, 0);
}

// The choice of access is named for what it is; the old spelling still
// works, and the help says who gets in with each, on both platforms.
TEST(ShellUse, AccessIsNamedForWhatItIsAndTheHelpSaysWhoGetsIn) {
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{}, "the platform's default access"},
        {{"--access", "default"}, "the platform's default access"},
        {{"--access", "library"}, "the library's access list"},
        {{"--restricted"}, "the library's access list"},
        {{"--restricted", "--access", "library"}, "the library's access list"},
    };
    for (const auto& access : cases) {
        const std::string name = UniqueName("access");
        std::vector<std::string> args = access.args;
        args.insert(args.end(), {"--clients", "1"});
        Server server(name, args);
        ASSERT_TRUE(server.Ready()) << Shown(args);
        EXPECT_NE(server.WaitFor(access.said), "") << Shown(args);
        // The server's own account gets in whatever the choice.
        const ToolRun run = RunTool({"send", name, "hi"});
        EXPECT_EQ(run.exitCode, 0) << Shown(args) << "\n" << run.errors;
        EXPECT_EQ(server.Wait(), 0);
    }

    const ToolRun help = RunTool({"serve", "--help"});
    std::string text;
    for (const std::string& line : help.lines) {
        text += line + "\n";
    }
    for (const char* row : {"Who may connect, by --access:",
                            "  Linux    the server's own account     every local "
                            "account but nobody",
                            "  Windows  the server's own account,    every authenticated account",
                            "           administrators, LocalSystem  (not anonymous logons)"}) {
        EXPECT_NE(text.find(row), std::string::npos) << row << "\nmissing from\n" << text;
    }
}

// A second server under a name in use becomes one more instance of it, and
// says so on its first line; each of the two serves one client.
TEST(ShellUse, ASecondServerUnderANameInUseSaysSoFirst) {
    const std::string name = UniqueName("second");
    Server first(name, {"--clients", "1"});
    ASSERT_TRUE(first.Ready());
    auto second =
        qrtest::ChildProcess::Start(tooltest::ToolPath(), {"serve", name, "--clients", "1"});
    std::string line;
    ASSERT_TRUE(second->ReadLine(line));
    EXPECT_EQ(line, "listening on " + tooltest::PipePath(name) +
                        ", as one more instance: another server has this name already, and each "
                        "client reaches one of the two");

    // A client holds one instance while the next takes the other.
    const std::wstring wide = qrtest::Widen(name);
    quillrun::Endpoint holder(ClientPipeNew(wide.c_str(), nullptr));
    holder->Connect();
    const ToolRun run = RunTool({"send", name, "hi"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    holder.Close();
    EXPECT_EQ(first.Wait(), 0);
    int exitCode = -1;
    EXPECT_TRUE(second->Wait(exitCode));
    EXPECT_EQ(exitCode, 0);
}

// --summary gives a client's figures when it leaves, even when it came and
// went within one period; counts take the singular for one.
TEST(ShellUse, TheSummaryCountsAClientThatLeftWithinOnePeriod) {
    const std::string name = UniqueName("summary");
    Server server(name, {"--clients", "1", "--quiet", "--summary", "1h"});
    ASSERT_TRUE(server.Ready());
    const ToolRun run = RunTool({"send", name, "a"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_NE(server.WaitFor(" 1 message, 1 byte in "), "");
    EXPECT_EQ(server.Wait(), 0);
}

TEST(ShellUse, OneRoundTripIsSingular) {
    const std::string name = UniqueName("one");
    Server server(name, {"--clients", "1"});
    ASSERT_TRUE(server.Ready());
    const ToolRun run = RunTool({"ping", name, "--count", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.front(), "1 round trip of 64 bytes with " + tooltest::PipePath(name));
    EXPECT_EQ(server.Wait(), 0);
}

// --wait D gives up by D, with 231, not after the library's own 5 s wait:
// the message is the tool's, which only its own wait gives.
TEST(ShellUse, WaitGivesUpByItsOwnDeadline) {
    const std::string name = UniqueName("deadline");
    Server server(name, {"--clients", "1"});
    ASSERT_TRUE(server.Ready());
    const std::wstring wide = qrtest::Widen(name);
    quillrun::Endpoint holder(ClientPipeNew(wide.c_str(), nullptr));
    holder->Connect();

    const ToolRun run = RunTool({"send", name, "hi", "--wait", "200ms"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find("quillrun: Pipe " + tooltest::PipePath(name) +
                              " is still busy after waiting (code 231)"),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("give --wait DURATION"), std::string::npos) << run.errors;
    holder.Close();
    EXPECT_EQ(server.Wait(), 0);
}

// Every byte value goes out and comes back through each --format: the
// input framed in it, the echoes written in it, byte for byte.
TEST(ShellUse, EachFormatCarriesEveryByteValue) {
    std::string every;
    for (int c = 0; c < 256; ++c) {
        every += static_cast<char>(c);
    }
    // The JSON string as the tool writes it: ASCII, escaped where it must
    // be and for every byte outside 0x20 to 0x7e.
    std::string json = "\"";
    std::string escapedInput = "\"";
    for (int c = 0; c < 256; ++c) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
        escapedInput += escape;
        if (c == '"' || c == '\\') {
            json += std::string("\\") + static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            json += static_cast<char>(c);
        } else {
            json += escape;
        }
    }
    json += "\"\n";
    escapedInput += "\"\n";
    const std::string length = std::string("\x00\x01\x00\x00", 4) + every;
    const struct {
        const char* format;
        std::string input;
        std::string output;
    } cases[] = {
        {"raw", every, every},
        // Split at the newline: 0 to 9 and 11 to 255, each written back
        // with its newline.
        {"lines", every + "\n", every + "\n"},
        // An empty message before the zero byte, then 1 to 255.
        {"nul", every + std::string(1, '\0'), every + std::string(1, '\0')},
        {"length", length, length},
        {"json", escapedInput, json},
        {"json", json, json},
    };
    const std::string name = UniqueName("formats");
    Server server(name, {"--clients", std::to_string(std::size(cases)), "--quiet"});
    ASSERT_TRUE(server.Ready());
    for (const auto& format : cases) {
        const std::string file = qrtest::SelfPath() + ".format-" + format.format;
        const ToolRun run = RunTool(
            {"send", name, "--stdin", "--format", format.format, "--output", file, "--check-echo"},
            format.input);
        EXPECT_EQ(run.exitCode, 0) << format.format << "\n" << run.errors;
        std::ifstream written(file, std::ios::binary);
        const std::string output((std::istreambuf_iterator<char>(written)),
                                 std::istreambuf_iterator<char>());
        EXPECT_EQ(output, format.output) << format.format;
        written.close();
        std::remove(file.c_str());
    }
    EXPECT_EQ(server.Wait(), 0);
}

// Input that a format cannot read is refused with the format's name.
TEST(ShellUse, InputAFormatCannotReadIsAUsageError) {
    const std::string name = UniqueName("badformat");
    Server server(name);
    ASSERT_TRUE(server.Ready());
    const struct {
        const char* format;
        std::string input;
        std::string message;
    } cases[] = {
        {"length", std::string("\x05\x00", 2),
         "--format length: the input ends within a message's length"},
        {"length",
         std::string("\x05\x00\x00\x00"
                     "abc",
                     7),
         "--format length: the input ends within a message of 5 bytes"},
        {"json", "abc\n", "--format json: a line is not a JSON string"},
        {"json", "\"\\u0100\"\n", "--format json: a character past \\u00ff is no byte"},
    };
    for (const auto& bad : cases) {
        const ToolRun run = RunTool({"send", name, "--stdin", "--format", bad.format}, bad.input);
        EXPECT_EQ(run.exitCode, 2) << bad.format << "\n" << run.errors;
        EXPECT_NE(run.errors.find("quillrun: " + bad.message), std::string::npos) << run.errors;
    }
}

TEST(ShellUse, CountSendsTheMessagesThatManyTimes) {
    const std::string name = UniqueName("count");
    Server server(name, {"--clients", "1"});
    ASSERT_TRUE(server.Ready());
    const ToolRun run = RunTool({"send", name, "a", "bc", "--count", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    const std::string a = "sent 1 byte \"a\"; reply 1 byte \"a\"";
    const std::string bc = "sent 2 bytes \"bc\"; reply 2 bytes \"bc\"";
    EXPECT_EQ(run.lines, (std::vector<std::string>{a, bc, a, bc}));
    EXPECT_EQ(server.Wait(), 0);
}

// recv prints what a server sends, unasked, until the server closes; with
// --output the bytes go out in their --format and the lines to standard
// error.
TEST(ShellUse, RecvPrintsEachMessageUntilTheServerCloses) {
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> lines; // standard output
    } cases[] = {
        {{},
         {"received 5 bytes \"hello\"", "received 0 bytes (empty)", "received 3 bytes 00 ff 0a",
          "the server closed the connection after 3 messages"}},
        {{"--output", "-", "--format", "json"}, {"\"hello\"", "\"\"", "\"\\u0000\\u00ff\\u000a\""}},
    };
    for (const auto& recv : cases) {
        const std::string name = UniqueName("recv");
        const std::wstring wide = qrtest::Widen(name);
        quillrun::Endpoint server(ServerPipeNew(wide.c_str(), 4096, 4096, 4096, true));
        std::thread sending([&server] {
            try {
                server->Connect();
                quillrun::WriteBytes(*server, "hello", 5);
                quillrun::WriteBytes(*server, nullptr, 0);
                quillrun::WriteBytes(*server, "\x00\xff\n", 3);
                // Each write returns once the client has read it.
                server->Disconnect();
            } catch (const CNamedPipeIOException&) {
                // The test fails on the client's side.
            }
        });
        std::vector<std::string> args = {"recv", name};
        args.insert(args.end(), recv.options.begin(), recv.options.end());
        const ToolRun run = RunTool(args);
        sending.join();
        EXPECT_EQ(run.exitCode, 0) << Shown(args) << "\n" << run.errors;
        EXPECT_EQ(run.lines, recv.lines) << Shown(args);
    }
}

// --json: one object per message, with its time, size and preview, for
// send and for recv.
TEST(ShellUse, JsonGivesAnObjectPerMessage) {
    const std::string name = UniqueName("json");
    Server server(name, {"--clients", "1"});
    ASSERT_TRUE(server.Ready());
    const ToolRun run = RunTool({"send", name, "hello", "", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    const std::string expected[] = {
        ", \"message\": 1, \"sent\": {\"size\": 5, \"preview\": \"5 bytes \\\"hello\\\"\"}, "
        "\"reply\": {\"size\": 5, \"preview\": \"5 bytes \\\"hello\\\"\"}}",
        ", \"message\": 2, \"sent\": {\"size\": 0, \"preview\": \"0 bytes (empty)\"}, "
        "\"reply\": {\"size\": 0, \"preview\": \"0 bytes (empty)\"}}",
    };
    ASSERT_EQ(run.lines.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& line = run.lines[i];
        // {"time": "14:03:27.051", then the rest.
        EXPECT_EQ(line.rfind("{\"time\": \"", 0), 0u) << line;
        EXPECT_EQ(line.size(), 10 + 12 + 1 + expected[i].size()) << line;
        EXPECT_EQ(line.substr(line.size() - expected[i].size()), expected[i]) << line;
    }
    EXPECT_EQ(server.Wait(), 0);
}

TEST(ShellUse, ServeJsonGivesAnObjectPerMessage) {
    const std::string name = UniqueName("servejson");
    Server server(name, {"--clients", "1", "--json", "--limit", "2"});
    ASSERT_TRUE(server.Ready());
    const ToolRun run = RunTool({"send", name, "hi", "bye"});
    EXPECT_EQ(run.exitCode, 1) << run.errors; // one was dropped
    const std::string received = server.WaitFor("\"message\": 1");
    EXPECT_EQ(received.rfind("{\"time\": \"", 0), 0u) << received;
    EXPECT_NE(received.find(", \"message\": 1, \"client\": 1, \"received\": {\"size\": 2, "
                            "\"preview\": \"2 bytes \\\"hi\\\"\"}}"),
              std::string::npos)
        << received;
    EXPECT_NE(server.WaitFor(", \"message\": 2, \"client\": 1, \"dropped\": true, \"limit\": 2}"),
              "");
    EXPECT_EQ(server.Wait(), 0);
}

} // namespace
