// Many clients at once (Linux): one server process with N instances of a
// pipe and a thread each, waiting in Connect, and N client processes that
// connect at the same moment and then make round trips of 64 B and 4 KiB,
// alternately, for a fixed time (N = 1, 4, 16, 32, 64). Beside it, in the same run and interleaved
// with it, the same server shape over raw AF_UNIX stream sockets ("A"): a
// thread per accepted connection, 4-byte length frames. Per N it prints the
// aggregate round trips per second, the slowest client's median and p99,
// and the connect time's p50 and p99, each the median over rounds.
#include "support/BenchHarness.h"
#include "support/BenchProcess.h"
#include "support/PipeExchange.h"
#include "support/linux/UnixSocket.h"

#include "Quillrun.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qrbench {

namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;
constexpr std::uint32_t kSizes[] = {64, 4096};

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU time of this process so far, user and system.
double CpuUs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void SleepUntil(std::int64_t ns) {
    const std::int64_t left = ns - NowNs();
    if (left > 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    }
}

// One client's figures, as its process writes them to its result file.
struct ClientFigures {
    double connectUs = 0;
    long long roundTrips = 0;
    std::int64_t startNs = 0;
    std::int64_t endNs = 0;
    double medianUs = 0;
    double p99Us = 0;
    double cpuUs = 0; // while it made its round trips
};

// The client's side of one method: connect, then one round trip.
class ClientEnd {
public:
    virtual ~ClientEnd() = default;
    // Before the clock starts: what a process does once before its first
    // connect (loading, first calls), so that the connect alone is timed.
    virtual void Prepare(const std::string& address) = 0;
    virtual void Connect(const std::string& address) = 0;
    virtual bool RoundTrip(const unsigned char* data, std::uint32_t size) = 0;
};

class PipeClient : public ClientEnd {
public:
    ~PipeClient() override {
        if (m_end != nullptr) {
            m_end->FreeBuffer(&m_reply);
            m_end->Close();
            PipeDelete(&m_end);
        }
    }
    void Prepare(const std::string& address) override {
        m_end = ClientPipeNew(Widen(address).c_str(), nullptr);
        WaitNamedPipeW(Widen(address).c_str(), 1); // one look at the namespace
    }
    void Connect(const std::string&) override { m_end->Connect(); }
    bool RoundTrip(const unsigned char* data, std::uint32_t size) override {
        m_end->Write(data, static_cast<int>(size));
        m_end->FreeBuffer(&m_reply);
        const int got = m_end->Read(&m_reply);
        return got == static_cast<int>(size) && (size == 0 || m_reply[size - 1] == data[size - 1]);
    }

private:
    IProcessConnection* m_end = nullptr;
    unsigned char* m_reply = nullptr;
};

class SocketClient : public ClientEnd {
public:
    ~SocketClient() override {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    void Prepare(const std::string&) override { close(socket(AF_UNIX, SOCK_STREAM, 0)); }
    void Connect(const std::string& address) override { m_fd = ConnectUnixSocket(address); }
    bool RoundTrip(const unsigned char* data, std::uint32_t size) override {
        std::uint32_t got = 0;
        return SendSocketFrame(m_fd, data, size) && ReceiveSocketFrame(m_fd, m_reply, got) &&
               got == size && (size == 0 || m_reply[size - 1] == data[size - 1]);
    }

private:
    int m_fd = -1;
    std::unique_ptr<unsigned char[]> m_reply;
};

// ManyClient <pipe|unix> <address> <connect at ns> <go at ns> <run ms> <result file>
int ManyClient(const std::vector<std::string>& args) {
    std::unique_ptr<ClientEnd> end;
    if (args.at(0) == "pipe") {
        end = std::make_unique<PipeClient>();
    } else {
        end = std::make_unique<SocketClient>();
    }
    const std::int64_t connectAt = std::stoll(args.at(2));
    const std::int64_t goAt = std::stoll(args.at(3));
    const std::int64_t runNs = std::stoll(args.at(4)) * 1000000;
    end->Prepare(args.at(1));
    SleepUntil(connectAt);
    const std::int64_t connecting = NowNs();
    end->Connect(args.at(1));
    ClientFigures figures;
    figures.connectUs = static_cast<double>(NowNs() - connecting) / 1e3;
    std::vector<unsigned char> message(kSizes[1], 0);
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    SleepUntil(goAt);
    std::vector<double> latencies;
    const double cpuBefore = CpuUs();
    figures.startNs = NowNs();
    for (std::int64_t now = figures.startNs; now - figures.startNs < runNs;) {
        const std::uint32_t size = kSizes[latencies.size() % 2];
        message[size - 1] = static_cast<unsigned char>(latencies.size());
        if (!end->RoundTrip(message.data(), size)) {
            throw std::runtime_error("a damaged reply");
        }
        const std::int64_t after = NowNs();
        latencies.push_back(static_cast<double>(after - now) / 1e3);
        now = after;
    }
    figures.endNs = NowNs();
    figures.cpuUs = CpuUs() - cpuBefore;
    figures.roundTrips = static_cast<long long>(latencies.size());
    figures.medianUs = Quantile(latencies, 0.5);
    figures.p99Us = Quantile(latencies, 0.99);
    std::ofstream out(args.at(5));
    out << figures.connectUs << ' ' << figures.roundTrips << ' ' << figures.startNs << ' '
        << figures.endNs << ' ' << figures.medianUs << ' ' << figures.p99Us << ' ' << figures.cpuUs
        << '\n';
    return out ? 0 : 1;
}

// The server's side of one method with `clients` connections at once, each
// echoed on a thread of its own until its client leaves.
class Server {
public:
    virtual ~Server() = default;
    virtual std::string Address() const = 0;
    // Returns once every client has been served and has left.
    virtual void Serve() = 0;
};

class PipeServer : public Server {
public:
    explicit PipeServer(std::size_t clients) : m_name(NewPipeName()) {
        for (std::size_t i = 0; i < clients; ++i) {
            m_instances.push_back(
                ServerPipeNew(m_name.c_str(), kPipeBufferSize, kPipeBufferSize, INT_MAX, true));
        }
    }
    ~PipeServer() override {
        for (IProcessConnection* instance : m_instances) {
            instance->Close();
            PipeDelete(&instance);
        }
    }
    std::string Address() const override { return Narrow(m_name); }
    void Serve() override {
        std::vector<std::thread> threads;
        for (IProcessConnection* instance : m_instances) {
            threads.emplace_back([instance] {
                instance->Connect();
                unsigned char* message = nullptr;
                try {
                    for (;;) {
                        const int size = instance->Read(&message);
                        instance->Write(message, size);
                        instance->FreeBuffer(&message);
                    }
                } catch (const CNamedPipeIOException&) {
                    instance->FreeBuffer(&message); // the client has gone
                }
                instance->Disconnect();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

private:
    std::wstring m_name;
    std::vector<IProcessConnection*> m_instances;
};

class SocketServer : public Server {
public:
    explicit SocketServer(std::size_t clients) : m_clients(clients) {
        m_path = "/tmp/quillrun-many-" + std::to_string(getpid()) + "-" + std::to_string(NowNs()) +
                 ".sock";
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        if (m_listener < 0 ||
            bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, SOMAXCONN) != 0) {
            FailWithErrno("listen");
        }
    }
    ~SocketServer() override {
        close(m_listener);
        unlink(m_path.c_str());
    }
    std::string Address() const override { return m_path; }
    void Serve() override {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < m_clients; ++i) {
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                FailWithErrno("accept");
            }
            threads.emplace_back([fd] {
                std::unique_ptr<unsigned char[]> body;
                std::uint32_t size = 0;
                while (ReceiveSocketFrame(fd, body, size) &&
                       SendSocketFrame(fd, body.get(), size)) {
                }
                close(fd);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

private:
    std::size_t m_clients;
    std::string m_path;
    int m_listener = -1;
};

// What one run of one method at one N gave.
struct RunFigures {
    double roundTripsPerSecond = 0;
    double slowestMedianUs = 0;
    double slowestP99Us = 0;
    double cpuPerRoundTripUs = 0; // the server's and every client's
    std::vector<double> connectUs;
};

RunFigures RunOnce(const std::string& method, std::size_t clients, int runMs) {
    std::unique_ptr<Server> server;
    if (method == "pipe") {
        server = std::make_unique<PipeServer>(clients);
    } else {
        server = std::make_unique<SocketServer>(clients);
    }
    // Every server thread waits in Connect (or accept) before any client
    // comes; the clients connect at one moment, once all have started.
    const double serverCpuBefore = CpuUs();
    std::thread serving([&server] { server->Serve(); });
    const std::int64_t connectAt =
        NowNs() + 200000000 + static_cast<std::int64_t>(clients) * 5000000;
    const std::int64_t goAt = connectAt + 200000000;
    std::vector<std::unique_ptr<PeerProcess>> peers;
    std::vector<std::string> results;
    for (std::size_t i = 0; i < clients; ++i) {
        results.push_back("/tmp/quillrun-many-" + std::to_string(getpid()) + "-" +
                          std::to_string(i) + ".result");
        peers.push_back(PeerProcess::Start(
            "ManyClient", {method, server->Address(), std::to_string(connectAt),
                           std::to_string(goAt), std::to_string(runMs), results.back()}));
        peers.back()->ExpectExit(); // each ends by itself once its time is up
    }
    RunFigures figures;
    long long roundTrips = 0;
    double cpuUs = 0;
    std::int64_t first = INT64_MAX;
    std::int64_t last = 0;
    for (std::size_t i = 0; i < clients; ++i) {
        if (peers[i]->Finish(120) != 0) {
            throw std::runtime_error("a client failed");
        }
        ClientFigures client;
        std::ifstream in(results[i]);
        in >> client.connectUs >> client.roundTrips >> client.startNs >> client.endNs >>
            client.medianUs >> client.p99Us >> client.cpuUs;
        std::remove(results[i].c_str());
        if (!in) {
            throw std::runtime_error("a client left no figures");
        }
        roundTrips += client.roundTrips;
        first = std::min(first, client.startNs);
        last = std::max(last, client.endNs);
        if (client.medianUs > figures.slowestMedianUs) {
            figures.slowestMedianUs = client.medianUs;
            figures.slowestP99Us = client.p99Us;
        }
        figures.connectUs.push_back(client.connectUs);
        cpuUs += client.cpuUs;
    }
    serving.join();
    cpuUs += CpuUs() - serverCpuBefore;
    figures.cpuPerRoundTripUs = cpuUs / static_cast<double>(std::max(roundTrips, 1LL));
    figures.roundTripsPerSecond = static_cast<double>(roundTrips) * 1e9 /
                                  static_cast<double>(std::max<std::int64_t>(last - first, 1));
    return figures;
}

struct Collected {
    std::vector<double> rate;
    std::vector<double> median;
    std::vector<double> p99;
    std::vector<double> connect;    // every client of every round
    std::vector<double> connectP99; // per round
    std::vector<double> cpu;
};

int Run(const Options& options) {
    const std::vector<std::size_t> counts = {1, 4, 16, 32, 64};
    const std::vector<std::string> methods = {"pipe", "unix"};
    const int rounds = options.shortMode ? 1 : 5;
    const int runMs = options.shortMode ? 50 : 1000;
    std::vector<std::vector<Collected>> collected(methods.size(),
                                                  std::vector<Collected>(counts.size()));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t c = 0; c < counts.size(); ++c) {
            for (std::size_t k = 0; k < methods.size(); ++k) {
                // The order of the two turns with the round.
                const std::size_t m = (k + static_cast<std::size_t>(round)) % methods.size();
                const RunFigures run = RunOnce(methods[m], counts[c], runMs);
                Collected& into = collected[m][c];
                into.rate.push_back(run.roundTripsPerSecond);
                into.median.push_back(run.slowestMedianUs);
                into.p99.push_back(run.slowestP99Us);
                into.connect.insert(into.connect.end(), run.connectUs.begin(), run.connectUs.end());
                into.connectP99.push_back(Quantile(run.connectUs, 0.99));
                into.cpu.push_back(run.cpuPerRoundTripUs);
                std::printf("round %d N=%zu %s: %.0f round trips/s, slowest client %.1f/%.1f us, "
                            "connect p99 %.1f us\n",
                            round, counts[c], methods[m].c_str(), run.roundTripsPerSecond,
                            run.slowestMedianUs, run.slowestP99Us, into.connectP99.back());
                std::fflush(stdout);
            }
        }
    }
    std::printf(
        "\n| N | pipe round trips/s | A round trips/s | pipe / A | slowest client median, "
        "p99 us: pipe | A | connect p50, p99 us: pipe | A | CPU us per round trip: pipe | A "
        "|\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t c = 0; c < counts.size(); ++c) {
        const Collected& pipe = collected[0][c];
        const Collected& raw = collected[1][c];
        const double pipeRate = Quantile(pipe.rate, 0.5);
        const double unixRate = Quantile(raw.rate, 0.5);
        std::printf("| %zu | %.0f | %.0f | %.2f | %.1f, %.1f | %.1f, %.1f | %.0f, %.0f | %.0f, "
                    "%.0f | %.1f | %.1f |\n",
                    counts[c], pipeRate, unixRate, pipeRate / unixRate, Quantile(pipe.median, 0.5),
                    Quantile(pipe.p99, 0.5), Quantile(raw.median, 0.5), Quantile(raw.p99, 0.5),
                    Quantile(pipe.connect, 0.5), Quantile(pipe.connectP99, 0.5),
                    Quantile(raw.connect, 0.5), Quantile(raw.connectP99, 0.5),
                    Quantile(pipe.cpu, 0.5), Quantile(raw.cpu, 0.5));
    }
    std::printf("(medians over %d rounds; connect p99 is the median of each round's p99)\n",
                rounds);
    return 0;
}

} // namespace

} // namespace qrbench

int main(int argc, char** argv) {
    return qrbench::BenchMain(argc, argv, {{"ManyClient", qrbench::ManyClient}}, qrbench::Run);
}
