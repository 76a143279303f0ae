// Reading and writing messages in the framings of --format.
#include "Formats.h"

#include "Output.h"

namespace quillrun {

namespace {

using Bytes = std::vector<unsigned char>;

// Up to `end` (not kept), or to the end of the input; false when there was
// nothing left at all.
bool ReadUntil(std::FILE* in, int end, Bytes& message) {
    message.clear();
    int c = std::getc(in);
    if (c == EOF) {
        return false;
    }
    while (c != EOF && c != end) {
        message.push_back(static_cast<unsigned char>(c));
        c = std::getc(in);
    }
    return true;
}

bool ReadAll(std::FILE* in, Bytes& message) {
    message.clear();
    unsigned char buffer[65536];
    std::size_t got = 0;
    bool any = false;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        message.insert(message.end(), buffer, buffer + got);
        any = true;
    }
    return any;
}

bool ReadWithLength(std::FILE* in, Bytes& message) {
    unsigned char length[4];
    const std::size_t got = std::fread(length, 1, sizeof length, in);
    if (got == 0) {
        return false;
    }
    if (got < sizeof length) {
        throw UsageError("--format length: the input ends within a message's length");
    }
    const std::uint32_t size = length[0] | (std::uint32_t{length[1]} << 8) |
                               (std::uint32_t{length[2]} << 16) | (std::uint32_t{length[3]} << 24);
    if (size > 0x7FFFFFFFu) {
        throw UsageError("--format length: a length of " + std::to_string(size) +
                         " is over the largest message, 2147483647 bytes");
    }
    message.resize(size);
    if (std::fread(message.data(), 1, size, in) != size) {
        throw UsageError("--format length: the input ends within a message of " +
                         std::to_string(size) + " bytes");
    }
    return true;
}

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A JSON string whose characters are bytes: escapes as JSON has them, and
// \u0000 to \u00ff for any byte; a raw byte stands for itself.
Bytes FromJson(const Bytes& line) {
    const auto refuse = [](const std::string& why) {
        throw UsageError("--format json: " + why +
                         " (each line is one JSON string, \\u0000 to \\u00ff for bytes)");
    };
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == ' ')) {
        --end;
    }
    if (end < 2 || line[0] != '"' || line[end - 1] != '"') {
        refuse("a line is not a JSON string");
    }
    Bytes bytes;
    for (std::size_t at = 1; at + 1 < end; ++at) {
        const unsigned char c = line[at];
        if (c != '\\') {
            if (c == '"') {
                refuse("a quote inside a string is not escaped");
            }
            bytes.push_back(c);
            continue;
        }
        if (++at + 1 >= end) {
            refuse("a string ends in a backslash");
        }
        switch (line[at]) {
        case '"':
        case '\\':
        case '/':
            bytes.push_back(line[at]);
            break;
        case 'b':
            bytes.push_back('\b');
            break;
        case 'f':
            bytes.push_back('\f');
            break;
        case 'n':
            bytes.push_back('\n');
            break;
        case 'r':
            bytes.push_back('\r');
            break;
        case 't':
            bytes.push_back('\t');
            break;
        case 'u': {
            int value = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = at + 1 < end - 1 ? HexDigit(line[++at]) : -1;
                if (digit < 0) {
                    refuse("\\u takes four hex digits");
                }
                value = value * 16 + digit;
            }
            if (value > 0xFF) {
                refuse("a character past \\u00ff is no byte");
            }
            bytes.push_back(static_cast<unsigned char>(value));
            break;
        }
        default:
            refuse("an unknown escape");
        }
    }
    return bytes;
}

std::string ToJson(const unsigned char* data, std::size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string text = "\"";
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = data[i];
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Past 0x7e too: the line stays ASCII, and a byte is never
            // taken for a piece of a UTF-8 character.
            text += "\\u00";
            text += kHex[c >> 4];
            text += kHex[c & 15];
        } else {
            text += static_cast<char>(c);
        }
    }
    return text + "\"\n";
}

} // namespace

std::optional<Format> FormatNamed(const std::string& name) {
    if (name == "raw") {
        return Format::Raw;
    }
    if (name == "lines") {
        return Format::Lines;
    }
    if (name == "nul") {
        return Format::Nul;
    }
    if (name == "length") {
        return Format::Length;
    }
    if (name == "json") {
        return Format::Json;
    }
    return std::nullopt;
}

bool ReadFramed(std::FILE* in, Format format, Bytes& message) {
    switch (format) {
    case Format::Raw:
        return ReadAll(in, message);
    case Format::Lines:
        if (!ReadUntil(in, '\n', message)) {
            return false;
        }
        // A line typed on Windows.
        if (!message.empty() && message.back() == '\r') {
            message.pop_back();
        }
        return true;
    case Format::Nul:
        return ReadUntil(in, '\0', message);
    case Format::Length:
        return ReadWithLength(in, message);
    case Format::Json: {
        Bytes line;
        if (!ReadUntil(in, '\n', line)) {
            return false;
        }
        message = FromJson(line);
        return true;
    }
    }
    return false;
}

std::string Framed(Format format, const unsigned char* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    switch (format) {
    case Format::Raw:
        return bytes;
    case Format::Lines:
        return bytes + '\n';
    case Format::Nul:
        return bytes + '\0';
    case Format::Length: {
        const auto length = static_cast<std::uint32_t>(size);
        std::string framed;
        for (int shift = 0; shift < 32; shift += 8) {
            framed += static_cast<char>((length >> shift) & 0xFF);
        }
        return framed + bytes;
    }
    case Format::Json:
        return ToJson(data, size);
    }
    return bytes;
}

} // namespace quillrun
