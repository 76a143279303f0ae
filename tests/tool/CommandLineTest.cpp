// How the tool ends: exit statuses, and what it says on standard error.
#include "ToolRunner.h"

#include "Endpoint.h"

#include <gtest/gtest.h>

namespace {

using tooltest::RunTool;
using tooltest::ToolRun;
using tooltest::UniqueName;

struct UsageCase {
    std::vector<std::string> args;
    std::string message; // a part of what standard error must say
};

TEST(CommandLine, UsageErrorsExitTwoWithAClearMessage) {
    const std::string missingFile = qrtest::SelfPath() + ".no-such-file";
    const std::vector<UsageCase> cases = {
        {{}, "A subcommand is required"},
        {{"bogus"}, "unknown command 'bogus'"},
        {{"serve"}, "NAME is required"},
        {{"serve", ""}, "NAME is empty"},
        {{"serve", "a\\b"}, "contains a backslash"},
        {{"serve", "x", "--limit", "12x"}, "'12x' is not a number"},
        {{"serve", "x", "--limit", "2G"}, "'2G' is out of range: 0 to 2147483647"},
        {{"serve", "x", "--in-buffer", "-1"}, "--in-buffer"},
        {{"serve", "x", "--reply", "maybe"}, "--reply"},
        {{"serve", "x", "--clients", "0"}, "--clients"},
        {{"send", "x"}, "nothing to send"},
        {{"send", "x", "--file", missingFile}, "cannot open the file '" + missingFile + "'"},
        {{"send", "x", "hi", "--stdin"}, "excludes"},
        {{"send", "x", "hi", "--server", ""}, "--server is empty"},
        {{"ping", "x", "--count", "0"}, "--count"},
        {{"ping", "x", "--size", "lots"}, "'lots' is not a number"},
        {{"ping", "x", "--timeout", "5"}, "'5' is not a duration"},
        {{"send", "x", "hi", "--timeout", "0ms"}, "'0ms' is no time at all"},
        {{"send", "x", "--stdin", "--timeout", "1s"}, "excludes"},
    };
    for (const UsageCase& usage : cases) {
        std::string shown;
        for (const std::string& arg : usage.args) {
            shown += " '" + arg + "'";
        }
        const ToolRun run = RunTool(usage.args);
        EXPECT_EQ(run.exitCode, 2) << "quillrun" << shown;
        EXPECT_EQ(run.errors.rfind("quillrun: ", 0), 0u) << "quillrun" << shown << "\n"
                                                         << run.errors;
        EXPECT_NE(run.errors.find(usage.message), std::string::npos) << "quillrun" << shown << "\n"
                                                                     << run.errors;
    }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputAndExitZero) {
    const ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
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

TEST(CommandLine, APipeThatDoesNotExistExitsOneWithCodeTwoAndAHint) {
    const std::string name = UniqueName("nobody");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"send", name, "hello"}, {"ping", name}}) {
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 1) << args[0];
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

} // namespace
