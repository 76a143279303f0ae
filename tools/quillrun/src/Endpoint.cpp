#include "Endpoint.h"

#include <limits>
#include <stdexcept>

namespace quillrun {

void Endpoint::Reset() {
    if (m_connection != nullptr) {
        m_connection->Close();
        PipeDelete(&m_connection);
    }
}

IProcessConnection* NewClient(const std::wstring& name, const std::wstring& server) {
    return ClientPipeNew(name.c_str(), server.empty() ? nullptr : server.c_str());
}

std::string PipePath(const std::string& name, const std::string& server) {
    return "\\\\" + server + "\\pipe\\" + name;
}

void WriteBytes(IProcessConnection& connection, const unsigned char* data, std::size_t size) {
    static const unsigned char kNothing = 0;
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("a message holds at most 2147483647 bytes");
    }
    connection.Write(data != nullptr ? data : &kNothing, static_cast<int>(size));
}

} // namespace quillrun
