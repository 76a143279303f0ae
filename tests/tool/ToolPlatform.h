// What the tool's tests need of the platform beyond the shared test support.
#ifndef QUILLRUN_TESTS_TOOL_TOOLPLATFORM_H
#define QUILLRUN_TESTS_TOOL_TOOLPLATFORM_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tooltest {

// Points this process's standard input or standard error at a file of its
// own while the object lives, so that every child started meanwhile inherits
// it: the shared ChildProcess captures standard output only.
class RedirectedStream {
public:
    enum Which { kStandardInput, kStandardError };
    // A standard input reads `content`; a standard error starts empty.
    RedirectedStream(Which which, const std::string& content = std::string());
    ~RedirectedStream();
    RedirectedStream(const RedirectedStream&) = delete;
    RedirectedStream& operator=(const RedirectedStream&) = delete;

    // What the file holds now.
    std::string Content() const;

    struct Saved;

private:
    std::unique_ptr<Saved> m_saved;
};

// Makes sure the children started from now on share a console with us, where
// Interrupt and Terminate can reach them (Windows: a test runner may start us
// without one). Our own standard handles stay as they are.
void ShareAConsoleWithChildren();

// Asks process `pid` to stop, as Ctrl-C would. False where a test cannot do
// that: on Windows, Ctrl-C reaches only processes sharing our console (all
// of them: every child of ours that shares it gets it too), and a test runner
// may give us none.
bool Interrupt(unsigned long pid);

// Asks process `pid` to stop as a service manager would: SIGTERM on Linux,
// Ctrl-Break on Windows (to the whole console, as Interrupt).
bool Terminate(unsigned long pid);

// A program and its arguments.
struct Command {
    std::string program;
    std::vector<std::string> args;
};

// The tool with `args`, in an address space of at most `bytes` where the
// platform bounds it for one process (Linux: prlimit, but not for a build
// with a sanitizer); the tool alone on Windows, where the 32-bit build's own
// address space is the bound that matters.
Command InAddressSpaceOf(std::uint64_t bytes, const std::vector<std::string>& args);

} // namespace tooltest

#endif
