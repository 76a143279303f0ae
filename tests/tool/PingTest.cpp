// ping against a serve in a second process.
#include "ToolPlatform.h"
#include "ToolRunner.h"

#include <gtest/gtest.h>

namespace {

using tooltest::RunTool;
using tooltest::Server;
using tooltest::ToolRun;
using tooltest::UniqueName;

TEST(Ping, RoundTripsEndInASummaryAndNoProgressOffATerminal) {
    const std::string name = UniqueName("ping");
    // With --clients 1 the server stops by itself once this client has gone, which is what lets
    // the Wait at the end return.
    Server server(name, {"--clients", "1"});
    ASSERT_TRUE(server.Ready());

    // 1K is 1024 bytes, and five of them make the 5120 expected in each direction.
    const ToolRun run = RunTool({"ping", name, "--count", "5", "--size", "1K"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // Fatal, since the lines are indexed below.
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[0], "5 round trips of 1024 bytes with " + tooltest::PipePath(name));
    EXPECT_EQ(run.lines[1], "  bytes       5120 sent, 5120 received");
    // rfind with position 0 tests for a prefix. The figures after the label depend on the machine,
    // so only the label is compared.
    EXPECT_EQ(run.lines[2].rfind("  throughput  ", 0), 0u) << run.lines[2];
    EXPECT_EQ(run.lines[3].rfind("  latency     min ", 0), 0u) << run.lines[3];
    for (const char* part : {", median ", ", p99 ", ", max "}) {
        EXPECT_NE(run.lines[3].find(part), std::string::npos) << run.lines[3];
    }
    for (const std::string& line : run.lines) {
        // A progress line would be redrawn with a carriage return; finding none shows that ping
        // noticed its output is no terminal.
        EXPECT_EQ(line.find('\r'), std::string::npos) << "a progress line went to a pipe";
    }
    EXPECT_NE(server.WaitFor("client 1 gone after 5 messages"), "");
    EXPECT_EQ(server.Wait(), 0);
}

TEST(Ping, FailsWhenTheServerDropsItsMessages) {
    const std::string name = UniqueName("pingdrop");
    Server server(name, {"--limit", "10", "--clients", "1"});
    ASSERT_TRUE(server.Ready());

    // One byte over the server's limit of 10, so the first message is already dropped.
    const ToolRun run = RunTool({"ping", name, "--count", "3", "--size", "11"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find("quillrun: the server dropped a message of 11 bytes"),
              std::string::npos)
        << run.errors;
    // The failure belongs to ping alone: for the server, dropping a message is normal service, and
    // it still ends with 0.
    EXPECT_EQ(server.Wait(), 0);
}

TEST(Ping, JsonPrintsTheSummaryAsOneObject) {
    const std::string name = UniqueName("pingjson");
    Server server(name, {"--clients", "1"});
    ASSERT_TRUE(server.Ready());

    const ToolRun run = RunTool({"ping", name, "--count", "3", "--size", "8", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 1u);
    const std::string& json = run.lines[0];
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.back(), '}');
    std::string path = tooltest::PipePath(name);
    std::string escaped;
    for (const char c : path) {
        // JSON escapes a backslash with another, so those in the pipe's path are doubled before
        // the comparison.
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    // Fragments and not the whole object, because the latencies differ from run to run. The 24
    // bytes sent are 3 round trips of 8.
    for (const std::string& part :
         {"\"pipe\": \"" + escaped + "\"", std::string("\"size\": 8"),
          std::string("\"round_trips\": 3"), std::string("\"complete\": true"),
          std::string("\"bytes_sent\": 24"), std::string("\"latency_ms\": {\"min\": ")}) {
        EXPECT_NE(json.find(part), std::string::npos) << part << " missing from " << json;
    }
    EXPECT_EQ(server.Wait(), 0);
}

// The largest count, in far more round trips than the time allows: what was
// done is shown. The memory a ping holds does not grow with the count: the
// 32-bit build has no room for a latency per round trip, and on Linux the
// ping runs where it has none either (512 MB of address space, where 10^8
// latencies would take 800 MB).
TEST(Ping, ATimeoutShowsTheRoundTripsDoneSoFarInMemoryOfAnyCount) {
    const std::string name = UniqueName("pingcut");
    Server server(name, {"--quiet", "--clients", "1"});
    ASSERT_TRUE(server.Ready());

    // The helper returns the program to run together with its arguments, so it goes through
    // RunProgram and not RunTool. 512 << 20 is 512 MB in bytes.
    const tooltest::Command ping = tooltest::InAddressSpaceOf(
        std::uint64_t{512} << 20, {"ping", name, "--count", "100000000", "--timeout", "1s"});
    const ToolRun run = tooltest::RunProgram(ping.program, ping.args);
    // A timeout is a failure even though the summary is still printed; a caller gets both.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errors.rfind("quillrun: timed out after 1s", 0), 0u) << run.errors;
    ASSERT_EQ(run.lines.size(), 4u) << run.errors;
    // Starts at " of" because the number before it, the round trips done in time, cannot be known
    // here.
    EXPECT_NE(run.lines[0].find(" of 100000000 round trips of 64 bytes with " +
                                tooltest::PipePath(name) + ", cut short"),
              std::string::npos)
        << run.lines[0];
    EXPECT_EQ(run.lines[3].rfind("  latency     min ", 0), 0u) << run.lines[3];
    EXPECT_EQ(server.Wait(), 0);
}

} // namespace
