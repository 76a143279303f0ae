/*
 * Converts between UTF-8 and wide strings one code point at a time. Towards wide,
 * Utf8SequenceLength validates a sequence in full before Decode reads it, and the first bad one
 * fails the whole conversion. Towards UTF-8, malformed input does not fail: what forms no valid
 * code point is replaced.
 */
#include "Utf8.h"

namespace quillrun {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes the sequence Utf8SequenceLength has accepted.
char32_t Decode(const unsigned char* text, std::size_t length) {
    if (length == 1) {
        return text[0];
    }
    // The lead byte loses its length bits, then each continuation byte adds six: E2 82 AC gives 2,
    // then 0x82, then 0x20AC.
    const unsigned char leadMask = length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07;
    char32_t point = text[0] & leadMask;
    for (std::size_t i = 1; i < length; ++i) {
        point = (point << 6) | (text[i] & 0x3Fu);
    }
    return point;
}

void AppendWide(std::wstring& out, char32_t point) {
    if (kWideIsUtf16 && point > 0xFFFF) {
        // A surrogate pair carries 20 bits, ten in each half: U+1F600 leaves 0xF600, which becomes
        // D83D DE00.
        point -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (point >> 10));
        out += static_cast<wchar_t>(0xDC00 + (point & 0x3FF));
    } else {
        out += static_cast<wchar_t>(point);
    }
}

// Picks the shortest form and checks nothing itself: the caller must already have replaced
// surrogates and values past 0x10FFFF.
void AppendUtf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

bool IsSurrogate(char32_t point) {
    return point >= 0xD800 && point <= 0xDFFF;
}

} // namespace

std::size_t Utf8SequenceLength(const unsigned char* text, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned char lead = text[0];
    const std::size_t length = lead < 0x80             ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    // Must come before the loop below, which would read past `size` on a sequence that is cut
    // short.
    if (length == 0 || length > size) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!IsContinuation(text[i])) {
            return 0;
        }
    }
    const char32_t point = Decode(text, length);
    // Indexed by length, the smallest point that needs that many bytes: C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || IsSurrogate(point)) {
        return 0;
    }
    return length;
}

std::optional<std::wstring> Utf8ToWide(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::wstring out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceLength(bytes + at, text.size() - at);
        if (length == 0) {
            return std::nullopt;
        }
        AppendWide(out, Decode(bytes + at, length));
        at += length;
    }
    return out;
}

std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char32_t point = static_cast<char32_t>(text[at]);
        if (kWideIsUtf16 && point >= 0xD800 && point <= 0xDBFF && at + 1 < text.size()) {
            const auto low = static_cast<char32_t>(text[at + 1]);
            // Without a low half next, `at` stays put, so the following unit is still converted by
            // itself.
            if (low >= 0xDC00 && low <= 0xDFFF) {
                point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
                ++at;
            }
        }
        // Where wchar_t is 32 bits wide, pairs are not joined above, so each surrogate becomes its
        // own U+FFFD.
        AppendUtf8(out, IsSurrogate(point) || point > 0x10FFFF ? kReplacement : point);
    }
    return out;
}

} // namespace quillrun
