#include "ServeInstance.h"

#include "CallCanceller.h"
#include "Json.h"
#include "Output.h"
#include "Preview.h"
#include "Timeout.h"

#include <new>
#include <string>

namespace quillrun {

namespace {

constexpr unsigned long kBrokenPipe = 109; // the client has closed its end
constexpr unsigned long kNoData = 232;     // the client opened and closed before Connect

// A request to stop comes while the instance is blocked in Connect, in Read,
// or in the flush of an echo. The requesting thread cancels that call,
// which fails with 995; the loop sees the request and ends the ordinary way,
// whether or not a client is connected. The deadline of --timeout stops it
// the same way: its watchdog cancels the call that waits past it, and the
// loop looks at it between calls.
class InstanceStop {
public:
    // On the instance's thread: the calls it makes from now on can be stopped.
    explicit InstanceStop(ServeRun& run) : m_run(run), m_watchdog(m_canceller, run.TimeLimit()) {
        m_run.Watch(m_canceller);
    }
    // Whatever the way out of the loop, no request waits for this thread
    // any more.
    ~InstanceStop() {
        m_canceller.Acknowledge();
        m_run.Forget(m_canceller);
    }
    InstanceStop(const InstanceStop&) = delete;
    InstanceStop& operator=(const InstanceStop&) = delete;

    bool Requested() const { return m_run.StopRequested() || m_canceller.Requested(); }

    // The loop has seen the request and makes no more calls to be cancelled.
    void Seen() { m_canceller.Acknowledge(); }

    // A pipe failure that the request caused.
    bool Caused(const CNamedPipeIOException& error) const {
        return Requested() && error.GetErrorCode() == kCancelledCall;
    }

    const CallCanceller& Canceller() const { return m_canceller; }

private:
    ServeRun& m_run;
    CallCanceller m_canceller; // before the watchdog, whose thread uses it
    Watchdog m_watchdog;
};

// One client's messages, until it leaves. A failure on this connection ends
// the connection only; the instance goes on to the next client.
void Converse(IProcessConnection& server, const std::string& who, const std::string& jsonWho,
              ServeRun& run, InstanceStop& stop) {
    const ServeSettings& settings = run.Settings();
    std::uint64_t count = 0;
    try {
        while (!stop.Requested()) {
            Message message(server);
            ++count;
            run.CountMessage(message.Size());
            const std::string prefix =
                settings.quiet ? std::string()
                               : TimeOfDay() + who + " #" + std::to_string(count) + ": ";
            if (!message.Delivered()) {
                if (settings.json) {
                    PrintLine(JsonLine(count, jsonWho + ", \"dropped\": true, \"limit\": " +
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
                PrintLine(JsonLine(count, jsonWho + ", \"received\": " +
                                              JsonMessage(message.Data(), message.Size())));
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
                PrintLine(TimeOfDay() + who + ": " + error.what() + " (code " +
                          std::to_string(error.GetErrorCode()) + ")");
            }
            PrintLine(TimeOfDay() + who + " gone after " + Plural(count, "message", "messages"));
            run.ClientLeft();
            return;
        }
    } catch (const std::bad_alloc&) {
        // A length over the limit is dropped unread, but one within it is
        // allocated in full once its body has begun to arrive, and a large
        // limit may allow more than memory holds; a negative length fails as
        // an impossible allocation. The rest of that message is still in the
        // pipe, so the connection cannot go on.
        PrintLine(TimeOfDay() + who + ": announced a message too large to hold in memory");
        PrintLine(TimeOfDay() + who + " gone after " + Plural(count, "message", "messages"));
        run.ClientLeft();
        return;
    }
    // The request to stop came between two calls, or ended the one that
    // waited.
    stop.Seen();
    PrintLine(TimeOfDay() + who + " disconnected after " + Plural(count, "message", "messages") +
              ", to stop");
    run.ClientLeft();
}

} // namespace

int ServeInstance(IProcessConnection& server, std::size_t instance, ServeRun& run) {
    InstanceStop stop(run);
    const std::string where = run.Where(instance);
    // A Connect that fails again and again for a reason of our own would
    // otherwise spin. A client that is gone before or while it connects
    // is that client's affair: it costs only a line.
    constexpr int kFailuresInARow = 3;
    int failures = 0;
    int exitCode = kExitSuccess;
    while (!stop.Requested()) {
        try {
            server.Connect();
            failures = 0;
        } catch (const CNamedPipeIOException& error) {
            if (stop.Requested()) {
                break;
            }
            if (error.GetErrorCode() == kNoData || error.GetErrorCode() == kBrokenPipe) {
                PrintLine(TimeOfDay() + where + " a client left before it was served");
                server.Disconnect();
                continue;
            }
            ReportPipeError(error);
            server.Disconnect();
            if (++failures == kFailuresInARow) {
                exitCode = kExitPipeError;
                stop.Seen();
                run.RequestStop(&stop.Canceller());
                break;
            }
            continue;
        }
        if (stop.Requested()) {
            break;
        }
        const std::uint64_t client = run.TakeClientNumber();
        if (client == 0) {
            // Another instance took the last client --clients allows.
            PrintLine(TimeOfDay() + where + " a client came after the last one asked for");
            break;
        }
        const std::string who = where + " client " + std::to_string(client);
        // --json names the instance too when there are several.
        const std::string jsonWho =
            (where.empty() ? std::string() : "\"instance\": " + std::to_string(instance) + ", ") +
            "\"client\": " + std::to_string(client);
        PrintLine(TimeOfDay() + who + " connected");
        Converse(server, who, jsonWho, run, stop);
        server.Disconnect();
        run.ClientDone(stop.Canceller());
    }
    stop.Seen();
    server.Disconnect();
    return exitCode;
}

} // namespace quillrun
