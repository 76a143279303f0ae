// I/O on a connected pipe end: message framing, read modes, the writer's
// wait for its reader (quota and flush), and how a connection ends.
#ifndef QUILLRUN_LINUX_CHANNEL_H
#define QUILLRUN_LINUX_CHANNEL_H

#include "Ring.h"
#include "Spin.h"
#include "Stash.h"
#include "UniqueFd.h"

#include <win32_api.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qrlinux {

// The one byte a server sends on a connection it refuses, before it closes
// it (Handshake.h): a server sends nothing else until it has taken a client,
// and then only wake-up bytes (1), so a client that finds it first knows it
// was refused (5) rather than disconnected.
constexpr unsigned char kRefusedByte = 5;

// What both ends of one connection map: a sealed memfd the client makes and
// hands over at connect. A page of counters and flags comes first, then
// one ring per direction (Ring.h) that carries the messages. The ends tell
// each other here how far they have got, whether they sleep, where they run
// (Spin.h), and why they left.
struct SharedState {
    static constexpr std::uint32_t kMagic = 0x33505251; // "QRP3"
    static constexpr std::size_t kPageSize = 4096;
    static constexpr std::size_t kRingSize = 128 * 1024; // per direction
    static constexpr std::size_t kMappingSize = kPageSize + 2 * kRingSize;
    enum Flag : std::uint32_t { kClientClosed = 1, kServerClosed = 2, kDisconnected = 4 };
    enum Direction { kToServer = 0, kToClient = 1 };

    struct Stream {
        // Written by the stream's writer.
        alignas(64) std::atomic<std::uint64_t> head;
        // A writer that sleeps on its control socket says so, with the
        // counts it waits for, so that its reader wakes it once, not for
        // every message on the way.
        std::atomic<std::uint32_t> writerWaiting;
        std::atomic<std::uint64_t> wakeAtMessages;
        std::atomic<std::uint64_t> wakeAtBytes;
        std::atomic<std::uint64_t> wakeAtTail;
        std::atomic<std::uint32_t> quota; // unread bytes a write may leave before it waits

        // Written by the stream's reader.
        alignas(64) std::atomic<std::uint64_t> tail;
        std::atomic<std::uint64_t> consumedMessages;
        std::atomic<std::uint64_t> consumedBytes;
        // A reader that sleeps on its data socket, to be sent a byte there.
        std::atomic<std::uint32_t> readerWaiting;
    };

    std::uint32_t magic;
    std::atomic<std::uint32_t> flags;
    Stream streams[2];
    Presence ends[2]; // the client's, then the server's
};

static_assert(sizeof(SharedState) <= SharedState::kPageSize, "the counters fill one page");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "counters shared with another process must not need a lock");

// Maps a connection's shared memory: `create` sizes, fills and seals a new
// memfd (the client), otherwise the memfd is checked (the server: a client
// must not be able to shrink it under us). Null on failure.
SharedState* MapSharedState(int memfd, bool create);

// The ring of one direction, in the mapping that starts with `shared`.
unsigned char* RingOf(SharedState* shared, SharedState::Direction direction);

// One end of a connection. The rings carry the messages; the sockets are
// there to sleep on and to learn that the peer has gone. A byte on the data
// socket wakes a reader that sleeps for data, a byte on the control socket
// (a socketpair between the two ends) a writer that sleeps for its reader.
class Channel {
public:
    enum class Side { Client, Server };

    // What the peer's handle may do, as the server decides it from the
    // peer's account. The peer maps the rings too, so a direction it may not
    // use is kept out of them here: nothing it writes is read, nothing is
    // written for it to read.
    struct PeerAccess {
        bool mayRead;
        bool mayWrite;
    };

    Channel(Side side, UniqueFd data, UniqueFd control, SharedState* shared,
            PeerAccess peer = {true, true});
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel();

    // Each returns ERROR_SUCCESS or the Win32 code of the failure. `count`
    // is what ReadFile reports: 0 after every failure but 234.
    DWORD Read(void* buffer, DWORD size, bool messageMode, DWORD& count);
    DWORD Write(const void* buffer, DWORD size);
    DWORD Flush();

    // Ends this side of the connection: `flag` tells the peer why, `code`
    // is what calls on this side give from now on, also those blocked now.
    void Sever(std::uint32_t flag, DWORD code);

    // Whether the peer has closed its end, or its process has ended.
    bool PeerHasClosed() const;
    // The client end, after its server's DisconnectNamedPipe.
    bool DisconnectedByServer() const {
        return m_side == Side::Client && (m_shared->flags.load() & SharedState::kDisconnected) != 0;
    }
    pid_t PeerPid() const;
    Side GetSide() const { return m_side; }

private:
    DWORD EndedCode(DWORD otherwise) const;
    DWORD Interruption() const;
    bool RefusedByServer() const;
    void NoteRefusal(const char* bytes, std::size_t size);
    bool PeerRunsBeside() const;
    PeerView Peer() const;
    bool PeerGoneBeforeWrite(std::int64_t now);
    DWORD GiveUp();
    std::uint32_t OwnClosedFlag() const;
    std::uint32_t PeerClosedFlag() const;
    // What a take from the ring came to: bytes, none yet for a take that
    // does not wait, or Failed with the code the read fails with.
    enum class Received { Bytes, NoneYet, Failed };

    Received ReadHeader(bool wait, DWORD& failure);
    DWORD ReadBytes(unsigned char* out, DWORD size, DWORD& count);
    Received Receive(unsigned char* out, std::size_t size, bool wait, std::size_t& got,
                     DWORD& failure);
    DWORD AwaitData();
    DWORD AwaitRoom(std::size_t wanted);
    DWORD Sleep(int doorbell);
    template <class Ready, class BeforeSleep>
    DWORD Await(const Ready& ready, std::atomic<std::uint32_t>& waiting, int doorbell,
                SpinBudget& budget, const BeforeSleep& beforeSleep);
    void WakeMeAt(std::uint64_t messages, std::uint64_t bytes, std::uint64_t tail);
    void Consume(std::uint64_t bytes, bool messageDone);
    void WakeWriterIfDue();
    void WakeReaderIfAsleep();
    DWORD WaitForReader(std::uint64_t messages, std::uint64_t bytes);

    const Side m_side;
    UniqueFd m_data;
    UniqueFd m_control;
    SharedState* m_shared;
    SharedState::Stream& m_inbound;  // what this end reads
    SharedState::Stream& m_outbound; // what this end writes
    Presence& m_ownPresence;         // where this end runs, for the peer's waits
    const Presence& m_peerPresence;  // where the peer says it runs
    const PeerAccess m_peer;
    std::atomic<DWORD> m_severed{ERROR_SUCCESS};
    std::atomic<std::int64_t> m_wokePeerNs{0};  // when this end last woke the peer
    mutable std::atomic<bool> m_refused{false}; // the client's server refused it

    std::mutex m_readMutex; // guards the reader's place in the stream
    RingReader m_inRing;
    SpinBudget m_readSpin;
    unsigned char m_header[4] = {};
    unsigned m_headerHave = 0; // bytes of the next length already taken in
    Stash m_stash;             // what a cancelled read gave back: before the ring's bytes
    std::uint64_t m_left = 0;  // bytes of the current message not yet read
    bool m_inMessage = false;
    std::uint64_t m_consumedMessages = 0; // this end's own counts, only published
    std::uint64_t m_consumedBytes = 0;

    std::mutex m_writeMutex; // one message, or one flush, at a time
    RingWriter m_outRing;
    SpinBudget m_writeSpin;
    std::uint64_t m_sentMessages = 0;
    std::uint64_t m_sentBytes = 0;
    std::uint64_t m_tailAtLastWrite = 0; // the reader's tail, as the last write saw it
    std::int64_t m_lastWriteNs = 0;
    std::int64_t m_peerTookNs = 0; // the reader was seen taking after this time
};

} // namespace qrlinux

#endif
