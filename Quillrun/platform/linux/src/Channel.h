// I/O on a connected pipe end: message framing, read modes, the writer's
// wait for its reader (quota and flush), and how a connection ends.
#ifndef QUILLRUN_LINUX_CHANNEL_H
#define QUILLRUN_LINUX_CHANNEL_H

#include "UniqueFd.h"

#include <win32_api.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qrlinux {

// The page both ends of one connection map (a sealed memfd the client makes
// and hands over at connect). Each reader counts here what it has consumed,
// so a writer learns it without a message of its own, and the ends tell
// each other why they left.
struct SharedState {
    static constexpr std::uint32_t kMagic = 0x53505251; // "QRPS"
    enum Flag : std::uint32_t { kClientClosed = 1, kServerClosed = 2, kDisconnected = 4 };
    enum Direction { kToServer = 0, kToClient = 1 };

    struct alignas(64) Stream {
        std::atomic<std::uint64_t> consumedMessages;
        std::atomic<std::uint64_t> consumedBytes;
        // A writer that sleeps on its control socket says so here, with the
        // counts it waits for, so that its reader wakes it once, not for
        // every message on the way.
        std::atomic<std::uint32_t> writerWaiting;
        std::atomic<std::uint64_t> wakeAtMessages;
        std::atomic<std::uint64_t> wakeAtBytes;
        std::uint32_t quota; // unread bytes a write may leave before it waits
    };

    std::uint32_t magic;
    std::atomic<std::uint32_t> flags;
    Stream streams[2];
};

// Maps a connection's shared page: `create` sizes, fills and seals a new
// memfd (the client), otherwise the page is checked (the server: a client
// must not be able to shrink it under us). Null on failure.
SharedState* MapSharedState(int memfd, bool create);

// One end of a connection. The data socket carries the messages, each as a
// 4-byte length and the body; the control socket (a socketpair between the
// two ends) only wakes a writer that waits for its reader, and its end of
// file tells that the peer has gone.
class Channel {
public:
    enum class Side { Client, Server };

    Channel(Side side, UniqueFd data, UniqueFd control, SharedState* shared);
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

    bool PeerHasClosed() const;
    // The client end, after its server's DisconnectNamedPipe.
    bool DisconnectedByServer() const {
        return m_side == Side::Client && (m_shared->flags.load() & SharedState::kDisconnected) != 0;
    }
    pid_t PeerPid() const;
    Side GetSide() const { return m_side; }

private:
    DWORD EndedCode(DWORD otherwise) const;
    DWORD ReadHeader(bool wait);
    DWORD Refill(bool wait);
    DWORD ReadBytes(unsigned char* out, DWORD size, DWORD& count);
    ssize_t Receive(unsigned char* body, std::size_t size, bool captureNext, bool wait);
    std::size_t TakeStashed(unsigned char* out, std::size_t size);
    void PutBack(const unsigned char* bytes, std::size_t size);
    void Consume(std::uint64_t bytes, bool messageDone);
    DWORD WaitForReader(std::uint64_t messages, std::uint64_t bytes);

    const Side m_side;
    UniqueFd m_data;
    UniqueFd m_control;
    SharedState* m_shared;
    SharedState::Stream& m_inbound;  // what this end reads
    SharedState::Stream& m_outbound; // what this end writes
    std::atomic<DWORD> m_severed{ERROR_SUCCESS};

    std::mutex m_readMutex; // guards the reader's place in the stream
    unsigned char m_header[4] = {};
    unsigned m_headerHave = 0; // bytes of the next length already taken in
    // Stream bytes taken off the socket ahead of the caller: a length and
    // what followed it in the same call. They come before the socket's.
    // Allocated by the first read that needs it.
    std::vector<unsigned char> m_stash;
    std::size_t m_stashStart = 0;
    std::size_t m_stashEnd = 0;
    std::uint64_t m_left = 0; // bytes of the current message not yet read
    bool m_inMessage = false;

    std::mutex m_writeMutex; // one message, or one flush, at a time
    std::uint64_t m_sentMessages = 0;
    std::uint64_t m_sentBytes = 0;
};

} // namespace qrlinux

#endif
