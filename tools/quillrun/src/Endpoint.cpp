/*
 * Creates pipe clients, connects them with retries while the server is busy, and builds the paths
 * shown to the user; a caller creates a client, passes it to ConnectWaiting and then exchanges
 * messages over it.
 */
#include "Endpoint.h"

#include "Output.h"
#include "platform/Console.h"

namespace quillrun {

IProcessConnection* NewClient(const std::wstring& name, const std::wstring& server) {
    return ClientPipeNew(name.c_str(), server.empty() ? nullptr : server.c_str());
}

void ConnectWaiting(IProcessConnection& client, std::chrono::milliseconds wait,
                    std::chrono::milliseconds timeout, const std::string& path) {
    constexpr unsigned long kPipeBusy = 231;
    // The shorter limit wins: a wait of 10 s with a timeout of 3 s gives up after 3 s, and a
    // timeout of 0 leaves the 10 s.
    const auto deadline =
        std::chrono::steady_clock::now() + (timeout.count() > 0 ? std::min(wait, timeout) : wait);
    bool told = false;
    for (;;) {
        try {
            client.Connect();
            return;
        } catch (const CNamedPipeIOException& error) {
            // The clock is read after a failed try, so even a `wait` of zero gets one attempt. An
            // error other than busy is rethrown at once.
            if (error.GetErrorCode() != kPipeBusy || std::chrono::steady_clock::now() >= deadline) {
                throw;
            }
        }
        if (!told && StderrIsTerminal()) {
            PrintError("waiting for " + path + ": it is busy, its server serves another client");
            told = true;
        }
    }
}

std::string PipePath(const std::string& name, const std::string& server) {
    return "\\\\" + server + "\\pipe\\" + name;
}

std::string ClientPipePath(const Name& name, const Name& server) {
    return PipePath(name.text, server.text.empty() ? "." : server.text);
}

} // namespace quillrun
