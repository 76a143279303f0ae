// Refusing descriptors, taking those that come anyway, and making them safe
// to close on the discard thread (DiscardThread.h).
#include "PassedDescriptors.h"

#include "DiscardThread.h"
#include "Errors.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cstring>

namespace qrlinux {

namespace {

// Linux 6.16; older kernels say ENOPROTOOPT.
constexpr int kPassRights = 83;
#ifdef SO_PASSRIGHTS
static_assert(SO_PASSRIGHTS == kPassRights, "the kernel's number");
#endif
// The kernel passes no local socket nested deeper than a few levels in
// another's queue; deeper than this is no socket it made.
constexpr int kDeepestNesting = 8;
// The steps (a descriptor looked at, a read, an accept) one discard takes
// before what is left of it is closed as it is. An account can have about
// as many descriptors in flight as it may hold open (the kernel's limit),
// some 8 steps each: this covers a million, a few seconds of the thread's
// time, after which one peer's discard gives way to the next.
constexpr long kMostSteps = 8L << 20;

int SocketOption(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

// A stream socket's urgent byte is skipped by an ordinary read and freed,
// with the descriptors it carries, in the reading thread: read inline, it
// comes like any other byte and its descriptors into our hands. The kernel
// looks at this when it reads, so it holds for what is queued already.
void ReadUrgentInline(int socket) {
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
}

// recvmsg that takes every descriptor that came along into `out` (room for
// kMostPassedDescriptors), `count` of them.
ssize_t Receive(int fd, void* bytes, std::size_t size, int flags, UniqueFd* out, std::size_t& count,
                bool& truncated) {
    iovec piece{bytes, size};
    alignas(cmsghdr) char space[CMSG_SPACE(kMostPassedDescriptors * sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    const ssize_t received =
        RetryOnInterrupt([&] { return recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC); });
    truncated = received >= 0 && (message.msg_flags & MSG_CTRUNC) != 0;
    count = 0;
    for (cmsghdr* header = received >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len >= CMSG_LEN(0)) {
            const std::size_t carried = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < carried && count < kMostPassedDescriptors; ++i) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
                out[count++].Reset(descriptor);
            }
        }
    }
    return received;
}

void Discard(UniqueFd fd, int depth, long& steps);

// Takes and discards what is queued on a socket that can be queued nothing
// more, until it reads as empty: a stream reads 0, another kind EAGAIN (an
// empty datagram reads 0 too), or the steps run out.
void Drain(int socket, bool stream, int depth, long& steps) {
    ReadUrgentInline(socket);
    char bytes[4096];
    UniqueFd passed[kMostPassedDescriptors];
    while (steps-- > 0) {
        std::size_t count = 0;
        bool truncated = false;
        const ssize_t received =
            Receive(socket, bytes, sizeof bytes, MSG_DONTWAIT, passed, count, truncated);
        for (std::size_t i = 0; i < count; ++i) {
            Discard(std::move(passed[i]), depth, steps);
        }
        if (received < 0 || (stream && received == 0 && count == 0)) {
            return;
        }
    }
}

// Past the steps, or deeper than the kernel nests, a descriptor is closed
// as it is: the kernel then closes what it holds here, on this thread.
void Discard(UniqueFd fd, int depth, long& steps) {
    if (steps-- <= 0 || SocketOption(fd.Get(), SO_DOMAIN) != AF_UNIX || depth >= kDeepestNesting) {
        // Whatever a socket has not sent yet is dropped at once.
        const linger abort{1, 0};
        setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
    }
    // Its queue, and those of the connections waiting on a listener, would
    // be closed with it: taken first, with nothing more let in. Shut down
    // for reading, a stream or a datagram socket takes nothing more from
    // anyone; a sequenced-packet one still takes packets from its peer,
    // which the steps bound.
    RefuseDescriptors(fd.Get());
    const int type = SocketOption(fd.Get(), SO_TYPE);
    const bool stream = type == SOCK_STREAM;
    shutdown(fd.Get(), stream || type == SOCK_DGRAM ? SHUT_RDWR : SHUT_WR);
    if (SocketOption(fd.Get(), SO_ACCEPTCONN) == 1) {
        while (steps-- > 0) {
            UniqueFd waiting(RetryOnInterrupt(
                [&] { return accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
            if (!waiting.Valid()) {
                break;
            }
            Discard(std::move(waiting), depth + 1, steps);
        }
    } else {
        Drain(fd.Get(), stream, depth + 1, steps);
    }
}

} // namespace

bool RefuseDescriptors(int socket) {
    const int off = 0;
    return setsockopt(socket, SOL_SOCKET, kPassRights, &off, sizeof off) == 0;
}

bool AdmitDescriptors(int socket) {
    const int on = 1;
    return setsockopt(socket, SOL_SOCKET, kPassRights, &on, sizeof on) == 0;
}

PassedFd& PassedFd::operator=(PassedFd&& other) noexcept {
    if (this != &other) {
        DiscardDescriptor(std::move(m_fd));
        m_fd = other.Take();
    }
    return *this;
}

PassedFd::~PassedFd() {
    DiscardDescriptor(std::move(m_fd));
}

ssize_t ReceiveWithDescriptors(int fd, void* bytes, std::size_t size, int flags,
                               std::vector<PassedFd>* passed, bool* truncated) {
    ReadUrgentInline(fd);
    UniqueFd came[kMostPassedDescriptors];
    std::size_t count = 0;
    bool cut = false;
    const ssize_t received = Receive(fd, bytes, size, flags, came, count, cut);
    const int saved = errno;
    if (passed != nullptr) {
        for (std::size_t i = 0; i < count; ++i) {
            passed->emplace_back(came[i].Release());
        }
    } else {
        HandToDiscardThread(came, count);
    }
    if (truncated != nullptr) {
        *truncated = cut;
    }
    errno = saved;
    return received;
}

void DiscardDescriptor(UniqueFd fd, uid_t from) {
    if (fd.Valid()) {
        HandToDiscardThread(&fd, 1, from);
    }
}

void DiscardDescriptors(std::vector<PassedFd> passed, uid_t from) {
    UniqueFd all[kMostInOneDiscard];
    std::size_t count = 0;
    for (PassedFd& descriptor : passed) {
        if (UniqueFd fd = descriptor.Take(); fd.Valid()) {
            all[count++] = std::move(fd);
        }
        if (count == kMostInOneDiscard) {
            HandToDiscardThread(all, count, from);
            count = 0;
        }
    }
    HandToDiscardThread(all, count, from);
}

void EmptySocketFromPeer(int socket, uid_t from) {
    shutdown(socket, SHUT_RDWR);
    // Not promised: without a descriptor number to spare for the copy, the
    // socket's last close takes what is queued on it wherever it happens.
    DiscardDescriptor(UniqueFd(fcntl(socket, F_DUPFD_CLOEXEC, 0)), from);
}

void CloseSocketFromPeer(UniqueFd& socket, uid_t from) {
    if (socket.Valid()) {
        shutdown(socket.Get(), SHUT_RDWR);
        DiscardDescriptor(std::move(socket), from);
    }
}

void CloseSocketThatRefusedDescriptors(UniqueFd& socket, uid_t from) {
    // Refusing them now, as we made it: a socket that does not (one made
    // elsewhere, or a kernel without the option) is emptied first.
    if (socket.Valid() && SocketOption(socket.Get(), kPassRights) == 0) {
        shutdown(socket.Get(), SHUT_RDWR);
        socket.Reset();
    }
    CloseSocketFromPeer(socket, from);
}

void DiscardHere(UniqueFd* descriptors, std::size_t count) {
    long steps = kMostSteps;
    for (std::size_t i = 0; i < count; ++i) {
        Discard(std::move(descriptors[i]), 0, steps);
    }
}

} // namespace qrlinux
