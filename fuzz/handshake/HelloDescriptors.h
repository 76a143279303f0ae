// The descriptors a hello brings, made as the input says: a memfd sized,
// filled and sealed for a shared page or not, an end of a stream or a
// datagram socketpair, or a regular file; the peer keeps what it needs of
// each.
#ifndef QUILLRUN_FUZZ_HANDSHAKE_HELLODESCRIPTORS_H
#define QUILLRUN_FUZZ_HANDSHAKE_HELLODESCRIPTORS_H

#include "FuzzInput.h"
#include "InputParts.h"

#include "Channel.h"
#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>

namespace handshakefuzz {

using qrlinux::UniqueFd;

enum class Kind { Memfd, StreamEnd, DatagramEnd, RegularFile };

struct Brought {
    Kind kind = Kind::Memfd;
    UniqueFd sent; // the descriptor the hello carries
    UniqueFd kept; // the peer's own: the other end, or the memfd itself
    bool goodPage = false;
    std::uint32_t written = 0; // the fields the page writes set, one bit each
};

UniqueFd RegularFile();

// A memfd sized, filled and sealed as the input says; `mapping` is the
// peer's view of it (`mapped` bytes) when it can have one.
Brought MakePage(FuzzInput& input, SharedState*& mapping, std::size_t& mapped);

Brought MakePair(Kind kind);

} // namespace handshakefuzz

#endif
