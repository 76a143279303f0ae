#include "Endpoint.h"

namespace quillrun {

IProcessConnection* NewClient(const std::wstring& name, const std::wstring& server) {
    return ClientPipeNew(name.c_str(), server.empty() ? nullptr : server.c_str());
}

std::string PipePath(const std::string& name, const std::string& server) {
    return "\\\\" + server + "\\pipe\\" + name;
}

} // namespace quillrun
