#include "Preview.h"

#include "Utf8.h"

#include <cstdio>

namespace quillrun {

namespace {

// Counted in bytes of the message, not of the output, where escapes may take more room.
constexpr std::size_t kTextBytes = 48;
constexpr std::size_t kHexBytes = 16;
constexpr const char* kCut = "...";

// Escapes for the three control characters that text may hold; anything else
// below 0x20, or DEL, makes the message binary.
const char* Escape(unsigned char byte) {
    switch (byte) {
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    default:
        return nullptr;
    }
}

bool IsText(const unsigned char* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        const unsigned char byte = data[at];
        // One such byte anywhere sends the whole message to hex, even beyond the part that would
        // be shown.
        if ((byte < 0x20 && Escape(byte) == nullptr) || byte == 0x7F) {
            return false;
        }
        // Zero means that no valid sequence starts here, including one cut off by the end of the
        // message.
        const std::size_t length = Utf8SequenceLength(data + at, size - at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

// The code point of the well-formed sequence of `length` bytes at `text`.
char32_t CodePointOf(const unsigned char* text, std::size_t length) {
    static const unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t point = text[0] & kLeadBits[length];
    for (std::size_t i = 1; i < length; ++i) {
        point = (point << 6) | (text[i] & 0x3Fu);
    }
    return point;
}

// What a terminal acts on rather than shows, or what shows nothing and so
// can make a preview look other than it is, and a message may still hold as
// text: the C1 controls; the marks, embeddings, overrides and isolates that
// reorder what follows them; line and paragraph separators; zero-width and
// other invisible format characters, and tags. They are shown as \uXXXX.
bool ShownEscaped(char32_t point) {
    return (point >= 0x80 && point <= 0x9F) || point == 0xAD || point == 0x061C ||
           point == 0x180E || (point >= 0x200B && point <= 0x200F) ||
           (point >= 0x2028 && point <= 0x202E) || (point >= 0x2060 && point <= 0x206F) ||
           point == 0xFEFF || (point >= 0xFFF9 && point <= 0xFFFB) ||
           (point >= 0xE0000 && point <= 0xE007F);
}

std::string UnicodeEscape(char32_t point) {
    char text[12];
    std::snprintf(text, sizeof text, point > 0xFFFF ? "\\U%08X" : "\\u%04X",
                  static_cast<unsigned int>(point));
    return text;
}

std::string TextPreview(const unsigned char* data, std::size_t size) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = Utf8SequenceLength(data + at, size - at);
        if (at + length > kTextBytes) {
            break;
        }
        if (const char* escape = Escape(data[at])) {
            out += escape;
        } else if (ShownEscaped(CodePointOf(data + at, length))) {
            out += UnicodeEscape(CodePointOf(data + at, length));
        } else {
            out.append(reinterpret_cast<const char*>(data + at), length);
        }
        at += length;
    }
    out += "\"";
    return at < size ? out + kCut : out;
}

std::string HexPreview(const unsigned char* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Pairs are separated by spaces: the bytes 0x0A 0xFF give "0a ff", and a 17th byte is replaced
    // by the mark.
    for (std::size_t at = 0; at < size && at < kHexBytes; ++at) {
        if (at > 0) {
            out += ' ';
        }
        out += kDigits[data[at] >> 4];
        out += kDigits[data[at] & 0x0F];
    }
    return size > kHexBytes ? out + " " + kCut : out;
}

} // namespace

std::string Preview(const unsigned char* data, std::size_t size) {
    if (size == 0) {
        return "(empty)";
    }
    return IsText(data, size) ? TextPreview(data, size) : HexPreview(data, size);
}

std::string Bytes(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string Describe(const unsigned char* data, std::size_t size) {
    return Bytes(size) + " " + Preview(data, size);
}

} // namespace quillrun
