#include "Channel.h"

#include "Cancel.h"
#include "Errors.h"
#include "PassedDescriptors.h"
#include "Spin.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace qrlinux {

namespace {

constexpr std::uint64_t kNever = ~std::uint64_t{0}; // a wait target no count reaches
// The most either end copies through the ring before it publishes, so that
// the reader copies one piece out while the writer copies the next in. Only
// where both run at once: otherwise each piece would cost a wake-up.
constexpr std::size_t kPiece = 16 * 1024;
// A peer seen running in a call this lately was alive then: a write need
// not ask the kernel whether its process has ended, which is as if the
// write had come just before the end. A peer that says so falsely only
// has its own connection's writes succeed.
constexpr std::int64_t kAliveNs = 50000;
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

SharedState::Direction DirectionOf(Channel::Side side, bool reading) {
    const bool toServer = (side == Channel::Side::Server) == reading;
    return toServer ? SharedState::kToServer : SharedState::kToClient;
}

SharedState::Stream& StreamOf(SharedState* shared, Channel::Side side, bool reading) {
    return shared->streams[DirectionOf(side, reading)];
}

Presence& PresenceOf(SharedState* shared, Channel::Side side) {
    return shared->ends[side == Channel::Side::Client ? 0 : 1];
}

Channel::Side Other(Channel::Side side) {
    return side == Channel::Side::Client ? Channel::Side::Server : Channel::Side::Client;
}

// Sends one wake-up byte; one already waiting does as well, so a full
// socket is no failure.
void RingDoorbell(int fd) {
    const char wake = 1;
    RetryOnInterrupt([&] { return send(fd, &wake, 1, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

} // namespace

SharedState* MapSharedState(int memfd, bool create) {
    constexpr std::size_t size = SharedState::kMappingSize;
    if (create) {
        if (ftruncate(memfd, size) != 0 || fcntl(memfd, F_ADD_SEALS, kSeals) != 0) {
            return nullptr;
        }
    } else {
        // Ordinary shared memory only: a huge-page memfd loses its pages to
        // a punched hole, and a touch when the pool is empty is SIGBUS. Of
        // exactly our size, for good: the mapping may hold its last
        // reference, and the pages a last close frees are then ours only.
        struct stat status {};
        struct statfs filesystem {};
        const int seals = fcntl(memfd, F_GET_SEALS);
        if (seals < 0 ||
            (static_cast<unsigned>(seals) & (F_SEAL_SHRINK | F_SEAL_GROW)) !=
                (F_SEAL_SHRINK | F_SEAL_GROW) ||
            fstatfs(memfd, &filesystem) != 0 || filesystem.f_type != TMPFS_MAGIC ||
            fstat(memfd, &status) != 0 || status.st_size != static_cast<off_t>(size)) {
            return nullptr;
        }
    }
    void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (page == MAP_FAILED) {
        return nullptr;
    }
    SharedState* shared = static_cast<SharedState*>(page);
    if (create) {
        shared = new (page) SharedState{};
        shared->magic = SharedState::kMagic;
    } else if (shared->magic != SharedState::kMagic) {
        munmap(page, size);
        return nullptr;
    }
    return shared;
}

unsigned char* RingOf(SharedState* shared, SharedState::Direction direction) {
    return reinterpret_cast<unsigned char*>(shared) + SharedState::kPageSize +
           static_cast<std::size_t>(direction) * SharedState::kRingSize;
}

Channel::Channel(Side side, UniqueFd data, UniqueFd control, SharedState* shared, PeerAccess peer)
    : m_side(side), m_data(std::move(data)), m_control(std::move(control)), m_shared(shared),
      m_inbound(StreamOf(shared, side, true)), m_outbound(StreamOf(shared, side, false)),
      m_ownPresence(PresenceOf(shared, side)), m_peerPresence(PresenceOf(shared, Other(side))),
      m_peer(peer), m_inRing(m_inbound.head, m_inbound.tail,
                             RingOf(shared, DirectionOf(side, true)), SharedState::kRingSize),
      m_outRing(m_outbound.head, m_outbound.tail, RingOf(shared, DirectionOf(side, false)),
                SharedState::kRingSize) {}

Channel::~Channel() {
    munmap(m_shared, SharedState::kMappingSize);
    // Both refuse descriptors: the client's from their start, the server's
    // since it found nothing queued on them at the hello (Handshake.h).
    CloseSocketThatRefusedDescriptors(m_data);
    CloseSocketThatRefusedDescriptors(m_control);
}

// Why this end can no longer use the connection, when it cannot: its own
// close or disconnect, or (on the client) the server's refusal or its
// disconnect, which outrank any data still queued for us. `otherwise` is
// ERROR_SUCCESS where the connection may well go on.
DWORD Channel::EndedCode(DWORD otherwise) const {
    const DWORD severed = m_severed.load();
    if (severed != ERROR_SUCCESS) {
        return severed;
    }
    if (m_side == Side::Client && otherwise != ERROR_SUCCESS && RefusedByServer()) {
        return ERROR_ACCESS_DENIED;
    }
    if (m_side == Side::Client && (m_shared->flags.load() & SharedState::kDisconnected) != 0) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    return otherwise;
}

// Whether the server refused this client when it took it off its listener:
// then the refusal is the first and only byte it sent (kRefusedByte).
bool Channel::RefusedByServer() const {
    if (!m_refused.load()) {
        unsigned char first = 0;
        const ssize_t peeked = RetryOnInterrupt(
            [&] { return recv(m_data.Get(), &first, 1, MSG_PEEK | MSG_DONTWAIT); });
        if (peeked == 1 && first == kRefusedByte) {
            m_refused.store(true);
        }
    }
    return m_refused.load();
}

// A client that sleeps on its data socket may take the refusal in with its
// wake-up bytes.
void Channel::NoteRefusal(const char* bytes, std::size_t size) {
    if (m_side == Side::Client && std::memchr(bytes, kRefusedByte, size) != nullptr) {
        m_refused.store(true);
    }
}

// The connection can carry no more messages (the peer wrote a count no peer
// of ours could have, or a write stopped half-way): over for both ends.
DWORD Channel::GiveUp() {
    Sever(OwnClosedFlag(), ERROR_BROKEN_PIPE);
    return ERROR_BROKEN_PIPE;
}

// Whether the peer last ran on another CPU than this thread's, so that both
// ends can copy at once: also one that sleeps, since the reader of a long
// message wakes its writer after the first pieces, not after the whole ring.
bool Channel::PeerRunsBeside() const {
    const std::uint32_t peerCpu = m_peerPresence.cpu.load(std::memory_order_relaxed);
    return peerCpu != 0 && peerCpu != CurrentCpu();
}

// The peer sleeps while it waits for what this end does: its reader for our
// messages, its writer for our reads.
PeerView Channel::Peer() const {
    return {m_peerPresence,
            m_outbound.readerWaiting.load() != 0 || m_inbound.writerWaiting.load() != 0,
            m_wokePeerNs.load(std::memory_order_relaxed)};
}

std::uint32_t Channel::OwnClosedFlag() const {
    return m_side == Side::Server ? SharedState::kServerClosed : SharedState::kClientClosed;
}

std::uint32_t Channel::PeerClosedFlag() const {
    return m_side == Side::Server ? SharedState::kClientClosed : SharedState::kServerClosed;
}

// What ends a call of this end's whether or not the peer has done its part:
// a cancel of the calling thread's call, or this end's close or disconnect.
DWORD Channel::Interruption() const {
    if (CancelRequested()) {
        return ERROR_OPERATION_ABORTED;
    }
    return m_severed.load(std::memory_order_relaxed);
}

// Sleeps until a byte arrives on `doorbell`: ERROR_SUCCESS (the caller
// looks again at what it waits for), ERROR_OPERATION_ABORTED, or
// ERROR_BROKEN_PIPE once the peer has gone or this end was severed. The
// peer's death shows on the data socket, whichever socket rings.
DWORD Channel::Sleep(int doorbell) {
    pollfd ends[3] = {
        {doorbell, POLLIN, 0}, {m_data.Get(), POLLRDHUP, 0}, {CancelDescriptor(), POLLIN, 0}};
    RetryOnInterrupt([&] { return poll(ends, 3, -1); });
    if ((ends[2].revents & POLLIN) != 0) {
        return ERROR_OPERATION_ABORTED;
    }
    if ((ends[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return ERROR_BROKEN_PIPE;
    }
    if ((ends[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        char wakes[64];
        // Whatever the peer sent with its wake-ups is taken and discarded.
        const ssize_t received =
            ReceiveWithDescriptors(doorbell, wakes, sizeof wakes, MSG_DONTWAIT, nullptr);
        if (received == 0 || (received < 0 && errno != EAGAIN)) {
            return ERROR_BROKEN_PIPE;
        }
        if (doorbell == m_data.Get() && received > 0) {
            NoteRefusal(wakes, static_cast<std::size_t>(received));
        }
    }
    return ERROR_SUCCESS;
}

// Waits until `ready()` holds: spins briefly, then (after `beforeSleep()`,
// which says what the sleeper is to be woken for) raises `waiting` in the
// shared page and sleeps on `doorbell`. The flag is raised before the last
// look, and the peer looks at it after moving what we wait for, so a
// wake-up cannot fall between the two. ERROR_SUCCESS, ERROR_OPERATION_ABORTED,
// or ERROR_BROKEN_PIPE once the peer has gone (or this end was severed) and
// a last look found nothing.
template <class Ready, class BeforeSleep>
DWORD Channel::Await(const Ready& ready, std::atomic<std::uint32_t>& waiting, int doorbell,
                     SpinBudget& budget, const BeforeSleep& beforeSleep) {
    DWORD code = ERROR_SUCCESS;
    // Waits awake once: a wake-up that finds nothing ready (a stale or a
    // forged one) goes back to sleep at once.
    if (budget.SpinUntil(ready, m_ownPresence, [this] { return Peer(); })) {
        budget.Waited(budget.SpunNs());
    } else {
        const std::int64_t start =
            budget.LastNs() != 0 ? budget.LastNs() - budget.SpunNs() : MonotonicNs();
        std::int64_t now = start;
        beforeSleep();
        for (;;) {
            waiting.store(1);
            if (ready()) {
                waiting.store(0);
                break;
            }
            code = Sleep(doorbell);
            waiting.store(0);
            now = MonotonicNs();
            Publish(m_ownPresence, now);
            // What the peer did before it went still counts; a wait that
            // this end's own close ended is not one to go on from.
            if (code == ERROR_BROKEN_PIPE && m_severed.load() == ERROR_SUCCESS && ready()) {
                code = ERROR_SUCCESS;
            }
            if (code != ERROR_SUCCESS || ready()) {
                break;
            }
        }
        budget.Waited(now - start);
    }
    return code;
}

// Waits until the ring has something to read, on the data socket. A take
// that no Consume has followed yet (a length, say) may be what a sleeping
// writer waits for: it is woken first.
DWORD Channel::AwaitData() {
    WakeWriterIfDue();
    bool malformed = false;
    const DWORD code = Await(
        [&] {
            std::size_t count = 0;
            malformed = !m_inRing.Available(count);
            return malformed || (count != 0 && m_peer.mayWrite);
        },
        m_inbound.readerWaiting, m_data.Get(), m_readSpin, [] {});
    return malformed ? GiveUp() : code;
}

// Waits until the ring has room for `wanted` bytes (at most its size), on
// the control socket.
DWORD Channel::AwaitRoom(std::size_t wanted) {
    bool malformed = false;
    const DWORD code = Await(
        [&] {
            std::size_t room = 0;
            malformed = !m_outRing.Room(room);
            return malformed || room >= wanted;
        },
        m_outbound.writerWaiting, m_control.Get(), m_writeSpin,
        [&] { WakeMeAt(kNever, kNever, m_outRing.Head() - m_outRing.Capacity() + wanted); });
    return malformed ? GiveUp() : code;
}

// Copies up to `size` bytes of the stream (at least one) off the ring into
// `out`, waiting for them when `wait`: Bytes with `got`, NoneYet, or Failed
// with ERROR_OPERATION_ABORTED or why the connection ended.
Channel::Received Channel::Receive(unsigned char* out, std::size_t size, bool wait,
                                   std::size_t& got, DWORD& failure) {
    got = 0;
    for (;;) {
        // A peer that keeps data coming never lets a read wait: a cancel or
        // this end's close is seen here, between one piece and the next.
        failure = Interruption();
        if (failure != ERROR_SUCCESS) {
            return Received::Failed;
        }
        std::size_t available = 0;
        if (!m_inRing.Available(available)) {
            failure = GiveUp();
            return Received::Failed;
        }
        if (!m_peer.mayWrite) {
            available = 0; // whatever it put in the ring was never its to send
        }
        if (available != 0) {
            got = std::min(size, available);
            if (got > kPiece && PeerRunsBeside()) {
                got = kPiece;
            }
            m_inRing.Take(out, got);
            if (got < size) {
                // More of it to come: the writer may wait for the room, and
                // sees this end run. Otherwise the read's Consume, or the
                // wait for the rest, wakes it.
                WakeWriterIfDue();
                Publish(m_ownPresence, MonotonicNs());
            }
            return Received::Bytes;
        }
        if (!wait) {
            return Received::NoneYet;
        }
        const DWORD code = AwaitData();
        if (code != ERROR_SUCCESS) {
            failure = code == ERROR_BROKEN_PIPE ? EndedCode(ERROR_BROKEN_PIPE) : code;
            return Received::Failed;
        }
    }
}

// Takes the next message's length, from what a cancelled read gave back or
// from the ring. It is copied out whole before it is looked at.
Channel::Received Channel::ReadHeader(bool wait, DWORD& failure) {
    while (m_headerHave < sizeof m_header) {
        const std::size_t want = sizeof m_header - m_headerHave;
        std::size_t got = m_stash.Take(m_header + m_headerHave, want);
        if (got == 0) {
            const Received received = Receive(m_header + m_headerHave, want, wait, got, failure);
            if (received != Received::Bytes) {
                return received;
            }
        }
        m_headerHave += static_cast<unsigned>(got);
    }
    std::uint32_t length = 0;
    std::memcpy(&length, m_header, sizeof length);
    m_headerHave = 0;
    m_left = length;
    m_inMessage = true;
    return Received::Bytes;
}

// What a writer about to sleep waits for, for its reader to wake it: the
// shared fields are written only then, never on a wait that ends awake.
void Channel::WakeMeAt(std::uint64_t messages, std::uint64_t bytes, std::uint64_t tail) {
    m_outbound.wakeAtMessages.store(messages, std::memory_order_relaxed);
    m_outbound.wakeAtBytes.store(bytes, std::memory_order_relaxed);
    m_outbound.wakeAtTail.store(tail, std::memory_order_relaxed);
}

// Wakes this end's writer, if it sleeps and what it waits for has come.
// What was published before (the tail, the counts) is seen by a writer
// that raises its flag after this looks: the barrier orders this end's
// stores before its look, as the writer's flag store orders its own.
void Channel::WakeWriterIfDue() {
    FullBarrier();
    if (m_inbound.writerWaiting.load() != 0 &&
        (m_consumedMessages >= m_inbound.wakeAtMessages.load() ||
         m_consumedBytes >= m_inbound.wakeAtBytes.load() ||
         m_inRing.Tail() >= m_inbound.wakeAtTail.load()) &&
        m_inbound.writerWaiting.exchange(0) != 0) {
        m_wokePeerNs.store(MonotonicNs(), std::memory_order_relaxed);
        RingDoorbell(m_control.Get());
    }
}

void Channel::WakeReaderIfAsleep() {
    FullBarrier(); // the head before the look, as above
    if (m_outbound.readerWaiting.load() != 0 && m_outbound.readerWaiting.exchange(0) != 0) {
        m_wokePeerNs.store(MonotonicNs(), std::memory_order_relaxed);
        RingDoorbell(m_data.Get());
    }
}

// The reader's acknowledgement: counters in the shared page, and a wake-up
// only when the writer has said it sleeps.
void Channel::Consume(std::uint64_t bytes, bool messageDone) {
    if (bytes != 0) {
        m_consumedBytes += bytes;
        m_inbound.consumedBytes.store(m_consumedBytes, std::memory_order_release);
    }
    if (messageDone) {
        ++m_consumedMessages;
        m_inbound.consumedMessages.store(m_consumedMessages, std::memory_order_release);
    }
    WakeWriterIfDue();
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
    DWORD failure = ERROR_SUCCESS;
    if (!m_inMessage && ReadHeader(true, failure) != Received::Bytes) {
        return failure;
    }
    const std::size_t want = std::min<std::uint64_t>(m_left, size);
    std::size_t got = m_stash.Take(out, want);
    while (got < want) {
        std::size_t received = 0;
        if (Receive(out + got, want - got, true, received, failure) != Received::Bytes) {
            // A cancelled read gives back what it took, so that it
            // consumes nothing.
            if (failure == ERROR_OPERATION_ABORTED && !m_stash.PutBack(out, got)) {
                return GiveUp();
            }
            WakeWriterIfDue(); // for the room it took, which no Consume follows
            return failure;
        }
        got += received;
    }
    // A cancel that came while it copied ends it as one that came while it
    // waited: a cancel is never reported and then lost.
    if (!CommitCall()) {
        return m_stash.PutBack(out, got) ? ERROR_OPERATION_ABORTED : GiveUp();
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
        DWORD failure = ERROR_SUCCESS;
        if (!m_inMessage) {
            const Received header = ReadHeader(wait, failure);
            if (header == Received::NoneYet || (header == Received::Failed && copied != 0)) {
                break;
            }
            if (header == Received::Failed) {
                return failure;
            }
        }
        if (m_left == 0) {
            if (copied == 0) {
                if (!CommitCall()) {
                    return ERROR_OPERATION_ABORTED; // the empty message stays
                }
                m_inMessage = false;
                Consume(0, true);
            }
            break; // an empty message ends what a read takes
        }
        if (copied == size) {
            break;
        }
        const std::size_t want = std::min<std::uint64_t>(m_left, size - copied);
        std::size_t got = m_stash.Take(out + copied, want);
        if (got == 0) {
            const Received received = Receive(out + copied, want, wait, got, failure);
            if (received == Received::NoneYet || (received == Received::Failed && copied != 0)) {
                break;
            }
            if (received == Received::Failed) {
                return failure; // only a read that has taken nothing waits
            }
        }
        // A cancel is seen up to the first piece; past it the read takes
        // only what is there, and nothing a cancel could end is left.
        if (copied == 0 && !CommitCall()) {
            return m_stash.PutBack(out, got) ? ERROR_OPERATION_ABORTED : GiveUp();
        }
        copied += got;
        m_left -= got;
        m_inMessage = m_left != 0;
        Consume(got, !m_inMessage);
    }
    WakeWriterIfDue(); // also for a length taken with nothing after it
    if (copied == 0 && !CommitCall()) {
        return ERROR_OPERATION_ABORTED;
    }
    count = static_cast<DWORD>(copied);
    return ERROR_SUCCESS;
}

// Waits until the reader has consumed `messages` messages or `bytes` bytes,
// on the control socket. A peer that dies ends the wait through the data
// socket, also when it handed us a control socket that never ends.
DWORD Channel::WaitForReader(std::uint64_t messages, std::uint64_t bytes) {
    const DWORD code = Await(
        [&] {
            return m_outbound.consumedMessages.load() >= messages ||
                   m_outbound.consumedBytes.load() >= bytes;
        },
        m_outbound.writerWaiting, m_control.Get(), m_writeSpin,
        [&] { WakeMeAt(messages, bytes, kNever); });
    // A cancelled wait leaves what was written in the pipe.
    return code == ERROR_BROKEN_PIPE ? EndedCode(ERROR_BROKEN_PIPE) : code;
}

DWORD Channel::Write(const void* buffer, DWORD size) {
    const std::lock_guard<std::mutex> lock(m_writeMutex);
    const DWORD ended = EndedCode(ERROR_SUCCESS);
    if (ended != ERROR_SUCCESS) {
        return ended;
    }
    // The one clock read of a write that need not wait: the peer's last
    // sign of life is judged by it, and this end's own is refreshed.
    const std::int64_t now = MonotonicNs();
    Publish(m_ownPresence, now);
    if (PeerGoneBeforeWrite(now)) {
        return EndedCode(ERROR_NO_DATA); // nobody left to read it
    }
    if (!m_peer.mayRead) {
        // The peer may not read: the message goes where nobody can take it,
        // not into a ring the peer maps.
        return ERROR_SUCCESS;
    }
    // The length, then the body, as much at a time as the ring has room for.
    const std::uint32_t length = size;
    const unsigned char* pieces[2] = {reinterpret_cast<const unsigned char*>(&length),
                                      static_cast<const unsigned char*>(buffer)};
    std::size_t left[2] = {sizeof length, size};
    unsigned piece = 0;
    bool progressed = false;
    while (piece < 2) {
        // A reader that keeps taking never lets a write wait.
        const DWORD interrupted = Interruption();
        if (interrupted != ERROR_SUCCESS) {
            if (interrupted == ERROR_OPERATION_ABORTED && progressed) {
                GiveUp(); // as for a cancel while the write waits for room
            }
            return interrupted;
        }
        std::size_t room = 0;
        if (!m_outRing.Room(room)) {
            return GiveUp();
        }
        if (room == 0) {
            // Waits for a good part of the ring, not for every few bytes.
            const std::size_t wanted = std::min(left[0] + left[1], m_outRing.Capacity() / 4);
            const DWORD code = AwaitRoom(wanted);
            if (code == ERROR_SUCCESS) {
                continue;
            }
            if (code == ERROR_OPERATION_ABORTED && progressed) {
                // Part of the message is in the pipe and the rest never will
                // be: the connection cannot carry another message.
                GiveUp();
            }
            if (code == ERROR_OPERATION_ABORTED) {
                return code;
            }
            // A reader gone before anything left: 232. One that goes while
            // a write is under way breaks the pipe: 109.
            return EndedCode(progressed ? ERROR_BROKEN_PIPE : ERROR_NO_DATA);
        }
        if (room > kPiece && PeerRunsBeside()) {
            room = kPiece;
        }
        while (piece < 2 && room != 0) {
            const std::size_t part = std::min(room, left[piece]);
            if (part != 0) {
                m_outRing.Put(pieces[piece], part);
            }
            pieces[piece] += part;
            left[piece] -= part;
            room -= part;
            if (left[piece] == 0) {
                ++piece;
            }
        }
        m_outRing.Publish();
        WakeReaderIfAsleep();
        if (piece < 2) {
            Publish(m_ownPresence, MonotonicNs()); // a long message shows the peer this end runs
        }
        progressed = true;
    }
    ++m_sentMessages;
    m_sentBytes += size;
    if (size == 0) {
        return ERROR_SUCCESS; // a null write never waits
    }
    // As with the pipe's buffer on Windows: the write returns once what the
    // reader has not taken yet fits in the quota again.
    const std::uint64_t quota = m_outbound.quota.load();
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
    if ((m_shared->flags.load() & PeerClosedFlag()) != 0 || !m_peer.mayRead) {
        return ERROR_SUCCESS; // nobody left to wait for, or nothing it could take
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
    if ((m_shared->flags.load() & PeerClosedFlag()) != 0) {
        return true;
    }
    // A peer that died without closing leaves no flag, only its sockets.
    pollfd ends[2] = {{m_control.Get(), POLLRDHUP, 0}, {m_data.Get(), POLLRDHUP, 0}};
    return poll(ends, 2, 0) > 0 &&
           ((ends[0].revents | ends[1].revents) & (POLLRDHUP | POLLHUP)) != 0;
}

// Whether a write at `now` finds nobody left to read it: the peer closed,
// or (unless it was seen running within kAliveNs) its process has ended.
// A reader whose tail has moved since one of this end's writes ran after
// that write: it counts as seen then, without a heartbeat of its own (a
// reader that finds its messages waiting never reads the clock).
bool Channel::PeerGoneBeforeWrite(std::int64_t now) {
    if ((m_shared->flags.load() & PeerClosedFlag()) != 0) {
        return true;
    }
    const std::uint64_t tail = m_outbound.tail.load(std::memory_order_relaxed);
    if (tail != m_tailAtLastWrite && m_lastWriteNs != 0) {
        m_peerTookNs = m_lastWriteNs;
    }
    m_tailAtLastWrite = tail;
    m_lastWriteNs = now;
    const bool tookLately = m_peerTookNs != 0 && now - m_peerTookNs <= kAliveNs;
    return !tookLately &&
           !SeenWithin(m_peerPresence.seenNs.load(std::memory_order_relaxed), now, kAliveNs) &&
           PeerHasClosed();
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
