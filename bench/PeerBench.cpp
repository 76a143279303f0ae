// The library beside its peers (Linux): Write and Read through the public API
// between two processes, against raw framed AF_UNIX ping-pong ("unix_stream",
// the baseline), a second copy of it (the noise of the run), ZeroMQ PAIR and
// nng pair0 over ipc://, and (round trips only) the floor: bare shared memory
// between the two processes, spinning or on a futex. Round trips, then one-way
// bursts, each interleaved
// round by round; the CPU time of both processes per message; then each
// reader's peak memory for one 64 MiB message. Where both processes may run
// is chosen by --placement (peer/Placement.h).
#include "peer/Link.h"
#include "peer/PeerMethods.h"
#include "peer/Placement.h"
#include "support/BenchHarness.h"
#include "support/ReaderFigures.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

using qrbench::Comparison;
using qrbench::Method;
using qrbench::Transport;

// Reported, never enforced.
double RoundTripGoal(std::uint32_t size) {
    return size <= 65536 ? 0.7 : 1.0;
}

double OneWayGoal(std::uint32_t size) {
    return size == 64 || size == 4096 ? 2.0 : 0.0;
}

// At least three times as fast as ZeroMQ up to 64 KiB.
double AheadOfZeroMqGoal(std::uint32_t size) {
    return size <= 65536 ? 1.0 / 3.0 : 0.0;
}

// Small messages against the floor where it is the bar: the spin floor where
// both ends have a CPU of their own, the futex floor where they share one
// (there a wait that yields can beat a sleep and its wake-up).
std::function<double(std::uint32_t)> FloorGoal(const qrbench::Placement& placement, bool spin) {
    using Kind = qrbench::Placement::Kind;
    const bool apart = placement.kind == Kind::Free || placement.kind == Kind::Pinned;
    const double goal = spin ? (apart ? 1.5 : 0.0) : (placement.kind == Kind::OneCpu ? 0.9 : 0.0);
    if (goal == 0.0) {
        return {};
    }
    return [goal](std::uint32_t size) { return size <= 4096 ? goal : 0.0; };
}

const std::vector<Transport>& Transports() {
    static const std::vector<Transport> transports{
        qrbench::LibraryTransport(), qrbench::UnixStreamTransport(), qrbench::ZeroMqTransport(),
        qrbench::NngTransport()};
    return transports;
}

// Round trips only; not readers of the 64 MiB message either.
const std::vector<Transport>& FloorTransports() {
    static const std::vector<Transport> transports{qrbench::SpinFloorTransport(),
                                                   qrbench::FutexFloorTransport()};
    return transports;
}

// Methods 0 library, 1 unix_stream, 2 unix_stream_again, 3 zmq_pair, 4 nng_pair,
// then for round trips 5 spin_floor, 6 futex_floor. One way the floor's single
// message slot makes every message a round trip of its own, which measures
// nothing new (and spinning ends on one CPU take a scheduler tick for each).
int RunSet(const qrbench::Options& options, const qrbench::Placement& placement, bool oneWay) {
    const auto start = oneWay ? qrbench::StartOneWay : qrbench::StartRoundTrip;
    const std::vector<Transport>& t = Transports();
    std::vector<std::unique_ptr<Method>> owned;
    owned.push_back(start("library", t[0], placement));
    owned.push_back(start("unix_stream", t[1], placement));
    owned.push_back(start("unix_stream_again", t[1], placement));
    owned.push_back(start("zmq_pair", t[2], placement));
    owned.push_back(start("nng_pair", t[3], placement));
    const char* what = oneWay ? "one way" : "round trip";
    std::vector<Comparison> comparisons{
        {0, 1, std::string("library / unix_stream, ") + what, oneWay ? OneWayGoal : RoundTripGoal},
        {2, 1, std::string("unix_stream_again / unix_stream, ") + what + ": the noise", {}},
        {3, 1, std::string("zmq_pair / unix_stream, ") + what, {}},
        {4, 1, std::string("nng_pair / unix_stream, ") + what, {}},
        {0, 3, std::string("library / zmq_pair, ") + what,
         oneWay ? std::function<double(std::uint32_t)>() : AheadOfZeroMqGoal},
    };
    if (!oneWay) {
        owned.push_back(start("spin_floor", FloorTransports()[0], placement));
        owned.push_back(start("futex_floor", FloorTransports()[1], placement));
        comparisons.push_back(
            {0, 5, "library / spin_floor, round trip", FloorGoal(placement, true)});
        comparisons.push_back(
            {0, 6, "library / futex_floor, round trip", FloorGoal(placement, false)});
        comparisons.push_back({1, 5, "unix_stream / spin_floor, round trip", {}});
        comparisons.push_back({1, 6, "unix_stream / futex_floor, round trip", {}});
    }
    std::vector<Method*> methods;
    for (const auto& method : owned) {
        methods.push_back(method.get());
    }
    if (oneWay) {
        std::printf("\n== One way: a burst of messages (64 up to 64 KiB, 4 above), then the "
                    "reader's acknowledgement; times per message ==\n");
    } else {
        std::printf("\n== Round trip: the peer sends each message back ==\n");
    }
    std::fflush(stdout);
    return qrbench::RunInterleaved(methods, comparisons, options);
}

int MeasureMemory() {
    std::vector<unsigned char> message(qrbench::kReaderMessageSize);
    qrbench::MarkPages(message.data(), qrbench::kReaderMessageSize);
    std::vector<qrbench::ReaderFigures> figures;
    for (const Transport& transport : Transports()) {
        figures.push_back(qrbench::MeasureReader(transport, message));
    }
    qrbench::PrintReaderHeading();
    bool intact = true;
    for (std::size_t i = 0; i < figures.size(); ++i) {
        intact = qrbench::PrintReader(Transports()[i].name.c_str(), figures[i]) && intact;
    }
    std::fflush(stdout);
    return intact ? 0 : 1;
}

// Which parts of the program run: --parts=round-trip,one-way,memory (all by
// default), so that system calls can be counted per round trip alone.
struct Parts {
    bool roundTrip = true;
    bool oneWay = true;
    bool memory = true;

    static bool Take(int& argc, char** argv, Parts& parts) {
        std::string list;
        int kept = 1;
        for (int i = 1; i < argc; ++i) {
            if (!qrbench::TakeFlagValue(argv[i], "--parts", list)) {
                argv[kept++] = argv[i];
            }
        }
        argc = kept;
        argv[argc] = nullptr;
        if (list.empty()) {
            return true;
        }
        parts = Parts{false, false, false};
        std::stringstream items(list);
        for (std::string item; std::getline(items, item, ',');) {
            bool& part = item == "round-trip" ? parts.roundTrip
                         : item == "one-way"  ? parts.oneWay
                                              : parts.memory;
            if (item != "round-trip" && item != "one-way" && item != "memory") {
                std::fprintf(stderr, "bench: --parts lists round-trip, one-way, memory\n");
                return false;
            }
            part = true;
        }
        return true;
    }
};

int Run(const qrbench::Options& options, const qrbench::Placement& placement, const Parts& parts) {
    std::printf("Baseline unix_stream: a 4-byte length and the body over an AF_UNIX stream "
                "socket; its reader allocates each body with array new, as the library does. "
                "ZeroMQ and nng receive into messages they allocate.\n"
                "Placement: %s.\n",
                placement.Describe().c_str());
    placement.PlaceOurEnd();
    const int roundTrip = parts.roundTrip ? RunSet(options, placement, false) : 0;
    const int oneWay = parts.oneWay ? RunSet(options, placement, true) : 0;
    const int memory = parts.memory ? MeasureMemory() : 0;
    return roundTrip != 0 ? roundTrip : (oneWay != 0 ? oneWay : memory);
}

qrprocess::Helpers Peers() {
    qrprocess::Helpers peers;
    std::vector<const Transport*> all;
    for (const Transport& transport : Transports()) {
        all.push_back(&transport);
    }
    for (const Transport& transport : FloorTransports()) {
        all.push_back(&transport);
    }
    for (const Transport* each : all) {
        const Transport& transport = *each;
        peers[transport.name] = [&transport](const std::vector<std::string>& args) {
            return qrbench::RunPeer(transport, args);
        };
    }
    return peers;
}

} // namespace

int main(int argc, char** argv) {
    qrbench::Placement placement;
    Parts parts;
    if (!qrprocess::AskedHelper(argc, argv) &&
        (!qrbench::Placement::Take(argc, argv, placement) || !Parts::Take(argc, argv, parts))) {
        return 1;
    }
    return qrbench::BenchMain(argc, argv, Peers(),
                              [&placement, &parts](const qrbench::Options& options) {
                                  return Run(options, placement, parts);
                              });
}
