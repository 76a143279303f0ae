// What the tool prints, and how it ends.
#ifndef QUILLRUN_TOOL_OUTPUT_H
#define QUILLRUN_TOOL_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

class CNamedPipeIOException;

namespace quillrun {

enum ExitCode { kExitSuccess = 0, kExitPipeError = 1, kExitUsageError = 2 };

// Bad input from the user (a file that cannot be read, a name that is empty):
// reported as "quillrun: <text>" with exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Something went wrong that is neither the user's input nor a failed pipe
// call (a server that does not echo, a child process that will not start):
// "quillrun: <text>" with exit status 1.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes one line to standard output and flushes it at once: whoever reads
// our output through a pipe (a test, the demo) sees each line as it happens.
// Safe from any thread; a line is never split by another.
void PrintLine(const std::string& line);

// Holds back every other PrintLine while the caller has the lock: for
// printing last words and ending the process.
std::unique_lock<std::mutex> LockOutput();

// "quillrun: <text>" on standard error.
void PrintError(const std::string& text);

// "quillrun: <what()> (code N)", with a hint for the codes a user can act on.
// Returns kExitPipeError.
int ReportPipeError(const CNamedPipeIOException& error);

// The longest pipe path the system takes, "\\.\pipe\" included, in the
// platform's wide characters.
constexpr std::size_t kMaxPipePath = 256;

// "1 message", "2 messages".
std::string Plural(std::uint64_t count, const char* one, const char* many);

// The local time of day with milliseconds, "14:03:27.051".
std::string TimeOfDay();

} // namespace quillrun

#endif
