#include "Channel.h"

#include "Cancel.h"
#include "Errors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace qrlinux {

namespace {

constexpr DWORD kWouldBlock = 0xFFFFFFFFu; // internal: a byte-mode read has nothing more now
constexpr std::size_t kSharedSize = 4096;
// The most stream bytes a read takes ahead, together with a message's
// length: the whole of a short message, so that it costs one call.
constexpr std::size_t kReadAhead = 4096;
constexpr std::uint64_t kNever = ~std::uint64_t{0}; // a wait target no count reaches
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
// One recvmsg into the caller's buffer. When this read ends the message,
// the next message's length rides along in a second piece, which saves the
// next read a call of its own whenever the peer has sent it already. A wait
// that is cancelled gives -1 with ECANCELED.
ssize_t Channel::Receive(unsigned char* body, std::size_t size, bool captureNext, bool wait) {
    iovec pieces[2] = {{body, size}, {m_header + m_headerHave, sizeof m_header - m_headerHave}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = captureNext ? 2 : 1;
    for (;;) {
        const ssize_t received =
            RetryOnInterrupt([&] { return recvmsg(m_data.Get(), &message, MSG_DONTWAIT); });
        if (received > 0) {
            const std::size_t total = static_cast<std::size_t>(received);
            if (total > size) {
                m_headerHave += static_cast<unsigned>(total - size);
                return static_cast<ssize_t>(size);
            }
            return received;
        }
        if (received == 0 || errno != EAGAIN || !wait) {
            return received;
        }
        short ready = 0;
        if (WaitFor(m_data.Get(), POLLIN, -1, ready) != ERROR_SUCCESS) {
            errno = ECANCELED;
            return -1;
        }
    }
}

std::size_t Channel::TakeStashed(unsigned char* out, std::size_t size) {
    const std::size_t count = std::min(size, m_stashEnd - m_stashStart);
    if (count != 0) {
        std::memcpy(out, m_stash.data() + m_stashStart, count);
        m_stashStart += count;
    }
    if (m_stashStart == m_stashEnd) {
        m_stashStart = m_stashEnd = 0;
    }
    return count;
}

// Takes whatever the socket has, up to kReadAhead bytes, into the stash,
// which is empty. Never into the caller's buffer: a read writes nothing
// there beyond the message it returns.
DWORD Channel::Refill(bool wait) {
    if (m_stash.size() < kReadAhead) {
        m_stash.resize(kReadAhead);
    }
    for (;;) {
        const ssize_t received = RetryOnInterrupt(
            [&] { return recv(m_data.Get(), m_stash.data(), m_stash.size(), MSG_DONTWAIT); });
        if (received > 0) {
            m_stashStart = 0;
            m_stashEnd = static_cast<std::size_t>(received);
            return ERROR_SUCCESS;
        }
        if (received == 0) {
            return EndedCode(ERROR_BROKEN_PIPE);
        }
        if (errno != EAGAIN) {
            return EndedCode(errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32FromErrno(errno));
        }
        if (!wait) {
            return kWouldBlock;
        }
        short ready = 0;
        if (WaitFor(m_data.Get(), POLLIN, -1, ready) != ERROR_SUCCESS) {
            return ERROR_OPERATION_ABORTED;
        }
    }
}

// A cancelled read gives back what it took, so that it consumes nothing.
void Channel::PutBack(const unsigned char* bytes, std::size_t size) {
    std::vector<unsigned char> kept(bytes, bytes + size);
    kept.insert(kept.end(), m_stash.begin() + static_cast<std::ptrdiff_t>(m_stashStart),
                m_stash.begin() + static_cast<std::ptrdiff_t>(m_stashEnd));
    m_stash = std::move(kept);
    m_stashStart = 0;
    m_stashEnd = m_stash.size();
}

// Takes the next message's length, from what an earlier read brought along
// or from the socket.
DWORD Channel::ReadHeader(bool wait) {
    while (m_headerHave < sizeof m_header) {
        const std::size_t stashed =
            TakeStashed(m_header + m_headerHave, sizeof m_header - m_headerHave);
        if (stashed != 0) {
            m_headerHave += static_cast<unsigned>(stashed);
            continue;
        }
        const DWORD code = Refill(wait);
        if (code != ERROR_SUCCESS) {
            return code;
        }
    }
    std::uint32_t length = 0;
    std::memcpy(&length, m_header, sizeof length);
    m_headerHave = 0;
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
    if (m_inbound.writerWaiting.load() != 0 &&
        (m_inbound.consumedMessages.load() >= m_inbound.wakeAtMessages.load() ||
         m_inbound.consumedBytes.load() >= m_inbound.wakeAtBytes.load()) &&
        m_inbound.writerWaiting.exchange(0) != 0) {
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
    if (!messageMode) {
        return ReadBytes(out, size, count);
    }
    if (!m_inMessage) {
        const DWORD code = ReadHeader(true);
        if (code != ERROR_SUCCESS) {
            return code;
        }
    }
    const std::size_t want = std::min<std::uint64_t>(m_left, size);
    std::size_t got = TakeStashed(out, want);
    const bool completes = want == m_left;
    while (got < want) {
        const ssize_t received = Receive(out + got, want - got, completes, true);
        if (received < 0 && errno == ECANCELED) {
            PutBack(out, got);
            return ERROR_OPERATION_ABORTED;
        }
        if (received <= 0) {
            return EndedCode(received == 0 || errno == ECONNRESET ? ERROR_BROKEN_PIPE
                                                                  : Win32FromErrno(errno));
        }
        got += static_cast<std::size_t>(received);
    }
    m_left -= want;
    m_inMessage = m_left != 0;
    Consume(want, !m_inMessage);
    count = static_cast<DWORD>(want);
    return m_inMessage ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

// Byte read mode: messages run together, and once something has been read
// the call takes only what is there. An empty message is read as 0 bytes by
// a read that has taken nothing yet, as on Windows. A read of 0 bytes waits
// until there is something to read, or the peer has gone.
DWORD Channel::ReadBytes(unsigned char* out, DWORD size, DWORD& count) {
    std::size_t copied = 0;
    for (;;) {
        const bool wait = copied == 0;
        if (!m_inMessage) {
            const DWORD code = ReadHeader(wait);
            if (code == kWouldBlock || (code != ERROR_SUCCESS && copied != 0)) {
                break;
            }
            if (code != ERROR_SUCCESS) {
                return code;
            }
        }
        if (m_left == 0) {
            if (copied == 0) {
                m_inMessage = false;
                Consume(0, true);
            }
            break; // an empty message ends what a read takes
        }
        if (copied == size) {
            break;
        }
        const std::size_t want = std::min<std::uint64_t>(m_left, size - copied);
        std::size_t got = TakeStashed(out + copied, want);
        if (got == 0) {
            const ssize_t received = Receive(out + copied, want, want == m_left, wait);
            if (received < 0 && errno == ECANCELED) {
                return ERROR_OPERATION_ABORTED; // only a read that has taken nothing waits
            }
            if (received <= 0) {
                if (copied != 0 || (received < 0 && errno == EAGAIN)) {
                    break;
                }
                return EndedCode(received == 0 || errno == ECONNRESET ? ERROR_BROKEN_PIPE
                                                                      : Win32FromErrno(errno));
            }
            got = static_cast<std::size_t>(received);
        }
        copied += got;
        m_left -= got;
        m_inMessage = m_left != 0;
        Consume(got, !m_inMessage);
    }
    count = static_cast<DWORD>(copied);
    return ERROR_SUCCESS;
}

// Sleeps on the control socket until the reader has consumed `messages`
// messages or `bytes` bytes. The targets and the flag in the shared page are
// set before the last look at the counters, and the reader looks at them
// after moving the counters, so a wake-up cannot fall between the two. The
// peer's death ends the wait through either socket: end of file on the
// control socket, or the peer's side of the data socket hung up (which also
// holds when a peer handed us a control socket that never ends).
DWORD Channel::WaitForReader(std::uint64_t messages, std::uint64_t bytes) {
    const auto done = [&] {
        return m_outbound.consumedMessages.load() >= messages ||
               m_outbound.consumedBytes.load() >= bytes;
    };
    for (;;) {
        if (done()) {
            return ERROR_SUCCESS;
        }
        m_outbound.wakeAtMessages.store(messages);
        m_outbound.wakeAtBytes.store(bytes);
        m_outbound.writerWaiting.store(1);
        if (done()) {
            m_outbound.writerWaiting.store(0);
            return ERROR_SUCCESS;
        }
        pollfd ends[3] = {{m_control.Get(), POLLIN, 0},
                          {m_data.Get(), POLLRDHUP, 0},
                          {CancelDescriptor(), POLLIN, 0}};
        RetryOnInterrupt([&] { return poll(ends, 3, -1); });
        if ((ends[2].revents & POLLIN) != 0) {
            m_outbound.writerWaiting.store(0);
            return ERROR_OPERATION_ABORTED; // what was written stays in the pipe
        }
        bool gone = (ends[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (!gone && (ends[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            char wakes[64];
            const ssize_t received = RetryOnInterrupt(
                [&] { return recv(m_control.Get(), wakes, sizeof wakes, MSG_DONTWAIT); });
            gone = received == 0 || (received < 0 && errno != EAGAIN);
        }
        if (!gone) {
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
        const ssize_t sent = RetryOnInterrupt(
            [&] { return sendmsg(m_data.Get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (sent < 0 && errno == EAGAIN) {
            short ready = 0;
            if (WaitFor(m_data.Get(), POLLOUT, -1, ready) == ERROR_SUCCESS) {
                continue;
            }
            if (progressed) {
                // Part of the message is in the pipe and the rest never will
                // be: the connection cannot carry another message.
                Sever(m_side == Side::Server ? SharedState::kServerClosed
                                             : SharedState::kClientClosed,
                      ERROR_BROKEN_PIPE);
            }
            return ERROR_OPERATION_ABORTED;
        }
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
    if (m_sentBytes <= quota) {
        return ERROR_SUCCESS;
    }
    return WaitForReader(kNever, m_sentBytes - quota);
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
    return WaitForReader(m_sentMessages, kNever);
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
    pollfd ends[2] = {{m_control.Get(), POLLRDHUP, 0}, {m_data.Get(), POLLRDHUP, 0}};
    return poll(ends, 2, 0) > 0 &&
           ((ends[0].revents | ends[1].revents) & (POLLRDHUP | POLLHUP)) != 0;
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
