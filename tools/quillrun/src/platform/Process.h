// A second process whose standard output we read line by line: how the demo
// runs its server.
#ifndef QUILLRUN_TOOL_PROCESS_H
#define QUILLRUN_TOOL_PROCESS_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quillrun {

// The path of the running executable, UTF-8.
std::string SelfPath();

unsigned long CurrentProcessId();

class ChildProcess {
public:
    // Starts `program` with `args` (UTF-8). The child's standard output comes
    // back through ReadLine; its standard error is ours. Throws
    // std::runtime_error when the program cannot be started.
    static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                               const std::vector<std::string>& args);

    // A child that is still running is ended: we never leave one behind.
    virtual ~ChildProcess() = default;

    // Blocks until the child's next line (without its line end); false once
    // the child has closed its output.
    bool ReadLine(std::string& line);

    // Blocks until the child ends and returns its exit status.
    virtual int Wait() = 0;

protected:
    ChildProcess() = default;
    // Up to `size` bytes of the child's output; 0 at its end.
    virtual std::size_t ReadSome(char* buffer, std::size_t size) = 0;

private:
    std::string m_pending;
    bool m_ended = false;
};

} // namespace quillrun

#endif
