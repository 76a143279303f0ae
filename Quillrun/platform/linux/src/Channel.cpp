// I/O on a connected pipe end: message framing, read modes, the writer's
// wait for its reader (quota and flush), and how a connection ends.
#include "Channel.h"

#include "Errors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstring>
#include <new>

namespace qrlinux {

namespace {

constexpr DWORD kWouldBlock = 0xFFFFFFFFu; // internal: a byte-mode read has nothing more now
constexpr std::size_t kSharedSize = 4096;
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

SharedState::Stream& StreamOf(SharedState* shared, Channel::Side side, bool reading) {
    const bool toServer = (side == Channel::Side::Server) == reading;
    return shared->streams[toServer ? SharedState::kToServer : SharedState::kToClient];
}

} // namespace

SharedState* MapSharedState(int memfd, bool create) {
    if (create) {
        if (ftruncate(memfd, kSharedSize) != 0 || fcntl(memfd, F_ADD_SEALS, kSeals) != 0) {
            return nullptr;
        }
    } else {
        struct stat status {};
        const int seals = fcntl(memfd, F_GET_SEALS);
        if (seals < 0 || (static_cast<unsigned>(seals) & F_SEAL_SHRINK) == 0 ||
            fstat(memfd, &status) != 0 || status.st_size < static_cast<off_t>(kSharedSize)) {
            return nullptr;
        }
    }
    void* page = mmap(nullptr, kSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (page == MAP_FAILED) {
        return nullptr;
    }
    SharedState* shared = static_cast<SharedState*>(page);
    if (create) {
        shared = new (page) SharedState{};
        shared->magic = SharedState::kMagic;
    } else if (shared->magic != SharedState::kMagic) {
        munmap(page, kSharedSize);
        return nullptr;
    }
    return shared;
}

Channel::Channel(Side side, UniqueFd data, UniqueFd control, SharedState* shared)
    : m_side(side), m_data(std::move(data)), m_control(std::move(control)), m_shared(shared),
      m_inbound(StreamOf(shared, side, true)), m_outbound(StreamOf(shared, side, false)) {}

Channel::~Channel() {
    munmap(m_shared, kSharedSize);
}

// Why this end can no longer use the connection, when it cannot: its own
// close or disconnect, or (on the client) the server's disconnect, which
// outranks any data still queued for us.
DWORD Channel::EndedCode(DWORD otherwise) const {
    const DWORD severed = m_severed.load();
    if (severed != ERROR_SUCCESS) {
        return severed;
    }
    if (m_side == Side::Client && (m_shared->flags.load() & SharedState::kDisconnected) != 0) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    return otherwise;
}

// One recvmsg into the caller's buffer. When this read ends the message,
// the next message's length rides along in a second piece, which saves the
// next read a call of its own whenever the peer has sent it already.
ssize_t Channel::Receive(unsigned char* body, std::size_t size, bool captureNext, bool wait) {
    iovec pieces[2] = {{body, size}, {m_next + m_nextHave, sizeof m_next - m_nextHave}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = captureNext ? 2 : 1;
    const ssize_t received =
        RetryOnInterrupt([&] { return recvmsg(m_data.Get(), &message, wait ? 0 : MSG_DONTWAIT); });
    if (received <= 0) {
        return received;
    }
    const std::size_t total = static_cast<std::size_t>(received);
    if (total > size) {
        m_nextHave += static_cast<unsigned>(total - size);
        return static_cast<ssize_t>(size);
    }
    return received;
}

DWORD Channel::ReadHeader(bool wait) {
    while (m_nextHave < sizeof m_next) {
        const ssize_t received = RetryOnInterrupt([&] {
            return recv(m_data.Get(), m_next + m_nextHave, sizeof m_next - m_nextHave,
                        wait ? 0 : MSG_DONTWAIT);
        });
        if (received == 0) {
            return EndedCode(ERROR_BROKEN_PIPE);
        }
        if (received < 0) {
            if (errno == EAGAIN) {
                return kWouldBlock;
            }
            return EndedCode(errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32FromErrno(errno));
        }
        m_nextHave += static_cast<unsigned>(received);
    }
    std::uint32_t length = 0;
    std::memcpy(&length, m_next, sizeof length);
    m_nextHave = 0;
    m_left = length;
    m_inMessage = true;
    return ERROR_SUCCESS;
}

// The reader's acknowledgement: counters in the shared page, and a wake-up
// only when the writer has said it sleeps.
void Channel::Consume(std::uint64_t bytes, bool messageDone) {
    if (bytes != 0) {
        m_inbound.consumedBytes.fetch_add(bytes);
    }
    if (messageDone) {
        m_inbound.consumedMessages.fetch_add(1);
    }
    if (m_inbound.writerWaiting.load() != 0 && m_inbound.writerWaiting.exchange(0) != 0) {
        const char wake = 1;
        RetryOnInterrupt(
            [&] { return send(m_control.Get(), &wake, 1, MSG_NOSIGNAL | MSG_DONTWAIT); });
    }
}

DWORD Channel::Read(void* buffer, DWORD size, bool messageMode, DWORD& count) {
    count = 0;
    const std::lock_guard<std::mutex> lock(m_readMutex);
    const DWORD ended = EndedCode(ERROR_SUCCESS);
    if (ended != ERROR_SUCCESS) {
        return ended;
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    if (messageMode) {
        if (!m_inMessage) {
            const DWORD code = ReadHeader(true);
            if (code != ERROR_SUCCESS) {
                return code;
            }
        }
        const DWORD want = m_left < size ? static_cast<DWORD>(m_left) : size;
        const bool completes = want == m_left;
        DWORD got = 0;
        while (got < want) {
            const ssize_t received = Receive(out + got, want - got, completes, true);
            if (received <= 0) {
                return EndedCode(received == 0 || errno == ECONNRESET ? ERROR_BROKEN_PIPE
                                                                      : Win32FromErrno(errno));
            }
            got += static_cast<DWORD>(received);
        }
        m_left -= want;
        m_inMessage = m_left != 0;
        Consume(want, !m_inMessage);
        count = want;
        return m_inMessage ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    // Byte mode: messages run together, a 0-byte one leaves no trace, and
    // once something has been read the call takes only what is there.
    DWORD copied = 0;
    while (copied < size) {
        const bool wait = copied == 0;
        if (!m_inMessage) {
            const DWORD code = ReadHeader(wait);
            if (code == kWouldBlock) {
                break;
            }
            if (code != ERROR_SUCCESS) {
                if (copied != 0) {
                    break;
                }
                return code;
            }
            if (m_left == 0) {
                m_inMessage = false;
                Consume(0, true);
                continue;
            }
        }
        const DWORD want = m_left < size - copied ? static_cast<DWORD>(m_left) : size - copied;
        const ssize_t received = Receive(out + copied, want, want == m_left, wait);
        if (received <= 0) {
            if (copied != 0 || (received < 0 && errno == EAGAIN)) {
                break;
            }
            return EndedCode(received == 0 || errno == ECONNRESET ? ERROR_BROKEN_PIPE
                                                                  : Win32FromErrno(errno));
        }
        copied += static_cast<DWORD>(received);
        m_left -= static_cast<std::uint64_t>(received);
        m_inMessage = m_left != 0;
        Consume(static_cast<std::uint64_t>(received), !m_inMessage);
    }
    count = copied;
    return ERROR_SUCCESS;
}

// Sleeps on the control socket until `done` holds. The flag in the shared
// page is set before the last look at the counters, and the reader clears
// it after moving them, so a wake-up cannot fall between the two. End of
// file on the control socket means the peer has gone.
template <class Done> DWORD Channel::WaitForReader(Done done) {
    for (;;) {
        if (done()) {
            return ERROR_SUCCESS;
        }
        m_outbound.writerWaiting.store(1);
        if (done()) {
            m_outbound.writerWaiting.store(0);
            return ERROR_SUCCESS;
        }
        char wakes[64];
        const ssize_t received =
            RetryOnInterrupt([&] { return recv(m_control.Get(), wakes, sizeof wakes, 0); });
        if (received > 0) {
            continue;
        }
        m_outbound.writerWaiting.store(0);
        if (done()) {
            return ERROR_SUCCESS;
        }
        return EndedCode(ERROR_BROKEN_PIPE);
    }
}

DWORD Channel::Write(const void* buffer, DWORD size) {
    const std::lock_guard<std::mutex> lock(m_writeMutex);
    const DWORD ended = EndedCode(ERROR_SUCCESS);
    if (ended != ERROR_SUCCESS) {
        return ended;
    }
    // Length and body leave in one call, straight from the caller's buffer.
    std::uint32_t length = size;
    iovec pieces[2] = {{&length, sizeof length}, {const_cast<void*>(buffer), size}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = size == 0 ? 1 : 2;
    std::size_t remaining = sizeof length + size;
    bool progressed = false;
    while (remaining > 0) {
        const ssize_t sent =
            RetryOnInterrupt([&] { return sendmsg(m_data.Get(), &message, MSG_NOSIGNAL); });
        if (sent < 0) {
            if (errno == EPIPE || errno == ECONNRESET) {
                // A reader gone before anything left: 232. One that goes
                // while a write is under way breaks the pipe: 109.
                return EndedCode(progressed ? ERROR_BROKEN_PIPE : ERROR_NO_DATA);
            }
            return Win32FromErrno(errno);
        }
        progressed = true;
        std::size_t done = static_cast<std::size_t>(sent);
        remaining -= done;
        while (remaining > 0 && done >= message.msg_iov->iov_len) {
            done -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (remaining > 0) {
            message.msg_iov->iov_base =
                static_cast<unsigned char*>(message.msg_iov->iov_base) + done;
            message.msg_iov->iov_len -= done;
        }
    }
    ++m_sentMessages;
    m_sentBytes += size;
    if (size == 0) {
        return ERROR_SUCCESS; // a null write never waits
    }
    // As with the pipe's buffer on Windows: the write returns once what the
    // reader has not taken yet fits in the quota again.
    const std::uint64_t quota = m_outbound.quota;
    return WaitForReader([&] { return m_sentBytes - m_outbound.consumedBytes.load() <= quota; });
}

DWORD Channel::Flush() {
    const std::lock_guard<std::mutex> lock(m_writeMutex);
    const DWORD ended = EndedCode(ERROR_SUCCESS);
    if (ended != ERROR_SUCCESS) {
        return ended;
    }
    const std::uint32_t peerClosed =
        m_side == Side::Server ? SharedState::kClientClosed : SharedState::kServerClosed;
    if ((m_shared->flags.load() & peerClosed) != 0) {
        return ERROR_SUCCESS; // nobody left to wait for
    }
    return WaitForReader([&] { return m_outbound.consumedMessages.load() >= m_sentMessages; });
}

void Channel::Sever(std::uint32_t flag, DWORD code) {
    DWORD expected = ERROR_SUCCESS;
    m_severed.compare_exchange_strong(expected, code);
    m_shared->flags.fetch_or(flag);
    // Wakes every call blocked on either socket, here and at the peer; the
    // descriptors themselves close when the last call has let go.
    shutdown(m_data.Get(), SHUT_RDWR);
    shutdown(m_control.Get(), SHUT_RDWR);
}

bool Channel::PeerHasClosed() const {
    const std::uint32_t peerClosed =
        m_side == Side::Server ? SharedState::kClientClosed : SharedState::kServerClosed;
    if ((m_shared->flags.load() & peerClosed) != 0) {
        return true;
    }
    // A peer that died without closing leaves no flag, only its sockets.
    pollfd control{m_control.Get(), POLLRDHUP, 0};
    return poll(&control, 1, 0) == 1 && (control.revents & (POLLRDHUP | POLLHUP)) != 0;
}

pid_t Channel::PeerPid() const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(m_data.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return 0;
    }
    return credentials.pid;
}

} // namespace qrlinux
