// What a client sends first on a new connection: the hello, with its end of
// the control socketpair and the shared page (SharedState, Channel.h) as
// SCM_RIGHTS descriptors, in this order.
#ifndef QUILLRUN_LINUX_HANDSHAKE_H
#define QUILLRUN_LINUX_HANDSHAKE_H

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qrlinux {

// The most descriptors one message of the handshake carries; a server
// takes in no more than this and drops any beyond.
constexpr std::size_t kMostDescriptors = 8;

// The one byte a server sends on a connection it refuses, before it closes
// it: a server sends nothing else until it has taken a client, and then
// only wake-up bytes (1), so a client that finds it first knows it was
// refused (5) rather than disconnected.
constexpr unsigned char kRefusedByte = 5;

struct Hello {
    static constexpr std::uint32_t kMagic = 0x48505251; // "QRPH"
    std::uint32_t magic;
    std::uint32_t desiredAccess;
};

// Sends `size` bytes and `count` descriptors (SCM_RIGHTS; none for 0) in one
// sendmsg, as a hello travels: what sendmsg returns.
inline ssize_t SendWithDescriptors(int fd, const void* bytes, std::size_t size,
                                   const int* descriptors, std::size_t count, int flags) {
    if (count > kMostDescriptors) {
        errno = EINVAL;
        return -1;
    }
    iovec piece{const_cast<void*>(bytes), size};
    alignas(cmsghdr) char space[CMSG_SPACE(kMostDescriptors * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    if (count != 0) {
        message.msg_control = space;
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(header), descriptors, count * sizeof(int));
    }
    return sendmsg(fd, &message, flags);
}

} // namespace qrlinux

#endif
