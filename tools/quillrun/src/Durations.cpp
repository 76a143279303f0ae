// Reading the durations of --timeout, --wait and --summary.
#include "Durations.h"

#include <cctype>
#include <cstdint>

namespace quillrun {

namespace {

// Far beyond any wait a user means, and far from overflowing the clock's
// time points (nanoseconds in 64 bits) when added to the present.
constexpr std::uint64_t kMaxMilliseconds = 1000000000ull * 1000;

// Digits of a fraction beyond these cannot change a whole millisecond of
// any unit we take (an hour is 3.6e6 ms).
constexpr int kFractionDigits = 9;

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

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

enum class Reading { Duration, NotADuration, TooLong };

// The whole milliseconds `text` stands for, or why it stands for none.
Reading Read(const std::string& text, std::uint64_t& milliseconds) {
    std::size_t at = 0;
    std::uint64_t whole = 0;
    bool tooLong = false;
    while (at < text.size() && IsDigit(text[at])) {
        // Once past the limit the value only grows: stop counting, keep
        // reading, so that "99999999999999999999s" is too long, not garbage.
        if (!tooLong) {
            whole = whole * 10 + static_cast<std::uint64_t>(text[at] - '0');
            tooLong = whole > kMaxMilliseconds;
        }
        ++at;
    }
    const std::size_t wholeDigits = at;
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t first = at;
        while (at < text.size() && IsDigit(text[at])) {
            if (at - first < kFractionDigits) {
                fraction = fraction * 10 + static_cast<std::uint64_t>(text[at] - '0');
                scale *= 10;
            }
            ++at;
        }
        if (at == first) {
            return Reading::NotADuration; // "1.s"
        }
    }
    const std::optional<std::uint64_t> unit = UnitMilliseconds(text.substr(at));
    if (wholeDigits == 0 || !unit) {
        return Reading::NotADuration;
    }
    if (tooLong || whole > kMaxMilliseconds / *unit) {
        return Reading::TooLong;
    }
    milliseconds = whole * *unit + fraction * *unit / scale;
    return milliseconds > kMaxMilliseconds ? Reading::TooLong : Reading::Duration;
}

} // namespace

std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text) {
    std::uint64_t milliseconds = 0;
    if (Read(text, milliseconds) != Reading::Duration) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

std::string CheckDuration(const std::string& text) {
    std::uint64_t milliseconds = 0;
    switch (Read(text, milliseconds)) {
    case Reading::NotADuration:
        return "'" + text +
               "' is not a duration (a number, in seconds or followed by ms, s, m or h: 250ms, "
               "2, 1.5s, 1m, 1h)";
    case Reading::TooLong:
        return "'" + text + "' is too long: at most 1000000000 seconds (about 31 years)";
    case Reading::Duration:
        break;
    }
    if (milliseconds == 0) {
        return "'" + text + "' is no time at all: give a duration of at least 1ms";
    }
    return std::string();
}

} // namespace quillrun
