// The ring counts the server end checks, as the peer and the server side
// know them, and whether the server end could ever accept them: a count it
// cannot is forged, and a call that starts on it must fail.
#ifndef QUILLRUN_FUZZ_HANDSHAKE_RINGCOUNTS_H
#define QUILLRUN_FUZZ_HANDSHAKE_RINGCOUNTS_H

#include <cstdint>

namespace handshakefuzz {

// The counters the server end checks, what it has published, and what the
// server side knows it saw.
struct Counts {
    bool mapped = false;
    std::uint64_t head = 0;  // the to-server ring's, the peer's
    std::uint64_t tail = 0;  // the to-client ring's, the peer's
    std::uint64_t taken = 0; // the to-server ring's tail: the server's count
    std::uint64_t put = 0;   // the to-client ring's head: the server's count
    bool takenExact = false; // never written by the peer, so the server's own
    bool putExact = false;
    std::uint32_t headWrites = 0; // the peer's writes to the head and tail
    std::uint32_t tailWrites = 0;
    std::uint64_t seenHead = 0; // at most what the server end accepted last
    std::uint64_t seenTail = 0;
    bool headForged = false; // judged impossible when the peer wrote it
    bool tailForged = false;
};

// Whether the server end can never accept the head: behind what it took or
// saw, or more than the ring ahead of what it may have taken, which is the
// tail it published (if the peer left that alone; else less than
// kBeyondAnyCount) and, during a call, up to `slack` more.
bool HeadImpossible(const Counts& counts, std::uint64_t slack);

// Whether it can never accept the tail: behind what it saw, or ahead of what
// it may have put, likewise.
bool TailImpossible(const Counts& counts, std::uint64_t slack);

} // namespace handshakefuzz

#endif
