#include "Output.h"

#include <Quillrun.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quillrun {

namespace {

std::mutex& OutputMutex() {
    static std::mutex mutex;
    return mutex;
}

constexpr unsigned long kFileNotFound = 2;
constexpr unsigned long kAccessDenied = 5;
constexpr unsigned long kBadNetworkPath = 53;
constexpr unsigned long kBrokenPipe = 109;
constexpr unsigned long kNameTooLong = 206;
constexpr unsigned long kPipeBusy = 231;
constexpr unsigned long kPipeNotConnected = 233;

} // namespace

void PrintLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::unique_lock<std::mutex> LockOutput() {
    return std::unique_lock<std::mutex>(OutputMutex());
}

void PrintError(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "quillrun: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string HintFor(unsigned long code) {
    switch (code) {
    case kFileNotFound:
        return "no pipe of that name: is a server running under that name (quillrun serve NAME)?";
    case kAccessDenied:
        return "access denied: a server with the default security lets in only its own account "
               "and administrators (root on Linux); one started with --restricted lets in every "
               "local user but the anonymous one";
    case kNameTooLong:
        return "the name is too long: a pipe's path, \\\\.\\pipe\\ included, holds at "
               "most " +
               std::to_string(kMaxPipePath) + " characters";
    case kBrokenPipe:
    case kPipeNotConnected:
        return "the other end closed the connection: the server ended, or dropped this client";
    case kBadNetworkPath:
        return "that server cannot be reached: is its name right, and is it on the network?";
    case kPipeBusy:
        return "the pipe is busy: its server is talking to another client; try again later";
    default:
        return std::string();
    }
}

int ReportPipeError(const CNamedPipeIOException& error) {
    const unsigned long code = error.GetErrorCode();
    PrintError(std::string(error.what()) + " (code " + std::to_string(code) + ")");
    const std::string hint = HintFor(code);
    if (!hint.empty()) {
        PrintError("hint: " + hint);
    }
    return kExitPipeError;
}

std::string TimeOfDay() {
    using namespace std::chrono;
    const system_clock::time_point now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    // Each instance of `serve` prints from a thread of its own: the
    // conversion must not share localtime's buffer.
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
    return text;
}

} // namespace quillrun
