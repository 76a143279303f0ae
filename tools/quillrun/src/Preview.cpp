/*
 * Turns a message's bytes into a short printable form. Preview first has IsText walk the whole
 * message, and this choice decides between quoted text and hex; TextPreview relies on that check,
 * since it steps by sequence lengths that must not be zero. Describe puts the byte count in front.
 */
#include "Preview.h"

#include "Utf8.h"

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

std::string TextPreview(const unsigned char* data, std::size_t size) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = Utf8SequenceLength(data + at, size - at);
        // Stops before a character that would cross the limit, so none is split: after 47 ASCII
        // bytes a two-byte character would end at 49, and the preview keeps 47.
        if (at + length > kTextBytes) {
            break;
        }
        if (const char* escape = Escape(data[at])) {
            out += escape;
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
