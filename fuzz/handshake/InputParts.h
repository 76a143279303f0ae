// The parts of the handshake target's input, read front to back: words,
// byte strings and amounts, and page writes, each a value for one field of
// the shared page's counters, stored as a peer may at any moment.
#ifndef QUILLRUN_FUZZ_HANDSHAKE_INPUTPARTS_H
#define QUILLRUN_FUZZ_HANDSHAKE_INPUTPARTS_H

#include "FuzzInput.h"

#include "Channel.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace handshakefuzz {

using qrlinux::SharedState;

constexpr std::size_t kPage = SharedState::kPageSize;
constexpr std::size_t kRing = SharedState::kRingSize;
constexpr std::size_t kMapping = SharedState::kMappingSize;

std::uint64_t Word64(FuzzInput& input);
std::uint16_t Word16(FuzzInput& input);
std::vector<unsigned char> Bytes(FuzzInput& input, std::size_t count);
// An amount byte: below 128 that many bytes, else (it - 127) KiB.
std::size_t Amount(std::uint8_t amount);

// A stream's counters, in the order page writes name them.
enum class Counter {
    Head,
    WriterWaiting,
    WakeAtMessages,
    WakeAtBytes,
    WakeAtTail,
    Quota,
    Tail,
    ConsumedMessages,
    ConsumedBytes,
    ReaderWaiting,
    Count
};
constexpr unsigned kPerStream = static_cast<unsigned>(Counter::Count);
constexpr unsigned kFields = 1 + 2 * kPerStream; // the flags first

constexpr unsigned FieldOf(SharedState::Direction direction, Counter counter) {
    return 1 + static_cast<unsigned>(direction) * kPerStream + static_cast<unsigned>(counter);
}

struct PageWrite {
    std::uint8_t field = 0;
    std::uint8_t form = 0;
    std::uint64_t value = 0;
};

PageWrite ReadPageWrite(FuzzInput& input);

// Stores a write into a page's field, as a peer may at any moment.
void Apply(SharedState& page, const PageWrite& write);

} // namespace handshakefuzz

#endif
