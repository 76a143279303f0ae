// The peer benchmark's exchanges over any transport: round trips against an
// echoing peer, one-way bursts against a peer that only reads, and a reader
// of one large message whose peak memory is measured. Each method's peer is
// this program again, in the transport's helper mode with its role.
#ifndef QUILLRUN_BENCH_PEER_PEERMETHODS_H
#define QUILLRUN_BENCH_PEER_PEERMETHODS_H

#include "peer/Link.h"
#include "peer/Placement.h"
#include "support/BenchHarness.h"
#include "support/ReaderFigures.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace qrbench {

// How many messages of `size` one one-way call sends before the peer's
// acknowledgement, which then costs little beside them.
std::uint32_t BurstLength(std::uint32_t size);

class PeerProcess;

// One pair: our end of `transport` and its peer process, in `role`
// ("echo" or "sink"; see StartRoundTrip and StartOneWay).
class PeerMethod : public Method {
public:
    PeerMethod(const std::string& name, const Transport& transport, const char* role,
               const Placement& placement);
    ~PeerMethod() override;

    bool RoundTrip(const unsigned char* message, std::uint32_t size) override;
    std::uint32_t MessagesPerCall(std::uint32_t size) const override;
    // The kernel's CPU clocks of this process and of the peer, all threads.
    double CpuSeconds() const override;
    // The peer's alone.
    double PeerCpuSeconds() const;

private:
    bool m_oneWay;
    std::unique_ptr<PeerProcess> m_peer;
    std::unique_ptr<Link> m_link;
    clockid_t m_peerClock = CLOCK_PROCESS_CPUTIME_ID;
    bool m_hasPeerClock = false;
};

// Our end sends the message and the peer sends it back. Where the placement
// runs several pairs at once, so does the method (LoadedMethod.h).
std::unique_ptr<Method> StartRoundTrip(const std::string& name, const Transport& transport,
                                       const Placement& placement);
// Our end sends BurstLength(size) messages; the peer reads them all, then
// acknowledges with the count, the size and the last one's first and last
// byte.
std::unique_ptr<Method> StartOneWay(const std::string& name, const Transport& transport,
                                    const Placement& placement);

// The kernel's CPU clock of this process, all threads, in seconds.
double OwnCpuSeconds();

// The peer of every method and of the reader: args are the address and the
// role ("echo", "sink", "reader").
int RunPeer(const Transport& transport, const std::vector<std::string>& args);

// Sends `message` (kReaderMessageSize bytes) to a peer in the reader role and
// returns its figures; throws when the exchange fails.
ReaderFigures MeasureReader(const Transport& transport, const std::vector<unsigned char>& message);

} // namespace qrbench

#endif
