// Printing lines and errors, and reporting a failed pipe call.
#include "Output.h"

#include "Hints.h"

#include <Quillrun.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quillrun {

namespace {

// Created on first use, which the language makes safe between threads, and shared by PrintLine and
// LockOutput. It is not recursive, so a thread that holds LockOutput must not call PrintLine.
std::mutex& OutputMutex() {
    static std::mutex mutex;
    return mutex;
}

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

// Standard output is flushed first, so that lines already printed come before the error when both
// streams end in the same place. It does not take the output mutex, so the holder of LockOutput
// can call it.
void PrintError(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "quillrun: %s\n", text.c_str());
    std::fflush(stderr);
}

int ReportPipeError(const CNamedPipeIOException& error) {
    const unsigned long code = error.GetErrorCode();
    PrintError(std::string(error.what()) + " (code " + std::to_string(code) + ")");
    const std::string hint = HintFor(code);
    // Codes without advice give an empty hint, and then the failure line stands alone.
    if (!hint.empty()) {
        PrintError("hint: " + hint);
    }
    return kExitPipeError;
}

std::string Plural(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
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
