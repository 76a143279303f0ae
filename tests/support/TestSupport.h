// What every test program of ours shares: unique pipe names, bounded waits,
// and a second process running the same program in a helper mode.
#ifndef QUILLRUN_TESTS_TESTSUPPORT_H
#define QUILLRUN_TESTS_TESTSUPPORT_H

#include "process/Process.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrtest {

// A pipe name no other test, run or process uses: "qr-<tag>-<pid>-<n>".
std::wstring UniquePipeName(const std::string& tag);
std::string Narrow(const std::wstring& text); // ASCII/UTF-8 for names and messages
std::wstring Widen(const std::string& text);  // the reverse, for ASCII text

// A bound for waiting on an event, generous enough that only a hang reaches
// it; scaled by QUILLRUN_TIMEOUT_SCALE (Wine and sanitizers run slower).
std::chrono::milliseconds Bound(std::chrono::milliseconds base = std::chrono::seconds(30));

// A one-shot event between threads, waited for with a bound.
class Event {
public:
    void Set();
    bool WaitFor(std::chrono::milliseconds bound); // true once set
private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};

// Helper modes: code a test runs in a second process of the same program.
// QR_TEST_HELPER(Name) { ... return exit code; } defines one; the helper's
// standard output goes back to the parent line by line.
using HelperFunction = std::function<int(const std::vector<std::string>& args)>;
bool RegisterHelper(const char* name, HelperFunction helper);
#define QR_TEST_HELPER(name)                                                                       \
    static int name(const std::vector<std::string>& args);                                         \
    static const bool name##_registered = ::qrtest::RegisterHelper(#name, name);                   \
    static int name([[maybe_unused]] const std::vector<std::string>& args)

// Writes one line to standard output and flushes it: how a helper tells its
// parent that it has reached a point (for example "listening").
void Signal(const std::string& line);

// Runs when argv asks for a helper mode; returns its exit code or -1.
int RunHelperIfAsked(int argc, char** argv);

// A second process whose standard output comes back line by line.
class ChildProcess {
public:
    // Starts this program again in the helper mode `helper` with `args`.
    static std::unique_ptr<ChildProcess> StartHelper(const std::string& helper,
                                                     const std::vector<std::string>& args = {});
    // Starts any program, with arguments, capturing its standard output.
    static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                               const std::vector<std::string>& args);
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();

    // Waits for the next line of the child's output; false at end of output or
    // when the bound runs out.
    bool ReadLine(std::string& line, std::chrono::milliseconds bound = Bound());
    // Waits until a line equal to `expected` arrives (other lines are kept
    // in Output()).
    bool WaitForLine(const std::string& expected, std::chrono::milliseconds bound = Bound());
    // Everything the child wrote so far.
    std::string Output();

    // Waits for the child to end; false when the bound runs out.
    bool Wait(int& exitCode, std::chrono::milliseconds bound = Bound()) {
        return m_process.Wait(exitCode, bound);
    }
    // Ends the child at once, as a crash would (no clean-up runs in it).
    void Kill() { m_process.Kill(); }
    unsigned long Pid() const { return m_process.Pid(); }

private:
    qrprocess::Process m_process;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_all;
    std::size_t m_linesTaken = 0; // bytes of m_all already handed out as lines
    bool m_ended = false;
    std::thread m_reader; // drains the child's output into m_all
};

// Path of the running test program.
using qrprocess::SelfPath;

} // namespace qrtest

#endif
