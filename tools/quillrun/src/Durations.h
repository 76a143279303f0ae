// Lengths of time as the user types them.
#ifndef QUILLRUN_TOOL_DURATIONS_H
#define QUILLRUN_TOOL_DURATIONS_H

#include <chrono>
#include <optional>
#include <string>

namespace quillrun {

// Digits, seconds by themselves or followed by a unit: "500ms", "2", "2s",
// "1m", "1h" (either case). Nothing for anything else: another unit, or more
// than 1000000000 seconds.
std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text);

// Why `text` is no duration longer than zero, or an empty string when it is
// one.
std::string CheckDuration(const std::string& text);

} // namespace quillrun

#endif
