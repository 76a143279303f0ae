// quillrun ping: round trips against a server that echoes, timed.
#include "Commands.h"
#include "Endpoint.h"
#include "Json.h"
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

// The precision comes from the argument: Fixed(2.5, 3) gives "2.500".
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Takes seconds, the unit in which round trips are kept: 0.00125 gives "1.250 ms".
std::string Milliseconds(double seconds) {
    return Fixed(seconds * 1e3, 3) + " ms";
}

// The same bytes are never sent twice in a row, so that an echo of a stale
// message could not pass for the right one.
std::vector<unsigned char> Pattern(std::size_t size, std::uint64_t round) {
    // The cast keeps the low eight bits, so each byte moves on by one from round to round: byte 9
    // is 279 - 256 = 23 in round 0 and 24 in round 1. The pattern comes back after 256 rounds.
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<unsigned char>(i * 31 + round);
    }
    return data;
}

void CheckEcho(const std::vector<unsigned char>& sent, const Message& reply) {
    if (!reply.Delivered()) {
        throw Failure("a reply was longer than --limit, and dropped");
    }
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
    // When standard output is not a terminal nothing is drawn, so redirected text or JSON holds no
    // carriage returns.
    explicit Progress(std::uint64_t total) : m_total(total), m_shown(StdoutIsTerminal()) {}

    void Update(std::uint64_t done) {
        const Clock::time_point now = Clock::now();
        if (!m_shown || now < m_next) {
            return;
        }
        // At most one redraw in 100 ms, however fast the round trips are. The last update may fall
        // inside that pause, so the line need not reach the total before it is cleared.
        m_next = now + std::chrono::milliseconds(100);
        std::printf("\r%llu/%llu round trips", static_cast<unsigned long long>(done),
                    static_cast<unsigned long long>(m_total));
        std::fflush(stdout);
        m_drawn = true;
    }

    ~Progress() {
        if (m_drawn) {
            // Overwrites the line with 40 blanks and returns to its start. With counts of up to 9
            // digits the line takes 9 + 1 + 9 + 12 = 31 columns, so the blanks cover it.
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

// The round trips done so far, and how long they took.
struct Trips {
    LatencyHistogram latencies;
    double elapsed = 0; // seconds, from the first write to the last reply
};

void PrintSummary(const PingSettings& settings, const Trips& trips, bool complete) {
    const std::uint64_t done = trips.latencies.Count();
    const std::uint64_t bytes = done * settings.size;
    const double elapsed = trips.elapsed;
    const double throughput = elapsed > 0 ? 2.0 * static_cast<double>(bytes) / elapsed / 1e6 : 0;
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    const LatencySummary latency = trips.latencies.Summarize();
    const std::string path = ClientPipePath(settings.name, settings.server);
    if (settings.json) {
        PrintLine("{\"pipe\": " + JsonString(path) + ", \"size\": " +
                  std::to_string(settings.size) + ", \"count\": " + std::to_string(settings.count) +
                  ", \"round_trips\": " + std::to_string(done) + ", \"complete\": " +
                  (complete ? "true" : "false") + ", \"bytes_sent\": " + std::to_string(bytes) +
                  ", \"bytes_received\": " + std::to_string(bytes) + ", \"seconds\": " +
                  Fixed(elapsed, 6) + ", \"mb_per_second_both_ways\": " + Fixed(throughput, 2) +
                  ", \"round_trips_per_second\": " + Fixed(rate, 0) +
                  ", \"latency_ms\": {\"min\": " + Fixed(latency.minimum * 1e3, 3) +
                  ", \"median\": " + Fixed(latency.median * 1e3, 3) +
                  ", \"p99\": " + Fixed(latency.p99 * 1e3, 3) +
                  ", \"max\": " + Fixed(latency.maximum * 1e3, 3) + "}}");
        return;
    }
    // "1 round trip", "1 of 5 round trips": the noun follows the last number.
    const std::uint64_t counted = complete ? done : settings.count;
    PrintLine((complete ? "" : std::to_string(done) + " of ") + std::to_string(counted) +
              (counted == 1 ? " round trip of " : " round trips of ") + Bytes(settings.size) +
              " with " + path + (complete ? "" : ", cut short"));
    PrintLine("  bytes       " + std::to_string(bytes) + " sent, " + std::to_string(bytes) +
              " received");
    PrintLine("  throughput  " + Fixed(throughput, 2) + " MB/s both ways, " + Fixed(rate, 0) +
              " round trips/s, " + Milliseconds(elapsed) + " in all");
    PrintLine("  latency     min " + Milliseconds(latency.minimum) + ", median " +
              Milliseconds(latency.median) + ", p99 " + Milliseconds(latency.p99) + ", max " +
              Milliseconds(latency.maximum));
}

// The round trips, timed, into `trips` as they are done, until the count or
// the deadline.
void RoundTrips(const PingSettings& settings, const Deadline& deadline, Trips& trips) {
    Endpoint client(NewClient(settings.name.wide, settings.server.wide));
    ReadLimit replies(settings.limit);
    ConnectWaiting(*client, settings.wait, settings.timeout.duration,
                   ClientPipePath(settings.name, settings.server));

    const Clock::time_point start = Clock::now();
    Progress progress(settings.count);
    for (std::uint64_t round = 0; round < settings.count; ++round) {
        deadline.Check();
        const std::vector<unsigned char> message = Pattern(settings.size, round);
        const Clock::time_point sent = Clock::now();
        WriteBytes(*client, message.data(), message.size());
        Message reply(*client, replies);
        const Clock::time_point received = Clock::now();
        CheckEcho(message, reply);
        trips.latencies.Add(received - sent);
        trips.elapsed = std::chrono::duration<double>(received - start).count();
        progress.Update(round + 1);
    }
}

} // namespace

int Ping(const PingSettings& settings) {
    Trips trips;
    try {
        RunWithin(settings.timeout, [&](const Deadline& deadline) {
            RoundTrips(settings, deadline, trips);
            return kExitSuccess;
        });
    } catch (const TimedOut&) {
        // What was done before the deadline is still worth showing.
        if (trips.latencies.Count() > 0) {
            PrintSummary(settings, trips, false);
        }
        throw;
    }
    PrintSummary(settings, trips, true);
    return kExitSuccess;
}

} // namespace quillrun
