// The floor under every transport between two processes: messages through
// shared memory with no library at all, one cache line per end, each end
// waiting for the other by spinning on that line ("spin_floor") or by a
// futex ("futex_floor"). Each end writes only its own line: how many
// messages it has sent (and the last one's length and body, which follow in
// the same line and on), and how many of the peer's it has copied out. The
// reader allocates each body with array new and copies it out, as every
// reader of the benchmark does. A stream socket beside the memory carries
// the memory to the peer and shows its death.
//
// A spinning end that sees nothing for the library's spin budget (50 us)
// naps, from 0.1 ms up to 10 ms, and spins again: in a ping-pong it never
// naps, and an idle peer (between its batches) leaves the CPU to the other
// methods of the run. Its sender so needs no wake-up at all.
#include "peer/Link.h"

#include "support/linux/UnixSocket.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace qrbench {

namespace {

// The largest message the floor carries: the benchmark's largest.
constexpr std::size_t kMostBytes = 16 * 1024 * 1024;
constexpr std::uint32_t kGoodbye = ~std::uint32_t{0}; // a length no message has
// How long a futex wait goes between two looks at the socket for the
// peer's death: rare enough to cost nothing. How long a spin goes before it
// naps, and its naps.
constexpr long kFutexLookNs = 100 * 1000 * 1000;
constexpr std::int64_t kSpinNs = 50000;
constexpr long kFirstNapNs = 100 * 1000;
constexpr long kLongestNapNs = 10 * 1000 * 1000;

// What one end writes. The futex word counts every change of the line, so
// that a waiter for either count sleeps on one word.
struct alignas(64) EndLine {
    std::atomic<std::uint32_t> changes;
    std::atomic<std::uint32_t> sent;
    std::atomic<std::uint32_t> taken;
    std::atomic<std::uint32_t> sleeping; // its futex waits for the peer's line
    std::uint32_t size;                  // of the last message sent
    // The body follows: its first 44 bytes in the line, the rest beyond it.
};
static_assert(sizeof(EndLine) == 64, "an end's fields share one cache line");
constexpr std::size_t kBodyOffset = 5 * sizeof(std::uint32_t);

constexpr std::size_t kEndBytes = sizeof(EndLine) + kMostBytes;
constexpr std::size_t kMappingBytes = 2 * kEndBytes;

EndLine& LineOf(void* mapping, int end) {
    return *reinterpret_cast<EndLine*>(static_cast<unsigned char*>(mapping) +
                                       static_cast<std::size_t>(end) * kEndBytes);
}

unsigned char* BodyOf(EndLine& line) {
    return reinterpret_cast<unsigned char*>(&line) + kBodyOffset;
}

long Futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr,
                   0);
}

void SendDescriptor(int socket, int fd) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    if (sendmsg(socket, &message, MSG_NOSIGNAL) != 1) {
        FailWithErrno("sending the floor's memory");
    }
}

int ReceiveDescriptor(int socket) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) {
        FailWithErrno("receiving the floor's memory");
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        throw std::runtime_error("the floor's memory did not come");
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

class FloorLink : public Link {
public:
    // `end` 0 is the benchmark's, 1 the peer's.
    FloorLink(int socket, int memfd, int end, bool sleeps) : m_socket(socket), m_sleeps(sleeps) {
        m_mapping = mmap(nullptr, kMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        ::close(memfd);
        if (m_mapping == MAP_FAILED) {
            ::close(m_socket);
            FailWithErrno("mapping the floor's memory");
        }
        m_own = &LineOf(m_mapping, end);
        m_peer = &LineOf(m_mapping, 1 - end);
    }

    ~FloorLink() override {
        try {
            Post(nullptr, kGoodbye);
        } catch (const std::exception&) {
            // The peer has gone already: nobody to say goodbye to.
        }
        munmap(m_mapping, kMappingBytes);
        ::close(m_socket);
    }

    void Send(const unsigned char* data, std::uint32_t size) override {
        if (size > kMostBytes) {
            throw std::runtime_error("the floor carries at most 16 MiB");
        }
        Post(data, size);
    }

    bool Receive(const unsigned char*& data, std::uint32_t& size) override {
        const std::uint32_t next = m_received + 1;
        AwaitPeer([&] { return m_peer->sent.load(std::memory_order_acquire) == next; });
        size = m_peer->size;
        m_received = next;
        if (size == kGoodbye) {
            return false;
        }
        m_message.reset(new unsigned char[size]);
        std::memcpy(m_message.get(), BodyOf(*m_peer), size);
        Change(m_own->taken, m_received);
        data = m_message.get();
        return true;
    }

private:
    // Writes the next message once the peer has copied out the last one.
    void Post(const unsigned char* data, std::uint32_t size) {
        AwaitPeer([&] { return m_peer->taken.load(std::memory_order_acquire) == m_own->sent; });
        if (data != nullptr) {
            std::memcpy(BodyOf(*m_own), data, size);
        }
        m_own->size = size;
        Change(m_own->sent, m_own->sent.load(std::memory_order_relaxed) + 1);
    }

    // Publishes a count of our line; a sleeping peer is woken (the futex
    // floor's only system call besides its own waits).
    void Change(std::atomic<std::uint32_t>& count, std::uint32_t value) {
        if (!m_sleeps) {
            count.store(value, std::memory_order_release);
            return;
        }
        count.store(value);
        m_own->changes.fetch_add(1);
        if (m_peer->sleeping.load() != 0) {
            Futex(m_own->changes, FUTEX_WAKE, 1, nullptr);
        }
    }

    template <class Ready> void AwaitPeer(const Ready& ready) {
        if (m_sleeps) {
            Sleep(ready);
            return;
        }
        long napNs = kFirstNapNs;
        while (!ready()) {
            const std::int64_t until = NowNs() + kSpinNs;
            for (unsigned spins = 1; !ready(); ++spins) {
                __builtin_ia32_pause();
                if (spins % 1024 == 0 && NowNs() >= until) {
                    break;
                }
            }
            if (!ready()) {
                const timespec nap{0, napNs};
                nanosleep(&nap, nullptr);
                napNs = std::min(kLongestNapNs, napNs * 2);
                ThrowIfPeerGone();
            }
        }
    }

    static std::int64_t NowNs() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    template <class Ready> void Sleep(const Ready& ready) {
        while (!ready()) {
            const std::uint32_t changes = m_peer->changes.load();
            m_own->sleeping.store(1);
            if (!ready()) {
                const timespec bound{0, kFutexLookNs};
                if (Futex(m_peer->changes, FUTEX_WAIT, changes, &bound) != 0 &&
                    errno == ETIMEDOUT) {
                    ThrowIfPeerGone();
                }
            }
            m_own->sleeping.store(0);
        }
    }

    void ThrowIfPeerGone() const {
        pollfd end{m_socket, POLLRDHUP, 0};
        if (poll(&end, 1, 0) > 0 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            throw std::runtime_error("the floor's peer has gone");
        }
    }

    int m_socket;
    bool m_sleeps;
    void* m_mapping = MAP_FAILED;
    EndLine* m_own = nullptr;
    EndLine* m_peer = nullptr;
    std::uint32_t m_received = 0;
    std::unique_ptr<unsigned char[]> m_message;
};

Transport FloorTransport(const char* name, bool sleeps) {
    return {name,
            [sleeps](const PeerStarter& startPeer) -> std::unique_ptr<Link> {
                const int memfd = memfd_create("quillrun-bench-floor", MFD_CLOEXEC);
                if (memfd < 0 || ftruncate(memfd, kMappingBytes) != 0) {
                    FailWithErrno("making the floor's memory");
                }
                ScratchSocketListener listener;
                startPeer(listener.Path());
                const int socket = listener.Accept();
                SendDescriptor(socket, memfd);
                return std::make_unique<FloorLink>(socket, memfd, 0, sleeps);
            },
            [sleeps](const std::string& address) -> std::unique_ptr<Link> {
                const int socket = ConnectUnixSocket(address);
                return std::make_unique<FloorLink>(socket, ReceiveDescriptor(socket), 1, sleeps);
            }};
}

} // namespace

Transport SpinFloorTransport() {
    return FloorTransport("spin_floor", false);
}

Transport FutexFloorTransport() {
    return FloorTransport("futex_floor", true);
}

} // namespace qrbench
