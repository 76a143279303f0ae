/*
 * Swaps one of this process's standard streams for a temporary file while a RedirectedStream
 * exists, so that children started meanwhile inherit the file; its destructor puts the original
 * stream back and removes the file. Apart from that, processes are signalled by pid, and the tool
 * can be wrapped in a command that limits its address space.
 */
#include "ToolPlatform.h"

#include "ToolRunner.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace tooltest {

struct RedirectedStream::Saved {
    int target;
    int original;
    int file;
    std::string path;
};

RedirectedStream::RedirectedStream(Which which, const std::string& content) {
    std::string path = "/tmp/quillrun-tool-test-XXXXXX";
    const int file = mkstemp(&path[0]);
    if (file < 0 ||
        write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        throw std::runtime_error("cannot make a file to redirect a stream to");
    }
    // The child shares this file offset, which the write left at the end: without the rewind it
    // would read no input.
    lseek(file, 0, SEEK_SET);
    const int target = which == kStandardInput ? STDIN_FILENO : STDERR_FILENO;
    // The dup has to come before dup2, which closes what the target referred to until then.
    m_saved.reset(new Saved{target, dup(target), file, path});
    dup2(file, target);
}

RedirectedStream::~RedirectedStream() {
    dup2(m_saved->original, m_saved->target);
    close(m_saved->original);
    close(m_saved->file);
    unlink(m_saved->path.c_str());
}

std::string RedirectedStream::Content() const {
    std::string content;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        // pread leaves the shared offset alone, so a child still writing carries on where it was.
        const ssize_t got = pread(m_saved->file, buffer, sizeof buffer, at);
        if (got <= 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

void ShareAConsoleWithChildren() {}

bool Interrupt(unsigned long pid) {
    // True says the signal was sent, not that the process has ended.
    return kill(static_cast<pid_t>(pid), SIGINT) == 0;
}

bool Terminate(unsigned long pid) {
    return kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

namespace {

// The sanitizers reserve terabytes of address space for their shadow memory
// at start: a tool built with one cannot start under the limit, so it runs
// without (the plain build keeps the check).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

} // namespace

Command InAddressSpaceOf(std::uint64_t bytes, const std::vector<std::string>& args) {
    if (kSanitized) {
        return Command{ToolPath(), args};
    }
    // 4096 bytes and {"serve", "x"} give: prlimit --as=4096 TOOL serve x.
    Command command{"/usr/bin/prlimit", {"--as=" + std::to_string(bytes), ToolPath()}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

} // namespace tooltest
