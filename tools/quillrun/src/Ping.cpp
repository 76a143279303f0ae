// quillrun ping: round trips against a server that echoes, timed.
#include "Commands.h"
#include "Endpoint.h"
#include "Latency.h"
#include "Output.h"
#include "Preview.h"
#include "Timeout.h"
#include "platform/Console.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace quillrun {

namespace {

using Clock = std::chrono::steady_clock;

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Milliseconds(double seconds) {
    return Fixed(seconds * 1e3, 3) + " ms";
}

// The same bytes are never sent twice in a row, so that an echo of a stale
// message could not pass for the right one.
std::vector<unsigned char> Pattern(std::size_t size, std::uint64_t round) {
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<unsigned char>(i * 31 + round);
    }
    return data;
}

void CheckEcho(const std::vector<unsigned char>& sent, const Message& reply) {
    if (reply.Size() == 0 && !sent.empty()) {
        throw Failure("the server dropped a message of " + Bytes(sent.size()) +
                      " as over its limit; try a smaller --size");
    }
    if (reply.Size() != sent.size() || std::memcmp(reply.Data(), sent.data(), sent.size()) != 0) {
        throw Failure("the reply differs from the message: is the server echoing (not "
                      "started with --reply none)?");
    }
}

// Rewrites one line in place; only ever shown on a terminal.
class Progress {
public:
    explicit Progress(std::uint64_t total) : m_total(total), m_shown(StdoutIsTerminal()) {}

    void Update(std::uint64_t done) {
        const Clock::time_point now = Clock::now();
        if (!m_shown || now < m_next) {
            return;
        }
        m_next = now + std::chrono::milliseconds(100);
        std::printf("\r%llu/%llu round trips", static_cast<unsigned long long>(done),
                    static_cast<unsigned long long>(m_total));
        std::fflush(stdout);
        m_drawn = true;
    }

    ~Progress() {
        if (m_drawn) {
            std::printf("\r%40s\r", "");
            std::fflush(stdout);
        }
    }

private:
    std::uint64_t m_total;
    bool m_shown;
    bool m_drawn = false;
    Clock::time_point m_next = Clock::now();
};

// The round trips, timed; the summary is printed only once all are done.
int RoundTrips(const PingSettings& settings) {
    Endpoint client(NewClient(settings.name.wide, settings.server.wide));
    client->Connect();

    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(settings.count)); // at most 10^8
    const Clock::time_point start = Clock::now();
    {
        Progress progress(settings.count);
        for (std::uint64_t round = 0; round < settings.count; ++round) {
            const std::vector<unsigned char> message = Pattern(settings.size, round);
            const Clock::time_point sent = Clock::now();
            WriteBytes(*client, message.data(), message.size());
            Message reply(*client);
            latencies.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
            CheckEcho(message, reply);
            progress.Update(round + 1);
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    const std::uint64_t bytes = settings.count * settings.size;
    const LatencySummary latency = Summarize(latencies);
    const std::string server = settings.server.text.empty() ? "." : settings.server.text;
    PrintLine(std::to_string(settings.count) + " round trips of " + Bytes(settings.size) +
              " with " + PipePath(settings.name.text, server));
    PrintLine("  bytes       " + std::to_string(bytes) + " sent, " + std::to_string(bytes) +
              " received");
    PrintLine("  throughput  " +
              Fixed(elapsed > 0 ? 2.0 * static_cast<double>(bytes) / elapsed / 1e6 : 0, 2) +
              " MB/s both ways, " +
              Fixed(elapsed > 0 ? static_cast<double>(settings.count) / elapsed : 0, 0) +
              " round trips/s, " + Milliseconds(elapsed) + " in all");
    PrintLine("  latency     min " + Milliseconds(latency.minimum) + ", median " +
              Milliseconds(latency.median) + ", p99 " + Milliseconds(latency.p99) + ", max " +
              Milliseconds(latency.maximum));
    return kExitSuccess;
}

} // namespace

int Ping(const PingSettings& settings) {
    return RunWithin(settings.timeout, [&settings] { return RoundTrips(settings); });
}

} // namespace quillrun
