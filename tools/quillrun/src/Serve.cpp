// quillrun serve: one server endpoint, serving one client after another.
#include "Commands.h"
#include "Endpoint.h"
#include "Output.h"
#include "Preview.h"
#include "platform/StopSignal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace quillrun {

namespace {

constexpr unsigned long kBrokenPipe = 109; // the client has closed its end
constexpr unsigned long kNoData = 232;     // the client opened and closed before Connect

std::string Plural(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What the loop has done so far; read by the stop handler too, for its last
// line.
struct Tally {
    std::atomic<std::uint64_t> clients{0};
    std::atomic<std::uint64_t> messages{0};

    std::string Summary() const {
        return "stopped after " + Plural(clients, "client", "clients") + ", " +
               Plural(messages, "message", "messages");
    }
};

// Ctrl-C comes while the loop is blocked in Connect or in Read, and the
// library can interrupt neither. The handler therefore ends the wait itself:
//  - No client connected: it opens our own pipe as a client (one TryConnect,
//    which never waits). The blocked Connect returns, the loop sees the
//    request and ends the ordinary way, with Disconnect, Close and PipeDelete.
//  - A client connected: TryConnect finds the pipe busy. Only that client can
//    end the Read we are blocked in, and it may never do so; so we print our
//    last line, flush, and end the process. The system closes the pipe as
//    for any process that ends, the client sees a broken pipe, and nothing is
//    lost: the library keeps no state beyond its handles.
// A second Ctrl-C while the first is being served ends the process at once.
class StopHandler {
public:
    StopHandler(const Name& name, const Tally& tally) : m_name(name), m_tally(tally) {}
    StopHandler(const StopHandler&) = delete;
    StopHandler& operator=(const StopHandler&) = delete;
    ~StopHandler() {
        if (m_selfClient != nullptr) {
            m_selfClient->Close();
            PipeDelete(&m_selfClient);
        }
    }

    bool Requested() const { return m_requested; }

    // Runs on the StopSignal's thread.
    void OnStop() {
        if (m_requested.exchange(true)) {
            EndProcess("interrupted again before it could stop");
        }
        IProcessConnection* self = ClientPipeNew(m_name.wide.c_str(), nullptr);
        if (self->TryConnect()) {
            // Kept open until the loop has seen it: a client that left before
            // Connect noticed it could make Connect fail instead of return.
            m_selfClient = self;
            return;
        }
        PipeDelete(&self);
        EndProcess("interrupted while a client was connected");
    }

private:
    [[noreturn]] void EndProcess(const char* why) {
        // Holding the output lock, so that no line of the loop's is cut off.
        auto lock = LockOutput();
        std::fputs((m_tally.Summary() + " (" + why + ")\n").c_str(), stdout);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(kExitSuccess);
    }

    const Name& m_name;
    const Tally& m_tally;
    std::atomic<bool> m_requested{false};
    IProcessConnection* m_selfClient = nullptr; // written before the loop can see the request
};

std::string Stamp(std::uint64_t client) {
    return TimeOfDay() + " client " + std::to_string(client);
}

// One client's messages, until it leaves. A failure on this connection ends
// the connection only; the server goes on to the next client.
void Converse(IProcessConnection& server, const ServeSettings& settings, Tally& tally) {
    const std::uint64_t client = tally.clients;
    std::uint64_t count = 0;
    try {
        for (;;) {
            Received message(server);
            ++count;
            ++tally.messages;
            const std::string prefix = Stamp(client) + " #" + std::to_string(count) + ": ";
            if (!message.Delivered()) {
                PrintLine(prefix + "dropped, over the limit of " +
                          Bytes(static_cast<std::uint64_t>(settings.limit)));
                // The sender waits for an answer to every message; an empty
                // one tells it that nothing arrived.
                if (settings.echo) {
                    WriteBytes(server, nullptr, 0);
                }
                continue;
            }
            PrintLine(prefix + Describe(message.Data(), message.Size()));
            if (settings.echo) {
                WriteBytes(server, message.Data(), message.Size());
            }
        }
    } catch (const CNamedPipeIOException& error) {
        if (error.GetErrorCode() != kBrokenPipe) {
            PrintLine(Stamp(client) + ": " + error.what() + " (code " +
                      std::to_string(error.GetErrorCode()) + ")");
        }
    } catch (const std::bad_alloc&) {
        // Read allocates whatever length the client announces (a negative
        // one included) before it looks at the limit. The rest of that
        // message is still in the pipe, so the connection cannot go on.
        PrintLine(Stamp(client) + ": announced a message too large to hold in memory");
    }
    PrintLine(Stamp(client) + " gone after " + Plural(count, "message", "messages"));
}

std::string Settings(const ServeSettings& settings) {
    return "limit " + Bytes(static_cast<std::uint64_t>(settings.limit)) + ", buffers " +
           std::to_string(settings.inBuffer) + "/" + std::to_string(settings.outBuffer) + ", " +
           (settings.restricted ? "restricted access" : "default security") + ", " +
           (settings.echo ? "echo" : "no replies");
}

} // namespace

int Serve(const ServeSettings& settings) {
    Endpoint server(ServerPipeNew(settings.name.wide.c_str(), settings.outBuffer, settings.inBuffer,
                                  settings.limit, !settings.restricted));
    Tally tally;
    StopHandler stop(settings.name, tally);
    {
        StopSignal signal([&stop] { stop.OnStop(); });
        PrintLine("listening on " + PipePath(settings.name.text));
        PrintLine("  " + Settings(settings) + "; Ctrl-C stops");
        // A Connect that fails again and again for a reason of our own would
        // otherwise spin. A client that is gone before or while it connects
        // is that client's affair: it costs only a line.
        constexpr int kFailuresInARow = 3;
        int failures = 0;
        while (!stop.Requested()) {
            try {
                server->Connect();
                failures = 0;
            } catch (const CNamedPipeIOException& error) {
                if (stop.Requested()) {
                    break;
                }
                if (error.GetErrorCode() == kNoData || error.GetErrorCode() == kBrokenPipe) {
                    PrintLine(TimeOfDay() + " a client left before it was served");
                    server->Disconnect();
                    continue;
                }
                ReportPipeError(error);
                server->Disconnect();
                if (++failures == kFailuresInARow) {
                    return kExitPipeError;
                }
                continue;
            }
            if (stop.Requested()) {
                break;
            }
            ++tally.clients;
            PrintLine(Stamp(tally.clients) + " connected");
            Converse(*server, settings, tally);
            server->Disconnect();
            if (tally.clients == settings.clients) {
                break;
            }
        }
    }
    server->Disconnect();
    server.Reset();
    PrintLine(tally.Summary());
    return kExitSuccess;
}

} // namespace quillrun
