#include "RingCounts.h"

#include "InputParts.h"

#include <algorithm>

namespace handshakefuzz {

namespace {

// No count of a script's server end gets near this: at most 15 calls, each
// moving a few times 64 KiB through a ring at most.
constexpr std::uint64_t kBeyondAnyCount = std::uint64_t{1} << 32;

} // namespace

bool HeadImpossible(const Counts& counts, std::uint64_t slack) {
    const std::uint64_t leastSeen = std::max(counts.seenHead, counts.takenExact ? counts.taken : 0);
    const std::uint64_t mostTaken = (counts.takenExact ? counts.taken : kBeyondAnyCount) + slack;
    return counts.head < leastSeen || (counts.head > mostTaken && counts.head - mostTaken > kRing);
}

bool TailImpossible(const Counts& counts, std::uint64_t slack) {
    const std::uint64_t mostPut = (counts.putExact ? counts.put : kBeyondAnyCount) + slack;
    return counts.tail < counts.seenTail || counts.tail > mostPut;
}

} // namespace handshakefuzz
