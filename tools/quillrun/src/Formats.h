// How messages are framed in a stream of bytes: what `send --stdin` reads
// and what `send --output` writes, with `--format`.
#ifndef QUILLRUN_TOOL_FORMATS_H
#define QUILLRUN_TOOL_FORMATS_H

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quillrun {

enum class Format {
    Raw,    // the bytes as they are: all of the input is one message
    Lines,  // a message per line, ended by \n (a \r before it is dropped on input)
    Nul,    // a message per piece, ended by a zero byte
    Length, // each message after its length, 4 bytes little-endian, as on the pipe
    Json,   // a JSON string per line, its characters U+0000 to U+00FF the bytes
};

// The format `name` stands for ("raw", "lines", "nul", "length", "json"),
// or nothing.
std::optional<Format> FormatNamed(const std::string& name);

// Reads the next message in `format` from `in` into `message`. False at the
// end of the input. A message cut short by the end (a length with fewer
// bytes after it) or a JSON line that is no string of bytes is a
// UsageError that names the message.
bool ReadFramed(std::FILE* in, Format format, std::vector<unsigned char>& message);

// The bytes that carry one message in `format`.
std::string Framed(Format format, const unsigned char* data, std::size_t size);

} // namespace quillrun

#endif
