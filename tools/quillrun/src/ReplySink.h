// Where a client's received messages go: their bytes to --output in its
// --format, and the lines that describe them to standard output, or to
// standard error when the bytes take standard output.
#ifndef QUILLRUN_TOOL_REPLYSINK_H
#define QUILLRUN_TOOL_REPLYSINK_H

#include "Formats.h"

#include <QuillrunOwned.h>

#include <fstream>
#include <string>

namespace quillrun {

class Sink {
public:
    // `output`: a file, "-" for standard output, or empty for no bytes at
    // all. A file that cannot be written is a UsageError.
    Sink(const std::string& output, Format format);

    // A line that describes a message.
    void Line(const std::string& line) const;

    // The message's bytes, framed; a Failure when they cannot be written.
    void Write(const Message& message);

private:
    bool m_toStdout;
    Format m_format;
    std::ofstream m_file;
    std::string m_name;
};

} // namespace quillrun

#endif
