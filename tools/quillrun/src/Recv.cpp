// quillrun recv: a client that only listens, printing each message its
// server sends until the server closes the connection.
#include "Commands.h"
#include "Endpoint.h"
#include "Json.h"
#include "Output.h"
#include "Preview.h"
#include "ReplySink.h"
#include "Timeout.h"

namespace quillrun {

namespace {

// Read's codes for a server that has closed its end: the way such a
// conversation ends.
bool ServerClosed(const CNamedPipeIOException& error) {
    constexpr unsigned long kBrokenPipe = 109;
    constexpr unsigned long kPipeNotConnected = 233;
    return error.GetErrorCode() == kBrokenPipe || error.GetErrorCode() == kPipeNotConnected;
}

} // namespace

int Recv(const RecvSettings& settings) {
    Sink sink(settings.output, settings.outputFormat);
    std::uint64_t count = 0;
    RunWithin(settings.timeout, [&](const Deadline& deadline) {
        Endpoint client(NewClient(settings.name.wide, settings.server.wide));
        ReadLimit messages(settings.limit);
        ConnectWaiting(*client, settings.wait, settings.timeout.duration,
                       ClientPipePath(settings.name, settings.server));
        for (;;) {
            deadline.Check();
            try {
                Message message(*client, messages);
                ++count;
                if (!message.Delivered()) {
                    sink.Line(settings.json ? JsonLine(count, "\"dropped\": true")
                                            : "dropped a message longer than --limit");
                    continue;
                }
                sink.Line(settings.json
                              ? JsonLine(count, "\"received\": " +
                                                    JsonMessage(message.Data(), message.Size()))
                              : "received " + Describe(message.Data(), message.Size()));
                sink.Write(message);
            } catch (const CNamedPipeIOException& error) {
                if (!ServerClosed(error)) {
                    throw;
                }
                return kExitSuccess;
            }
        }
    });
    if (!settings.json) {
        sink.Line("the server closed the connection after " + Plural(count, "message", "messages"));
    }
    return kExitSuccess;
}

} // namespace quillrun
