// The demo, end to end: it starts its own server and must pass every step.
#include "ToolRunner.h"

#include <gtest/gtest.h>

namespace {

// The demo sends five messages: 13 bytes, none, 1048576, 1048577 and 28. The fourth is dropped but
// keeps its number, so the server reports "#4" for it and still counts 5 in the end.
TEST(Demo, TourPassesEveryStepInOrderAndExitsZero) {
    const tooltest::ToolRun run = tooltest::RunTool({"demo"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.errors, "");

    // Each step with what it must show, in the order the demo takes them.
    const std::vector<std::vector<std::string>> steps = {
        {"server | listening on \\\\.\\pipe\\quillrun-demo-"},
        {"ClientPipeNew(L\"quillrun-demo-", " 0 Idle"},
        {"Connect()", " 7 Opened"},
        {"server | ", " client 1 connected"},
        {"Write 13 bytes \"hello, server\"", "13 Flushed"},
        {"server | ", "client 1 #1: 13 bytes \"hello, server\""},
        {"Read  13 bytes \"hello, server\"", " 9 ReadDone"},
        {"Write 0 bytes (empty)", "13 Flushed"},
        {"Read  0 bytes (empty)", " 9 ReadDone"},
        {"Write 1048576 bytes, the limit", "13 Flushed"},
        {"Read  1048576 bytes, the same bytes", " 9 ReadDone"},
        {"Write 1048577 bytes, one over", "13 Flushed"},
        {"server | ", "client 1 #4: dropped, over the limit of 1048576 bytes"},
        {"Read  0 bytes: the answer to a drop", " 9 ReadDone"},
        {"Write 28 bytes \"still talking after the drop\"", "13 Flushed"},
        {"Read  28 bytes \"still talking after the drop\"", " 9 ReadDone"},
        {"Connect() threw CNamedPipeIOException"},
        {"what()", "-nobody. Internal error: 0X2"},
        {"GetErrorCode()  2"},
        {"GetPipeExists() false"},
        {"GetState()", " 0 Idle"},
        {"Close()", "17 Closed"},
        {"server | ", "client 1 gone after 5 messages"},
        {"server | stopped after 1 client, 5 messages"},
        {"server exited with status 0"},
    };
    // Index of the line where the search stands. It only moves forward, which is what checks the
    // order of the steps.
    std::size_t at = 0;
    for (const std::vector<std::string>& step : steps) {
        // A line shows a step when it contains all its parts, in whatever order they stand within
        // the line.
        const auto shows = [&step](const std::string& line) {
            for (const std::string& part : step) {
                if (line.find(part) == std::string::npos) {
                    return false;
                }
            }
            return true;
        };
        // Lines that belong to no step are passed over, so the demo may print more than is listed.
        // The search stops on the matching line without stepping past it.
        while (at < run.lines.size() && !shows(run.lines[at])) {
            ++at;
        }
        // A missing step has run the index to the end, where every later step would fail as well,
        // so the test stops at the first.
        ASSERT_LT(at, run.lines.size()) << "no line, in order, with: " << step.front();
    }
    // One screen.
    EXPECT_LE(run.lines.size(), 40u);
}

} // namespace
