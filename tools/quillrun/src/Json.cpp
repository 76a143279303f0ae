// Escaping text for the tool's JSON output.
#include "Json.h"

#include "Output.h"
#include "Preview.h"

#include <cstdio>

namespace quillrun {

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string JsonMessage(const unsigned char* data, std::size_t size) {
    return "{\"size\": " + std::to_string(size) +
           ", \"preview\": " + JsonString(Describe(data, size)) + "}";
}

std::string JsonLine(std::uint64_t number, const std::string& members) {
    return "{\"time\": " + JsonString(TimeOfDay()) + ", \"message\": " + std::to_string(number) +
           ", " + members + "}";
}

} // namespace quillrun
