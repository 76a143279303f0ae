// quillrun serve: one server endpoint, serving one client after another.
#include "CallCanceller.h"
#include "Commands.h"
#include "Endpoint.h"
#include "Json.h"
#include "Output.h"
#include "PipeNames.h"
#include "Preview.h"
#include "Timeout.h"
#include "platform/StopSignal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>

namespace quillrun {

namespace {

constexpr unsigned long kBrokenPipe = 109; // the client has closed its end
constexpr unsigned long kNoData = 232;     // the client opened and closed before Connect

// What the loop has done so far, for its last line.
struct Tally {
    std::uint64_t clients = 0;
    std::uint64_t messages = 0;

    std::string Summary() const {
        return "stopped after " + Plural(clients, "client", "clients") + ", " +
               Plural(messages, "message", "messages");
    }
};

// Ctrl-C comes while the loop is blocked in Connect, in Read, or in the flush
// of an echo. The signal's thread cancels that call, which fails with 995;
// the loop sees the request and ends the ordinary way: Disconnect, Close,
// PipeDelete and its last line, whether or not a client is connected. The
// deadline of --timeout stops it the same way: its watchdog cancels the call
// that waits past it, and the loop looks at it between calls.
class StopHandler {
public:
    // On the serving thread: the calls it makes from now on can be stopped.
    explicit StopHandler(const Deadline& deadline)
        : m_deadline(deadline), m_signal([this] { m_canceller.CancelUntilSeen(); }),
          m_watchdog(m_canceller, deadline) {}
    // Whatever the way out of the loop, a request being served ends before
    // the StopSignal waits for its thread.
    ~StopHandler() { m_canceller.Acknowledge(); }
    StopHandler(const StopHandler&) = delete;
    StopHandler& operator=(const StopHandler&) = delete;

    bool Requested() const { return m_canceller.Requested() || m_deadline.Passed(); }

    // The loop has seen the request and makes no more calls to be cancelled.
    void Seen() { m_canceller.Acknowledge(); }

    // A pipe failure that the request caused.
    bool Caused(const CNamedPipeIOException& error) const {
        return Requested() && error.GetErrorCode() == kCancelledCall;
    }

private:
    const Deadline& m_deadline;
    CallCanceller m_canceller; // before the signal and the watchdog, whose threads use it
    StopSignal m_signal;
    Watchdog m_watchdog;
};

// --summary: a line with the rates since the last one, once the period has
// passed and a message comes. Without messages there is nothing to say.
class RateSummary {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateSummary(std::chrono::milliseconds every) : m_every(every) {}

    void Count(std::size_t bytes) {
        if (m_every.count() == 0) {
            return;
        }
        ++m_messages;
        m_bytes += bytes;
        if (Clock::now() - m_since >= m_every) {
            Print();
        }
    }

    // A client left: what it sent since the last line, so that a client
    // that comes and goes within one period is not left out.
    void ClientLeft() {
        if (m_every.count() > 0 && m_messages > 0) {
            Print();
        }
    }

private:
    void Print() {
        const Clock::time_point now = Clock::now();
        const double seconds = std::max(std::chrono::duration<double>(now - m_since).count(), 1e-6);
        char rates[128];
        std::snprintf(rates, sizeof rates, "%.0f messages/s, %.2f MB/s",
                      static_cast<double>(m_messages) / seconds,
                      static_cast<double>(m_bytes) / seconds / 1e6);
        PrintLine(
            TimeOfDay() + " " + Plural(m_messages, "message", "messages") + ", " +
            Plural(m_bytes, "byte", "bytes") + " in " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - m_since).count()) +
            " ms: " + rates);
        m_since = now;
        m_messages = 0;
        m_bytes = 0;
    }

    std::chrono::milliseconds m_every;
    Clock::time_point m_since = Clock::now();
    std::uint64_t m_messages = 0;
    std::uint64_t m_bytes = 0;
};

std::string Stamp(std::uint64_t client) {
    return TimeOfDay() + " client " + std::to_string(client);
}

// One client's messages, until it leaves. A failure on this connection ends
// the connection only; the server goes on to the next client.
void Converse(IProcessConnection& server, const ServeSettings& settings, Tally& tally,
              RateSummary& rates, StopHandler& stop) {
    const std::uint64_t client = tally.clients;
    std::uint64_t count = 0;
    try {
        while (!stop.Requested()) {
            Message message(server);
            ++count;
            ++tally.messages;
            rates.Count(message.Size());
            const std::string prefix = settings.quiet
                                           ? std::string()
                                           : Stamp(client) + " #" + std::to_string(count) + ": ";
            if (!message.Delivered()) {
                if (settings.json) {
                    PrintLine(JsonLine(count, "\"client\": " + std::to_string(client) +
                                                  ", \"dropped\": true, \"limit\": " +
                                                  std::to_string(settings.limit)));
                } else if (!settings.quiet) {
                    PrintLine(prefix + "dropped, over the limit of " +
                              Bytes(static_cast<std::uint64_t>(settings.limit)));
                }
                // The sender waits for an answer to every message; an empty
                // one tells it that nothing arrived.
                if (settings.echo) {
                    WriteBytes(server, nullptr, 0);
                }
                continue;
            }
            if (settings.json) {
                PrintLine(JsonLine(
                    count, "\"client\": " + std::to_string(client) +
                               ", \"received\": " + JsonMessage(message.Data(), message.Size())));
            } else if (!settings.quiet) {
                PrintLine(prefix + Describe(message.Data(), message.Size()));
            }
            if (settings.echo) {
                WriteBytes(server, message.Data(), message.Size());
            }
        }
    } catch (const CNamedPipeIOException& error) {
        if (!stop.Caused(error)) {
            if (error.GetErrorCode() != kBrokenPipe) {
                PrintLine(Stamp(client) + ": " + error.what() + " (code " +
                          std::to_string(error.GetErrorCode()) + ")");
            }
            PrintLine(Stamp(client) + " gone after " + Plural(count, "message", "messages"));
            rates.ClientLeft();
            return;
        }
    } catch (const std::bad_alloc&) {
        // A length over the limit is dropped unread, but one within it is
        // allocated in full once its body has begun to arrive, and a large
        // limit may allow more than memory holds; a negative length fails as
        // an impossible allocation. The
        // rest of that message is still in the pipe, so the connection
        // cannot go on.
        PrintLine(Stamp(client) + ": announced a message too large to hold in memory");
        PrintLine(Stamp(client) + " gone after " + Plural(count, "message", "messages"));
        rates.ClientLeft();
        return;
    }
    // The request to stop came between two calls, or ended the one that
    // waited.
    stop.Seen();
    PrintLine(Stamp(client) + " disconnected after " + Plural(count, "message", "messages") +
              ", to stop");
    rates.ClientLeft();
}

std::string Settings(const ServeSettings& settings) {
    return "limit " + Bytes(static_cast<std::uint64_t>(settings.limit)) + ", buffers " +
           std::to_string(settings.inBuffer) + "/" + std::to_string(settings.outBuffer) + ", " +
           AccessDescription(settings.access) + ", " + (settings.echo ? "echo" : "no replies");
}

} // namespace

int Serve(const ServeSettings& settings) {
    // Looked at before our instance exists, which would answer for itself.
    const bool shared = LocalPipeExists(settings.name);
    Endpoint server(ServerPipeNew(settings.name.wide.c_str(), settings.outBuffer, settings.inBuffer,
                                  settings.limit, settings.access == Access::PlatformDefault));
    const Deadline deadline(settings.timeout);
    Tally tally;
    RateSummary rates(settings.summaryEvery);
    StopHandler stop(deadline);
    PrintLine("listening on " + PipePath(settings.name.text) +
              (shared ? ", as one more instance: another server has this name already, and "
                        "each client reaches one of the two"
                      : ""));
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
        Converse(*server, settings, tally, rates, stop);
        server->Disconnect();
        if (tally.clients == settings.clients) {
            break;
        }
    }
    stop.Seen();
    server->Disconnect();
    server.Close();
    PrintLine(tally.Summary());
    // Stopped by the deadline, or done only after it (the last client cut
    // short): a failure for whoever runs us from a script.
    deadline.Check();
    return kExitSuccess;
}

} // namespace quillrun
