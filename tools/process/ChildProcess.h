// A second process whose standard output comes back line by line, with waits
// that may be bounded: how the tests run their helpers and the tool's demo
// runs its server.
#ifndef QUILLRUN_PROCESS_CHILDPROCESS_H
#define QUILLRUN_PROCESS_CHILDPROCESS_H

#include "process/Process.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qrprocess {

using Bound = std::optional<std::chrono::milliseconds>; // none: wait as long as it takes

class ChildProcess {
public:
    // Starts `program` (a path) with `args`, all UTF-8; its standard input and
    // error are ours. Throws std::runtime_error when it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    // A child still running is killed: we never leave one behind.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits for the child's next line, without its line end (\n or \r\n). A
    // last line without a line end still counts. False once the output has
    // ended, or when the bound runs out.
    bool ReadLine(std::string& line, Bound bound = std::nullopt);
    // Waits until a line equal to `expected` arrives; the lines before it are
    // taken, and kept in Output().
    bool WaitForLine(const std::string& expected, Bound bound = std::nullopt);
    // Everything the child wrote so far.
    std::string Output();

    // Waits for the child to end; false when the bound runs out.
    bool Wait(int& exitCode, Bound bound = std::nullopt) { return m_process.Wait(exitCode, bound); }
    // Ends the child at once, as a crash would (no clean-up runs in it).
    void Kill() { m_process.Kill(); }
    unsigned long Pid() const { return m_process.Pid(); }

private:
    Process m_process;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_all;
    std::size_t m_linesTaken = 0; // bytes of m_all already handed out as lines
    bool m_ended = false;
    std::thread m_reader; // drains the child's output into m_all
};

} // namespace qrprocess

#endif
