// What every test program of ours shares: unique pipe names, bounded waits,
// and a second process running the same program in a helper mode.
#ifndef QUILLRUN_TESTS_TESTSUPPORT_H
#define QUILLRUN_TESTS_TESTSUPPORT_H

#include "process/AsciiText.h"
#include "process/ChildProcess.h"
#include "process/HelperMode.h"
#include "process/Process.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qrtest {

// A pipe name no other test, run or process uses: "qr-<tag>-<pid>-<n>".
std::wstring UniquePipeName(const std::string& tag);
using qrprocess::Narrow; // pipe names and messages of ASCII text
using qrprocess::Widen;

// Wide text of these code points as this platform's wchar_t holds it: UTF-16
// with surrogate pairs past U+FFFF where it has 16 bits (Windows), one
// element per code point where it has 32 (Linux). Surrogate values go in as
// they are, unpaired.
std::wstring WideFromCodePoints(const std::vector<char32_t>& points);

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
bool RegisterHelper(const char* name, qrprocess::HelperFunction helper);
const qrprocess::Helpers& RegisteredHelpers();
#define QR_TEST_HELPER(name)                                                                       \
    static int name(const std::vector<std::string>& args);                                         \
    static const bool name##_registered = ::qrtest::RegisterHelper(#name, name);                   \
    static int name([[maybe_unused]] const std::vector<std::string>& args)

// Writes one line to standard output and flushes it: how a helper tells its
// parent that it has reached a point (for example "listening").
void Signal(const std::string& line);

// The kit's second process, every wait of it bounded by Bound() unless a
// test gives a bound of its own.
class ChildProcess : public qrprocess::ChildProcess {
public:
    using qrprocess::ChildProcess::ChildProcess;

    // Starts this program again in the helper mode `helper` with `args`.
    static std::unique_ptr<ChildProcess> StartHelper(const std::string& helper,
                                                     const std::vector<std::string>& args = {}) {
        return Start(qrprocess::SelfPath(), qrprocess::HelperArguments(helper, args));
    }
    // Starts any program, with arguments, capturing its standard output.
    static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                               const std::vector<std::string>& args) {
        return std::make_unique<ChildProcess>(program, args);
    }

    bool ReadLine(std::string& line, std::chrono::milliseconds bound = Bound()) {
        return qrprocess::ChildProcess::ReadLine(line, bound);
    }
    bool WaitForLine(const std::string& expected, std::chrono::milliseconds bound = Bound()) {
        return qrprocess::ChildProcess::WaitForLine(expected, bound);
    }
    bool Wait(int& exitCode, std::chrono::milliseconds bound = Bound()) {
        return qrprocess::ChildProcess::Wait(exitCode, bound);
    }
};

// Path of the running test program.
using qrprocess::SelfPath;

} // namespace qrtest

#endif
