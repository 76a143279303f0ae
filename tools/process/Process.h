// A second process: started with arguments, its standard output optionally
// read back, waited for, killed. What each system does for it lives in one
// source each (linux/Process.cpp, windows/Process.cpp), chosen by CMake.
#ifndef QUILLRUN_PROCESS_PROCESS_H
#define QUILLRUN_PROCESS_PROCESS_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qrprocess {

// The path of the running executable, UTF-8.
std::string SelfPath();

unsigned long CurrentProcessId();

class Process {
public:
    // Whether the child's standard output comes back to us through Read or
    // is simply ours. Its standard input and error are always ours.
    enum class Output { Shared, Captured };

    // Starts `program` (a path) with `args`, all UTF-8. The pipe for its
    // output reaches this child alone. Throws std::runtime_error when it
    // cannot start.
    Process(const std::string& program, const std::vector<std::string>& args, Output output);
    // A child still running is killed: we never leave one behind.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Blocks for up to `size` bytes of the child's output; 0 once it has
    // closed its output (at once when the output is not captured). One
    // reader at a time.
    std::size_t Read(char* buffer, std::size_t size);

    // Waits for the child to end, without a bound unless one is given; false
    // when the bound runs out. Any number of threads may wait at once. A
    // child ended by a signal gives 128 + the signal.
    bool Wait(int& exitCode, std::optional<std::chrono::milliseconds> bound = std::nullopt);

    // Ends the child at once, as a crash would (no clean-up runs in it);
    // nothing once it has ended. Its exit code is then 137.
    void Kill();

    unsigned long Pid() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace qrprocess

#endif
