// Making and connecting the tool's endpoints, and the paths it shows.
#include "Endpoint.h"

#include "Output.h"
#include "Utf8.h"
#include "platform/Console.h"

#include <win32_api.h>

#include <algorithm>

namespace quillrun {

IProcessConnection* NewClient(const std::wstring& name, const std::wstring& server) {
    return ClientPipeNew(name.c_str(), server.empty() ? nullptr : server.c_str());
}

void ConnectWaiting(IProcessConnection& client, std::chrono::milliseconds wait,
                    std::chrono::milliseconds timeout, const std::string& path) {
    if (wait.count() == 0) {
        client.Connect();
        return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + (timeout.count() > 0 ? std::min(wait, timeout) : wait);
    const bool timeoutFirst = timeout.count() > 0 && timeout <= wait;
    const std::wstring widePath = Utf8ToWide(path).value_or(std::wstring());
    bool told = false;
    for (;;) {
        // We wait for a free instance ourselves, within what is left: the
        // library's Connect waits its 5 s for a busy pipe whatever --wait
        // says. Connect comes once an instance listens, or the pipe is gone
        // (for its own error), and then seldom waits: only when another
        // client takes the instance first.
        if (!::WaitNamedPipeW(widePath.c_str(), 1) && ::GetLastError() == ERROR_SEM_TIMEOUT) {
            if (!told && StderrIsTerminal()) {
                PrintError("waiting for " + path +
                           ": it is busy, its server serves another client");
                told = true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            constexpr std::int64_t kLongestWait = 0x7FFFFFFF; // milliseconds, far from "forever"
            if (left.count() <= 0 ||
                (!::WaitNamedPipeW(widePath.c_str(), static_cast<DWORD>(std::min<std::int64_t>(
                                                         left.count(), kLongestWait))) &&
                 ::GetLastError() == ERROR_SEM_TIMEOUT && Clock::now() >= deadline)) {
                if (timeoutFirst) {
                    // The watchdog's to end, as "timed out": it cancels
                    // this Connect at the latest as it waits.
                    client.Connect();
                    return;
                }
                throw CNamedPipeIOException("Pipe " + path + " is still busy after waiting",
                                            ERROR_PIPE_BUSY);
            }
            continue;
        }
        try {
            client.Connect();
            return;
        } catch (const CNamedPipeIOException& error) {
            if (error.GetErrorCode() != ERROR_PIPE_BUSY || Clock::now() >= deadline) {
                throw;
            }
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
