// Writing what a client receives: the bytes in their format, the lines
// beside them.
#include "ReplySink.h"

#include "Output.h"
#include "platform/Console.h"

#include <cstdio>
#include <filesystem>

namespace quillrun {

Sink::Sink(const std::string& output, Format format) : m_toStdout(output == "-"), m_format(format) {
    if (m_toStdout) {
        SetStdoutBinary();
        m_name = "standard output";
    } else if (!output.empty()) {
        m_file.open(std::filesystem::u8path(output), std::ios::binary | std::ios::trunc);
        if (!m_file) {
            throw UsageError("cannot write the file '" + output + "'");
        }
        m_name = "the file '" + output + "'";
    }
}

void Sink::Line(const std::string& line) const {
    if (m_toStdout) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    } else {
        PrintLine(line);
    }
}

void Sink::Write(const Message& message) {
    const std::string bytes = Framed(m_format, message.Data(), message.Size());
    if (bytes.empty()) {
        return;
    }
    bool written = true;
    if (m_toStdout) {
        written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() &&
                  std::fflush(stdout) == 0;
    } else if (m_file.is_open()) {
        written = static_cast<bool>(
            m_file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush());
    }
    if (!written) {
        throw Failure("cannot write the reply to " + m_name);
    }
}

} // namespace quillrun
