#include "Durations.h"

#include <cctype>
#include <cstdint>

namespace quillrun {

namespace {

// Far beyond any wait a user means, and far from overflowing the clock's
// time points (nanoseconds in 64 bits) when added to the present.
constexpr std::uint64_t kMaxMilliseconds = 1000000000ull * 1000;

std::optional<std::uint64_t> UnitMilliseconds(std::string unit) {
    for (char& c : unit) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (unit == "ms") {
        return 1;
    }
    // Bare digits are seconds, as sleep and timeout take them.
    if (unit.empty() || unit == "s") {
        return 1000;
    }
    if (unit == "m") {
        return 60 * 1000;
    }
    if (unit == "h") {
        return 60 * 60 * 1000;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text) {
    std::size_t at = 0;
    std::uint64_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        if (value > kMaxMilliseconds) {
            return std::nullopt;
        }
        ++at;
    }
    const std::optional<std::uint64_t> unit = UnitMilliseconds(text.substr(at));
    if (at == 0 || !unit || value > kMaxMilliseconds / *unit) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(value * *unit));
}

std::string CheckDuration(const std::string& text) {
    const std::optional<std::chrono::milliseconds> duration = ParseDuration(text);
    if (!duration) {
        return "'" + text +
               "' is not a duration (digits, in seconds or followed by ms, s, m or h: 500ms, 2, "
               "2s, 1m, 1h)";
    }
    if (duration->count() == 0) {
        return "'" + text + "' is no time at all: give a duration longer than zero";
    }
    return std::string();
}

} // namespace quillrun
