// Lengths of time as the user types them.
#ifndef QUILLRUN_TOOL_DURATIONS_H
#define QUILLRUN_TOOL_DURATIONS_H

#include <chrono>
#include <optional>
#include <string>

namespace quillrun {

// Digits with an optional fraction, seconds by themselves or followed by a
// unit: "500ms", "250ms", "2", "1.5s", "1m", "1h" (either case), rounded
// down to whole milliseconds. Nothing for anything else: another unit, or
// more than 1000000000 seconds.
std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text);

// Why `text` is no duration of at least a millisecond (not one at all, too
// long, or no time), or an empty string when it is one.
std::string CheckDuration(const std::string& text);

} // namespace quillrun

#endif
