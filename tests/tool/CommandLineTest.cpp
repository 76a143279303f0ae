// How the tool ends: exit statuses, and what it says on standard error.
#include "ToolRunner.h"

#include "Endpoint.h"

#include <gtest/gtest.h>

namespace {

using tooltest::RunTool;
using tooltest::ToolRun;
using tooltest::UniqueName;

// Runs the command-line tool with chosen arguments and compares the exit status and printed text
// that RunTool hands back. Three statuses are told apart: 2 for a command line the tool rejects, 1
// for a pipe that cannot be opened, 0 for success. Rejected command lines come from a table of
// UsageCase rows, which need no server. The pipe tests take a fresh name from UniqueName, and the
// busy ones start a server and let a client of their own occupy it before the tool runs, since the
// order decides who gets the instance.
struct UsageCase {
    std::vector<std::string> args;
    std::string message; // a part of what standard error must say
};

TEST(CommandLine, UsageErrorsExitTwoWithAClearMessage) {
    // Built from this program's own path, so the folder exists and only the file itself is absent.
    const std::string missingFile = qrtest::SelfPath() + ".no-such-file";
    // Cutting the program's path before its last separator, of either kind, leaves a folder that
    // surely exists.
    const std::string folder = qrtest::SelfPath().substr(0, qrtest::SelfPath().find_last_of("/\\"));
    // The longest name that fits "\\.\pipe\" into 256 characters, and
    // one more.
    const std::string longest(256 - 9, 'n');
    // Each message is matched as a substring, so rows such as "--clients" only require the option
    // to be mentioned. For the limit, 2G is 2 * 1024^3 = 2147483648, one more than the largest
    // value accepted. The ping row with a server uses the 247-character name unextended:
    // "\\host\pipe\" takes 12 characters instead of 9, which makes 259.
    const std::vector<UsageCase> cases = {
        {{}, "a command is required"},
        {{"bogus"}, "unknown command 'bogus'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"send", "x", "hi", "--bogus"}, "run 'quillrun send --help' for its options"},
        {{"serve", longest + "n"},
         "has 257 characters (UTF-16 units), and the system takes at most 256"},
        {{"send", longest + "n", "hi"}, "the system takes at most 256"},
        {{"ping", longest, "--server", "host"}, "the system takes at most 256"},
        {{"send", "x", "--file", folder}, "is a folder"},
        {{"send", "x", "hi", "--no-reply", "--output", "-"}, "do not go together"},
        {{"send", "x", "hi", "--no-reply", "--check-echo"}, "do not go together"},
        {{"send", "x", "hi", "--wait", "soon"}, "'soon' is not a duration"},
        {{"serve", "x", "--summary", "0s"}, "no time at all"},
        {{"serve"}, "NAME is missing"},
        {{"serve", ""}, "NAME is empty"},
        {{"serve", "a\\b"}, "contains a backslash"},
        {{"serve", "x", "--limit", "12x"}, "'12x' is not a number"},
        {{"serve", "x", "--limit", "2G"}, "'2G' is out of range: 0 to 2147483647"},
        {{"serve", "x", "--in-buffer", "-1"}, "--in-buffer"},
        {{"serve", "x", "--reply", "maybe"}, "--reply"},
        {{"serve", "x", "--clients", "0"}, "--clients"},
        {{"send", "x"}, "nothing to send"},
        {{"send", "x", "--file", missingFile}, "cannot open the file '" + missingFile + "'"},
        {{"send", "x", "hi", "--stdin"}, "do not go together"},
        {{"send", "x", "hi", "--server", ""}, "--server is empty"},
        {{"ping", "x", "--count", "0"}, "--count"},
        {{"ping", "x", "--size", "lots"}, "'lots' is not a number"},
        {{"ping", "x", "--timeout", "5d"}, "'5d' is not a duration"},
        {{"send", "x", "hi", "--timeout", "0ms"}, "'0ms' is no time at all"},
        {{"send", "x", "--stdin", "--timeout", "1s"}, "do not go together"},
    };
    for (const UsageCase& usage : cases) {
        std::string shown;
        // Quoting each argument keeps an empty one visible in a failure report, as ''.
        for (const std::string& arg : usage.args) {
            shown += " '" + arg + "'";
        }
        const ToolRun run = RunTool(usage.args);
        EXPECT_EQ(run.exitCode, 2) << "quillrun" << shown;
        // rfind with position 0 can match only at the start, so this demands the prefix as the
        // very first text on standard error.
        EXPECT_EQ(run.errors.rfind("quillrun: ", 0), 0u) << "quillrun" << shown << "\n"
                                                         << run.errors;
        EXPECT_NE(run.errors.find(usage.message), std::string::npos) << "quillrun" << shown << "\n"
                                                                     << run.errors;
    }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputAndExitZero) {
    const ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Comparing the whole vector also rules out any extra line.
    EXPECT_EQ(version.lines, std::vector<std::string>{"quillrun " QUILLRUN_TOOL_VERSION});

    const ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    std::string text;
    for (const std::string& line : help.lines) {
        text += line + "\n";
    }
    for (const char* command : {"serve", "send", "ping", "demo"}) {
        EXPECT_NE(text.find(command), std::string::npos) << command << " missing from\n" << text;
    }
}

// The longest name is not refused up front: the system takes it, or says why
// not in its own words.
TEST(CommandLine, TheLongestNameIsTheSystemsToJudge) {
    // The unique part stands in front, so the cut below removes only padding: 247 characters
    // remain, and the 9 of the prefix bring the path to exactly 256.
    const std::string longest = UniqueName("long") + std::string(256, 'n');
    const ToolRun run = RunTool({"send", longest.substr(0, 256 - 9), "hi"});
    EXPECT_EQ(run.exitCode, 1) << run.errors;
    // Code 2 is the system's "file not found", unrelated to exit status 2: the name got past the
    // usage checks and simply has no server.
    EXPECT_NE(run.errors.find("(code 2)"), std::string::npos) << run.errors;
}

TEST(CommandLine, APipeThatDoesNotExistExitsOneWithCodeTwoAndAHint) {
    const std::string name = UniqueName("nobody");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"send", name, "hello"}, {"ping", name}}) {
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 1) << args[0];
        // The two spaces after "pipe" belong to the expected text, and 0X2 is the same code in
        // hexadecimal.
        EXPECT_NE(run.errors.find("quillrun: Error connecting to pipe  " +
                                  tooltest::PipePath(name) + ". Internal error: 0X2 (code 2)"),
                  std::string::npos)
            << run.errors;
        EXPECT_NE(run.errors.find("is a server running under that name"), std::string::npos)
            << run.errors;
    }
}

// The server's one instance is taken by a client of ours, so the tool's
// Connect waits its 5 seconds and gives up.
TEST(CommandLine, ABusyPipeExitsOneWithCode231AndAHint) {
    const std::string name = UniqueName("busy");
    tooltest::Server server(name);
    ASSERT_TRUE(server.Ready());
    const std::wstring wide = qrtest::Widen(name);
    quillrun::Endpoint holder(ClientPipeNew(wide.c_str(), nullptr));
    holder->Connect();

    const ToolRun run = RunTool({"send", name, "hello"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find("(code 231)"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("hint: the pipe is busy"), std::string::npos) << run.errors;
}

// With --wait, a send that finds the pipe busy tries again. The pipe is held
// while a second send without --wait, started after it, waits its 5 s and
// gives up: by then the first has had its busy pipe too, and it is let go.
TEST(CommandLine, WaitTriesABusyPipeAgainUntilItIsFree) {
    const std::string name = UniqueName("wait");
    // Two clients are the holder and the patient send; the impatient one never gets an instance,
    // so it does not use up a turn.
    tooltest::Server server(name, {"--clients", "2"});
    ASSERT_TRUE(server.Ready());
    const std::wstring wide = qrtest::Widen(name);
    quillrun::Endpoint holder(ClientPipeNew(wide.c_str(), nullptr));
    holder->Connect();

    // Start returns without waiting for the tool, unlike RunTool below, so both sends can be under
    // way while the holder keeps the pipe.
    auto waiting = qrtest::ChildProcess::Start(tooltest::ToolPath(),
                                               {"send", name, "patient", "--wait", "2m"});
    const ToolRun impatient = RunTool({"send", name, "hello"});
    EXPECT_EQ(impatient.exitCode, 1);
    EXPECT_NE(impatient.errors.find("(code 231)"), std::string::npos) << impatient.errors;
    // This has to come before the read below, which would otherwise wait for a reply the patient
    // send cannot get.
    holder.Close();

    std::string line;
    EXPECT_TRUE(waiting->ReadLine(line));
    EXPECT_EQ(line, "sent 7 bytes \"patient\"; reply 7 bytes \"patient\"");
    int exitCode = -1;
    EXPECT_TRUE(waiting->Wait(exitCode));
    EXPECT_EQ(exitCode, 0);
    // With both clients served, the server ends by itself, with status 0.
    EXPECT_EQ(server.Wait(), 0);
}

} // namespace
