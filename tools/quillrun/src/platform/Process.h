// A second process whose standard output we read line by line: how the demo
// runs its server.
#ifndef QUILLRUN_TOOL_PROCESS_H
#define QUILLRUN_TOOL_PROCESS_H

#include "process/Process.h"

#include <memory>
#include <string>
#include <vector>

namespace quillrun {

using qrprocess::CurrentProcessId;
using qrprocess::SelfPath;

class ChildProcess {
public:
    // Starts `program` with `args` (UTF-8). The child's standard output comes
    // back through ReadLine; its standard error is ours. Throws
    // std::runtime_error when the program cannot be started.
    static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                               const std::vector<std::string>& args) {
        return std::make_unique<ChildProcess>(program, args);
    }
    ChildProcess(const std::string& program, const std::vector<std::string>& args)
        : m_process(program, args, qrprocess::Process::Output::Captured) {}

    // Blocks until the child's next line (without its line end); false once
    // the child has closed its output.
    bool ReadLine(std::string& line);

    // Blocks until the child ends and returns its exit status.
    int Wait();

private:
    qrprocess::Process m_process; // a child still running is ended with it
    std::string m_pending;
    bool m_ended = false;
};

} // namespace quillrun

#endif
