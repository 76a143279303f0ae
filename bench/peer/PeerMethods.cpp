/*
 * Holds both sides of the benchmark's exchanges over a Link. PeerMethod has the transport start
 * the peer process, sends one message or a burst per call and checks the reply; RunPeer is what
 * runs inside that process, serving one role until the link ends. Both sides take the burst length
 * and the acknowledgement's layout from the same functions, so neither is negotiated. To finish,
 * our end closes the link first, which ends the peer's loop, and only then waits for the process.
 */
#include "peer/PeerMethods.h"

#include "peer/LoadedMethod.h"

#include "support/BenchProcess.h"
#include "support/PeakResident.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace qrbench {

namespace {

// Four bytes of count, four of size, then the last message's first and last byte.
constexpr std::uint32_t kAckSize = 10;

void EncodeAck(std::uint32_t count, std::uint32_t size, const unsigned char* last,
               unsigned char* out) {
    // Lowest byte first: a count of 64 and a size of 300 give 40 00 00 00 2C 01 00 00 in hex.
    for (int b = 0; b < 4; ++b) {
        out[b] = static_cast<unsigned char>(count >> (8 * b));
        out[4 + b] = static_cast<unsigned char>(size >> (8 * b));
    }
    // An empty message has no bytes to read, so zeros stand in for both.
    out[8] = size > 0 ? last[0] : 0;
    out[9] = size > 0 ? last[size - 1] : 0;
}

double ClockSeconds(clockid_t clock) {
    timespec now = {};
    if (clock_gettime(clock, &now) != 0) {
        // Not a number spreads through every sum it enters, so a clock that failed cannot pass for
        // zero CPU time.
        return std::numeric_limits<double>::quiet_NaN();
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void Echo(Link& link) {
    const unsigned char* message = nullptr;
    std::uint32_t size = 0;
    while (link.Receive(message, size)) {
        link.Send(message, size);
    }
}

void Sink(Link& link) {
    const unsigned char* message = nullptr;
    std::uint32_t size = 0;
    while (link.Receive(message, size)) {
        // The first message's size sets the length for the whole burst, so its messages must all
        // be of one size. After one of 1024 bytes, 63 more are expected.
        const std::uint32_t burst = BurstLength(size);
        std::uint32_t count = 1;
        // The count is tested first, because a receive past the end of the burst would wait while
        // the sender waits for the acknowledgement.
        while (count < burst && link.Receive(message, size)) {
            ++count;
        }
        if (count < burst) {
            throw std::runtime_error("the burst ended early");
        }
        unsigned char ack[kAckSize];
        EncodeAck(count, size, message, ack);
        link.Send(ack, kAckSize);
    }
}

void Reader(Link& link) {
    ReaderFigures figures;
    figures.before = PeakResidentBytes();
    const unsigned char* message = nullptr;
    std::uint32_t size = 0;
    if (!link.Receive(message, size)) {
        throw std::runtime_error("the reader got no message");
    }
    // Taken before BadPages, so that the check itself adds nothing to the peak.
    figures.after = PeakResidentBytes();
    figures.received = size;
    figures.badPages = BadPages(message, size);
    unsigned char reply[kReaderFiguresSize];
    EncodeFigures(figures, reply);
    link.Send(reply, kReaderFiguresSize);
    while (link.Receive(message, size)) { // until the benchmark closes its end
    }
}

} // namespace

PeerMethod::PeerMethod(const std::string& name, const Transport& transport, const char* role,
                       const Placement& placement)
    : Method(name), m_oneWay(std::strcmp(role, "sink") == 0) {
    // The transport calls this back from within serve, so m_peer has to be set by the time serve
    // returns; the next statement uses it.
    m_link = transport.serve([&](const std::string& address) {
        placement.StartPeer([&] { m_peer = PeerProcess::Start(transport.name, {address, role}); });
    });
    // A failure here is not fatal: the flag stays false and the CPU figures become not a number.
    m_hasPeerClock = clock_getcpuclockid(static_cast<pid_t>(m_peer->Pid()), &m_peerClock) == 0;
}

PeerMethod::~PeerMethod() {
    // Comes before the reset, because losing the link is what makes the peer leave its loop and
    // exit.
    m_peer->ExpectExit();
    m_link.reset();
    m_peer->Finish(30);
}

bool PeerMethod::RoundTrip(const unsigned char* message, std::uint32_t size) {
    const std::uint32_t count = MessagesPerCall(size);
    for (std::uint32_t i = 0; i < count; ++i) {
        m_link->Send(message, size);
    }
    const unsigned char* reply = nullptr;
    std::uint32_t replySize = 0;
    if (!m_link->Receive(reply, replySize)) {
        throw std::runtime_error("the peer closed its end");
    }
    if (!m_oneWay) {
        return SameMessage(reply, replySize, message, size);
    }
    // A one-way call compares only the acknowledgement: the count, the size and two bytes of the
    // last message, not every body.
    unsigned char expected[kAckSize];
    EncodeAck(count, size, message, expected);
    return replySize == kAckSize && std::memcmp(reply, expected, kAckSize) == 0;
}

std::uint32_t PeerMethod::MessagesPerCall(std::uint32_t size) const {
    return m_oneWay ? BurstLength(size) : 1;
}

double PeerMethod::CpuSeconds() const {
    return OwnCpuSeconds() + PeerCpuSeconds();
}

double PeerMethod::PeerCpuSeconds() const {
    return m_hasPeerClock ? ClockSeconds(m_peerClock) : std::numeric_limits<double>::quiet_NaN();
}

double OwnCpuSeconds() {
    return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

// Up to 64 messages of 65536 bytes make 4 MiB a burst; one byte more per message drops it to 4
// messages, about 256 KiB. Sender and sink both call this, so they change together.
std::uint32_t BurstLength(std::uint32_t size) {
    return size <= 65536 ? 64 : 4;
}

std::unique_ptr<Method> StartRoundTrip(const std::string& name, const Transport& transport,
                                       const Placement& placement) {
    // Called once for each pair, so every pair gets a link and a peer process of its own.
    return StartPairs(name, placement, [&] {
        return std::make_unique<PeerMethod>(name, transport, "echo", placement);
    });
}

std::unique_ptr<Method> StartOneWay(const std::string& name, const Transport& transport,
                                    const Placement& placement) {
    return StartPairs(name, placement, [&] {
        return std::make_unique<PeerMethod>(name, transport, "sink", placement);
    });
}

int RunPeer(const Transport& transport, const std::vector<std::string>& args) {
    // at() throws when an argument is missing, before any connection is made.
    const std::string& role = args.at(1);
    const std::unique_ptr<Link> link = transport.connect(args.at(0));
    if (role == "echo") {
        Echo(*link);
    } else if (role == "sink") {
        Sink(*link);
    } else if (role == "reader") {
        Reader(*link);
    } else {
        throw std::runtime_error("no such role: " + role);
    }
    return 0;
}

ReaderFigures MeasureReader(const Transport& transport, const std::vector<unsigned char>& message) {
    std::unique_ptr<PeerProcess> peer;
    // Declared after peer, so that if a later step throws, the link is destroyed before the
    // process object.
    std::unique_ptr<Link> link = transport.serve([&](const std::string& address) {
        peer = PeerProcess::Start(transport.name, {address, "reader"});
    });
    link->Send(message.data(), static_cast<std::uint32_t>(message.size()));
    const unsigned char* reply = nullptr;
    std::uint32_t size = 0;
    if (!link->Receive(reply, size) || size != kReaderFiguresSize) {
        throw std::runtime_error(transport.name + ": the reader answered wrongly");
    }
    // Decoded before the link is reset, since reply points to memory that the link keeps valid.
    const ReaderFigures figures = DecodeFigures(reply);
    peer->ExpectExit();
    link.reset();
    if (peer->Finish(60) != 0) {
        throw std::runtime_error(transport.name + ": the reader failed");
    }
    return figures;
}

} // namespace qrbench
