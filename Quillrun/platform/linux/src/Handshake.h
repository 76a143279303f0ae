// What a client sends first on a new connection: the hello, with its end of
// the control socketpair and the shared page (SharedState, Channel.h) as
// SCM_RIGHTS descriptors, in this order.
#ifndef QUILLRUN_LINUX_HANDSHAKE_H
#define QUILLRUN_LINUX_HANDSHAKE_H

#include <cstdint>

namespace qrlinux {

struct Hello {
    static constexpr std::uint32_t kMagic = 0x48505251; // "QRPH"
    std::uint32_t magic;
    std::uint32_t desiredAccess;
};

} // namespace qrlinux

#endif
