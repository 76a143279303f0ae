#include "PassedDescriptors.h"

#include "Errors.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
// The kernel passes no local socket nested deeper than a few levels in
// another's queue; deeper than this is no socket it made.
constexpr int kDeepestNesting = 8;
// How many steps (a descriptor looked at, a read, an accept) one discard
// takes in its caller's thread: a couple of messages' worth of
// descriptors, well under a millisecond. A peer can nest tens of thousands
// behind one byte; what is left over goes to one thread of its own.
constexpr int kStepsInTheCaller = 2 * static_cast<int>(kMostPassedDescriptors) + 64;
// A pending descriptor of which only the close is left.
constexpr int kOnlyItsClose = -1;

// The 512-byte blocks of a memory file whose pages a close frees at once:
// a mebibyte.
constexpr blkcnt_t kSmallFileBlocks = 2048;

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

// One discard: a bounded number of steps in the caller's thread, and
// whatever is left then (with every close that might wait) on one thread
// of its own, which takes its time and closes those last.
class Discarding {
public:
    explicit Discarding(bool ownThread = false) : m_ownThread(ownThread) {}
    Discarding(const Discarding&) = delete;
    Discarding& operator=(const Discarding&) = delete;
    ~Discarding();

    // Whether one more step may be taken here.
    bool Step() {
        if (m_ownThread) {
            return true;
        }
        if (m_steps == 0) {
            return false;
        }
        --m_steps;
        return true;
    }
    // Discarded later, from `depth` on, or only closed (kOnlyItsClose).
    void Later(UniqueFd fd, int depth) { m_pending.push_back(Pending{std::move(fd), depth}); }

private:
    struct Pending {
        UniqueFd fd;
        int depth;
    };
    static void Finish(std::vector<Pending> pending);

    bool m_ownThread;
    int m_steps = kStepsInTheCaller;
    std::vector<Pending> m_pending;
};

void Discard(UniqueFd fd, int depth, Discarding& work);

// Takes and discards what is queued on a socket that can be queued nothing
// more, until it reads as empty: a stream reads 0, another kind EAGAIN (an
// empty datagram reads 0 too). False if the steps ran out first.
bool Drain(int socket, bool stream, int depth, Discarding& work) {
    ReadUrgentInline(socket);
    char bytes[4096];
    while (work.Step()) {
        std::vector<UniqueFd> passed;
        bool truncated = false;
        const ssize_t received =
            Receive(socket, bytes, sizeof bytes, MSG_DONTWAIT, passed, truncated);
        const bool empty = passed.empty();
        for (UniqueFd& fd : passed) {
            Discard(std::move(fd), depth, work);
        }
        if (received < 0 || (stream && received == 0 && empty)) {
            return true;
        }
    }
    return false;
}

void Discard(UniqueFd fd, int depth, Discarding& work) {
    if (!work.Step()) {
        work.Later(std::move(fd), depth);
        return;
    }
    const int domain = SocketOption(fd.Get(), SO_DOMAIN);
    if (domain < 0) {
        if (CloseCannotWait(fd.Get())) {
            fd.Reset();
        } else {
            work.Later(std::move(fd), kOnlyItsClose);
        }
        return;
    }
    // Whatever it has not sent yet is dropped at once.
    const linger abort{1, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    if (domain == AF_UNIX) {
        // Its queue, and those of the connections waiting on a listener,
        // would be closed with it: taken first, with nothing more let in.
        // Shut down for reading, a stream or a datagram socket takes
        // nothing more from anyone; a sequenced-packet one still takes
        // packets from its peer, without descriptors only where the kernel
        // refuses them.
        const bool refused = RefuseDescriptors(fd.Get());
        const int type = SocketOption(fd.Get(), SO_TYPE);
        const bool stream = type == SOCK_STREAM;
        const bool shutForReading = stream || type == SOCK_DGRAM;
        if (depth >= kDeepestNesting || (!shutForReading && !refused)) {
            work.Later(std::move(fd), kOnlyItsClose);
            return;
        }
        shutdown(fd.Get(), shutForReading ? SHUT_RDWR : SHUT_WR);
        if (SocketOption(fd.Get(), SO_ACCEPTCONN) == 1) {
            for (;;) {
                if (!work.Step()) {
                    work.Later(std::move(fd), depth);
                    return;
                }
                UniqueFd waiting(RetryOnInterrupt([&] {
                    return accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                }));
                if (!waiting.Valid()) {
                    break;
                }
                Discard(std::move(waiting), depth + 1, work);
            }
        } else if (!Drain(fd.Get(), stream, depth + 1, work)) {
            work.Later(std::move(fd), depth);
            return;
        }
    }
    fd.Reset();
}

Discarding::~Discarding() {
    if (m_pending.empty()) {
        return;
    }
    if (m_ownThread) {
        // Only closes are left, the ones that might wait among them.
        m_pending.clear();
        return;
    }
    try {
        std::thread(Finish, std::move(m_pending)).detach();
    } catch (...) {
        // No thread to be had: here, as the kernel would have.
        Finish(std::move(m_pending));
    }
}

void Discarding::Finish(std::vector<Pending> pending) {
    Discarding rest(true);
    for (Pending& item : pending) {
        if (item.depth == kOnlyItsClose) {
            rest.Later(std::move(item.fd), kOnlyItsClose);
        } else {
            Discard(std::move(item.fd), item.depth, rest);
        }
    }
}

} // namespace

// Whether closing this file is quick and waits for nobody else: a small
// memory file, a pipe, a pidfd, /proc and /sys, a file on a local disk. A
// file of any other filesystem may flush to someone else's server on close
// (FUSE, NFS) or wait for a device, and a large memory file or one of the
// kernel's anonymous files may take long to free.

bool CloseCannotWait(int fd) {
    struct statfs filesystem {};
    if (fstatfs(fd, &filesystem) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(filesystem.f_type)) {
    case TMPFS_MAGIC:
    case HUGETLBFS_MAGIC: {
        // A last close frees every page: quick only for a small file.
        struct stat status {};
        return fstat(fd, &status) == 0 && status.st_blocks <= kSmallFileBlocks;
    }
    // Not the kernel's anonymous files: the last close of an epoll walks
    // every watch it was given, millions if its maker wished.
    case PIPEFS_MAGIC:
    case NSFS_MAGIC:
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case kPidFsMagic:
        return true;
    default:
        return std::find(std::begin(kLocalDisks), std::end(kLocalDisks),
                         static_cast<unsigned long>(filesystem.f_type)) != std::end(kLocalDisks);
    }
}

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
    ReadUrgentInline(fd);
    std::vector<UniqueFd> came;
    bool cut = false;
    const ssize_t received = Receive(fd, bytes, size, flags, came, cut);
    const int saved = errno;
    if (passed != nullptr) {
        for (UniqueFd& descriptor : came) {
            passed->emplace_back(descriptor.Release());
        }
    } else {
        Discarding work;
        for (UniqueFd& descriptor : came) {
            Discard(std::move(descriptor), 0, work);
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
        Discarding work;
        Discard(std::move(fd), 0, work);
    }
}

void DiscardDescriptors(std::vector<PassedFd> passed) {
    Discarding work;
    for (PassedFd& descriptor : passed) {
        UniqueFd fd = descriptor.Take();
        if (fd.Valid()) {
            Discard(std::move(fd), 0, work);
        }
    }
}

void EmptySocketFromPeer(int socket) {
    shutdown(socket, SHUT_RDWR);
    Discarding work;
    if (Drain(socket, true, 1, work)) {
        return;
    }
    // The rest is drained elsewhere, from a copy that keeps the socket open
    // until then, whoever closes theirs first.
    UniqueFd copy(fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (copy.Valid()) {
        work.Later(std::move(copy), 1);
    } else {
        Discarding here(true);
        Drain(socket, true, 1, here);
    }
}

void CloseSocketFromPeer(UniqueFd& socket) {
    if (socket.Valid()) {
        EmptySocketFromPeer(socket.Get());
        socket.Reset();
    }
}

} // namespace qrlinux
