// What the tool's tests need of the platform beyond the shared test support.
#ifndef QUILLRUN_TESTS_TOOL_TOOLPLATFORM_H
#define QUILLRUN_TESTS_TOOL_TOOLPLATFORM_H

#include <memory>
#include <string>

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

// Asks process `pid` to stop, as Ctrl-C would. False where a test cannot do
// that: on Windows, Ctrl-C reaches only processes sharing our console, and
// under a test runner there is none.
bool Interrupt(unsigned long pid);

} // namespace tooltest

#endif
