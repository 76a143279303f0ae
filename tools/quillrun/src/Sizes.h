// Byte counts and counts as the user types them.
#ifndef QUILLRUN_TOOL_SIZES_H
#define QUILLRUN_TOOL_SIZES_H

#include <cstdint>
#include <optional>
#include <string>

namespace quillrun {

// Digits with an optional binary suffix: "4096", "64K", "1M", "2G" (also
// "KiB", "MiB", "GiB", either case). Nothing for anything else, including
// values that do not fit in 64 bits.
std::optional<std::uint64_t> ParseSize(const std::string& text);

// Why `text` is no size between `smallest` and `largest`, or an empty string
// when it is one.
std::string CheckSize(const std::string& text, std::uint64_t smallest, std::uint64_t largest);

} // namespace quillrun

#endif
