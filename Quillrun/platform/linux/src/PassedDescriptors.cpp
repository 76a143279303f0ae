#include "PassedDescriptors.h"

#include "Errors.h"

#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>

namespace qrlinux {

namespace {

// Linux 6.16; older kernels say ENOPROTOOPT.
constexpr int kPassRights = 83;
#ifdef SO_PASSRIGHTS
static_assert(SO_PASSRIGHTS == kPassRights, "the kernel's number");
#endif
constexpr unsigned long kPidFsMagic = 0x50494446; // pidfds, not in every kernel's headers
// Local disk filesystems, whose close waits for nobody else.
constexpr unsigned long kLocalDisks[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                                         OVERLAYFS_SUPER_MAGIC, F2FS_SUPER_MAGIC};
// The most datagrams taken off a socket that can be sent more of.
constexpr int kMostDatagrams = 4096;
// The kernel passes no local socket nested deeper than a few levels in
// another's queue; deeper than this is no socket it made.
constexpr int kDeepestNesting = 8;

// Whether closing this file waits for nobody else: shared memory, pipes,
// the kernel's anonymous files (eventfd, epoll, io_uring, whose own work
// runs elsewhere), pidfds, a file on a local disk. A file of any other
// filesystem may flush to someone else's server on close (FUSE, NFS) or
// wait for a device.
bool CloseCannotWait(int fd) {
    struct statfs filesystem {};
    if (fstatfs(fd, &filesystem) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(filesystem.f_type)) {
    case TMPFS_MAGIC:
    case HUGETLBFS_MAGIC:
    case PIPEFS_MAGIC:
    case ANON_INODE_FS_MAGIC:
    case NSFS_MAGIC:
    case kPidFsMagic:
        return true;
    default:
        return std::find(std::begin(kLocalDisks), std::end(kLocalDisks),
                         static_cast<unsigned long>(filesystem.f_type)) != std::end(kLocalDisks);
    }
}

// The close of a file that might wait happens on a thread that waits for
// nothing else; only if there is none to be had, here.
void CloseElsewhere(UniqueFd fd) {
    const int raw = fd.Release();
    try {
        std::thread([raw] { ::close(raw); }).detach();
    } catch (...) {
        ::close(raw);
    }
}

int SocketOption(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

// recvmsg that takes every descriptor that came along into `out`.
ssize_t Receive(int fd, void* bytes, std::size_t size, int flags, std::vector<UniqueFd>& out,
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
    for (cmsghdr* header = received >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len >= CMSG_LEN(0)) {
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
                out.emplace_back(descriptor);
            }
        }
    }
    return received;
}

void Discard(UniqueFd fd, int depth);

// Takes and discards what is queued on a socket: on a stream socket that
// is shut down all of it (it reads 0 once nothing is left), on another
// kind what is there now (its end shows as EAGAIN; an empty datagram reads
// 0), up to a bound, for it cannot be shut to senders.
void Drain(int socket, bool stream, int depth) {
    char bytes[4096];
    for (int count = 0; stream || count < kMostDatagrams; ++count) {
        std::vector<UniqueFd> passed;
        bool truncated = false;
        const ssize_t received =
            Receive(socket, bytes, sizeof bytes, MSG_DONTWAIT, passed, truncated);
        for (UniqueFd& fd : passed) {
            Discard(std::move(fd), depth);
        }
        if (received < 0 || (stream && received == 0 && passed.empty())) {
            return;
        }
    }
}

void Discard(UniqueFd fd, int depth) {
    const int domain = SocketOption(fd.Get(), SO_DOMAIN);
    if (domain < 0) {
        if (CloseCannotWait(fd.Get())) {
            fd.Reset();
        } else {
            CloseElsewhere(std::move(fd));
        }
        return;
    }
    // Whatever it has not sent yet is dropped at once.
    const linger abort{1, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    if (domain == AF_UNIX) {
        // Its queue, and those of the connections waiting on a listener,
        // would be closed with it: taken first, with nothing more let in.
        // Only a stream can be shut to senders; another kind can be kept
        // from sending descriptors only where the kernel refuses them.
        const bool refused = RefuseDescriptors(fd.Get());
        const bool stream = SocketOption(fd.Get(), SO_TYPE) == SOCK_STREAM;
        if (depth >= kDeepestNesting || (!stream && !refused)) {
            CloseElsewhere(std::move(fd));
            return;
        }
        shutdown(fd.Get(), stream ? SHUT_RDWR : SHUT_WR);
        if (SocketOption(fd.Get(), SO_ACCEPTCONN) == 1) {
            for (;;) {
                UniqueFd waiting(RetryOnInterrupt([&] {
                    return accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                }));
                if (!waiting.Valid()) {
                    break;
                }
                Discard(std::move(waiting), depth + 1);
            }
        } else {
            Drain(fd.Get(), stream, depth + 1);
        }
    }
    fd.Reset();
}

} // namespace

bool RefuseDescriptors(int socket) {
    const int off = 0;
    return setsockopt(socket, SOL_SOCKET, kPassRights, &off, sizeof off) == 0;
}

void AdmitDescriptors(int socket) {
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, kPassRights, &on, sizeof on);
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
    std::vector<UniqueFd> came;
    bool cut = false;
    const ssize_t received = Receive(fd, bytes, size, flags, came, cut);
    const int saved = errno;
    for (UniqueFd& descriptor : came) {
        if (passed != nullptr) {
            passed->emplace_back(descriptor.Release());
        } else {
            DiscardDescriptor(std::move(descriptor));
        }
    }
    if (truncated != nullptr) {
        *truncated = cut;
    }
    errno = saved;
    return received;
}

void DiscardDescriptor(UniqueFd fd) {
    if (fd.Valid()) {
        Discard(std::move(fd), 0);
    }
}

void EmptySocketFromPeer(int socket) {
    shutdown(socket, SHUT_RDWR);
    Drain(socket, true, 1);
}

void CloseSocketFromPeer(UniqueFd& socket) {
    if (socket.Valid()) {
        EmptySocketFromPeer(socket.Get());
        socket.Reset();
    }
}

} // namespace qrlinux
