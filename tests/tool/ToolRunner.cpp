/*
 * Starts the tool, or another program, as a child process and gathers what it writes. One-shot
 * runs go through RunProgram, which points this process's own standard input and error at files
 * and collects output lines until they stop. A Server keeps its child running instead, and
 * WaitForLineWith uses up that child's lines as it searches.
 */
#include "ToolRunner.h"

#include "ToolPlatform.h"

namespace tooltest {

std::string ToolPath() {
    const std::string self = qrtest::SelfPath();
    // The separator stays: "/b/t" gives "/b/" plus the tool's name. Without one, npos + 1 wraps to
    // 0 and the bare name remains.
    return self.substr(0, self.find_last_of("/\\") + 1) + QUILLRUN_TOOL_FILE_NAME;
}

std::string UniqueName(const std::string& tag) {
    return qrtest::Narrow(qrtest::UniquePipeName(tag));
}

std::string PipePath(const std::string& name) {
    return "\\\\.\\pipe\\" + name;
}

ToolRun RunTool(const std::vector<std::string>& args, const std::string& input) {
    return RunProgram(ToolPath(), args, input);
}

ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input) {
    ToolRun run;
    // Even with no input the tool gets a file of its own, never our terminal.
    RedirectedStream in(RedirectedStream::kStandardInput, input);
    // Both redirections come before Start, since the child inherits the streams as they stand
    // then.
    RedirectedStream err(RedirectedStream::kStandardError);
    auto child = qrtest::ChildProcess::Start(program, args);
    std::string line;
    while (child->ReadLine(line)) {
        run.lines.push_back(line);
    }
    if (!child->Wait(run.exitCode)) {
        run.exitCode = -1;
    }
    run.errors = err.Content();
    return run;
}

std::string WaitForLineWith(qrtest::ChildProcess& child, const std::string& fragment) {
    std::string line;
    while (child.ReadLine(line)) {
        if (line.find(fragment) != std::string::npos) {
            return line;
        }
    }
    return std::string();
}

Server::Server(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> all{"serve", name};
    all.insert(all.end(), args.begin(), args.end());
    m_child = qrtest::ChildProcess::Start(ToolPath(), all);
    // False when that exact line did not come, so callers check Ready() first.
    m_ready = m_child->WaitForLine("listening on " + PipePath(name));
}

int Server::Wait() {
    int exitCode = -1;
    return m_child->Wait(exitCode) ? exitCode : -1;
}

} // namespace tooltest
