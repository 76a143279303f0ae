// Running the quillrun tool from a test: to its end, or as a server in the
// background.
#ifndef QUILLRUN_TESTS_TOOL_TOOLRUNNER_H
#define QUILLRUN_TESTS_TOOL_TOOLRUNNER_H

#include "TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace tooltest {

// The tool, which the build puts beside the test program.
std::string ToolPath();

// A fresh pipe name, as the tool's command line takes it.
std::string UniqueName(const std::string& tag);

// "\\.\pipe\NAME", as the tool prints it.
std::string PipePath(const std::string& name);

struct ToolRun {
    int exitCode = -1;              // -1: it did not end within the bound
    std::vector<std::string> lines; // standard output
    std::string errors;             // standard error
};

// Runs the tool with `args` and `input` on its standard input, to its end.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = std::string());
// The same for any program: one that starts the tool in its turn.
ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input = std::string());

// Waits for the next line of `child` that contains `fragment`, and returns
// it; an empty string when the output ends or the bound runs out first.
std::string WaitForLineWith(qrtest::ChildProcess& child, const std::string& fragment);

// `quillrun serve NAME ARGS...`, listening once Ready() is true.
class Server {
public:
    explicit Server(const std::string& name, const std::vector<std::string>& args = {});
    bool Ready() const { return m_ready; }
    std::string WaitFor(const std::string& fragment) { return WaitForLineWith(*m_child, fragment); }
    // Waits for the server to end by itself; its exit status, or -1.
    int Wait();
    qrtest::ChildProcess& Child() { return *m_child; }

private:
    std::unique_ptr<qrtest::ChildProcess> m_child;
    bool m_ready = false;
};

} // namespace tooltest

#endif
