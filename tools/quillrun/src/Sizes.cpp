/*
 * Turns digits with an optional binary suffix into a 64-bit count. ParseSize accumulates the
 * leading digits, passes everything after them to SuffixShift and shifts the value left by the
 * answer, checking for overflow before each step rather than after it. CheckSize builds on it to
 * give the user a message, empty when the value is accepted.
 */
#include "Sizes.h"

#include <cctype>
#include <limits>

namespace quillrun {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The answer is a power of two. 0 for no suffix is a valid shift, distinct from nullopt for an
// unknown one.
std::optional<unsigned> SuffixShift(const std::string& suffix) {
    const std::string lower = Lower(suffix);
    if (lower.empty()) {
        return 0u;
    }
    if (lower == "k" || lower == "kib") {
        return 10u;
    }
    if (lower == "m" || lower == "mib") {
        return 20u;
    }
    if (lower == "g" || lower == "gib") {
        return 30u;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::uint64_t> ParseSize(const std::string& text) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::size_t at = 0;
    std::uint64_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tests value * 10 + digit > kMax without computing it: after 1844674407370955161 a 5
        // still fits, a 6 does not.
        if (value > (kMax - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
        ++at;
    }
    if (at == 0) {
        return std::nullopt;
    }
    const std::optional<unsigned> shift = SuffixShift(text.substr(at));
    // With a shift of 30, 17179869183 is the largest value that passes.
    if (!shift || value > (kMax >> *shift)) {
        return std::nullopt;
    }
    return value << *shift;
}

std::string CheckSize(const std::string& text, std::uint64_t smallest, std::uint64_t largest) {
    const std::optional<std::uint64_t> value = ParseSize(text);
    if (!value) {
        return "'" + text + "' is not a number (digits, optionally followed by K, M or G)";
    }
    if (*value < smallest || *value > largest) {
        return "'" + text + "' is out of range: " + std::to_string(smallest) + " to " +
               std::to_string(largest);
    }
    return std::string();
}

} // namespace quillrun
