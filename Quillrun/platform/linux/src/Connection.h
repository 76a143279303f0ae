// Pipe ends and how they meet: creating an instance, a client's claim of
// it, the server taking the client off its listener, disconnecting.
#ifndef QUILLRUN_LINUX_CONNECTION_H
#define QUILLRUN_LINUX_CONNECTION_H

#include "Channel.h"
#include "Handles.h"
#include "Handshake.h"
#include "ListenerWatch.h"
#include "Namespace.h"
#include "PassedDescriptors.h"
#include "Security.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qrlinux {

// What both ends share: the pipe's type, the read mode and the directions
// this end may use.
class PipeEnd : public HandleObject {
public:
    PipeEnd(Kind kind, DWORD pipeType, DWORD readMode, bool mayRead, bool mayWrite)
        : HandleObject(kind), m_pipeType(pipeType), m_readMode(readMode), m_mayRead(mayRead),
          m_mayWrite(mayWrite) {}

    // The connection to do I/O on, or the code the I/O fails with.
    virtual DWORD ChannelForIo(std::shared_ptr<Channel>& channel) = 0;

    DWORD PipeType() const { return m_pipeType; }
    DWORD ReadMode() const { return m_readMode.load(); }
    void SetReadMode(DWORD mode) { m_readMode.store(mode); }
    bool MayRead() const { return m_mayRead; }
    bool MayWrite() const { return m_mayWrite; }

private:
    const DWORD m_pipeType;
    std::atomic<DWORD> m_readMode;
    const bool m_mayRead;
    const bool m_mayWrite;
};

// The server end of one instance. While it listens, its listener's queue is
// the instance's state as clients see it: empty is listening, one queued
// connection is a client's claim (busy). Once the server takes the client
// the listener goes, and the instance stays busy until the next
// ConnectNamedPipe lets it listen again with a new one. A connection is
// taken off the listener the moment it comes, by the listener watch's
// thread (ListenerWatch.h) or by a call that finds it first.
class ServerEnd : public PipeEnd,
                  public WatchedListener,
                  public std::enable_shared_from_this<ServerEnd> {
public:
    ServerEnd(DWORD pipeType, DWORD openMode, InstanceSockets instance, AccessPolicy policy);
    ~ServerEnd() override;

    // Once it is shared: its listeners are watched from now on.
    void StartWatching();
    void ConnectionQueued(std::uint64_t watch) override;

    DWORD Connect();
    DWORD Disconnect();
    DWORD ChannelForIo(std::shared_ptr<Channel>& channel) override;
    void Close() override;

private:
    enum class State { Listening, Connected, Disconnected };

    // A connection taken off the listener whose hello is still on its way,
    // from an account the policy admits.
    struct Arrival {
        std::shared_ptr<UniqueFd> socket;
        ucred peer{};
        DWORD granted = 0;
        std::int64_t deadline = 0;
    };

    // What taking the queued connection came to; Failed with the code.
    enum class Taken { Client, Nobody, HelloPending, Failed };

    Taken TakeQueuedClient(DWORD& failure);
    Taken TakeArrival(DWORD& failure);
    bool Welcome(const Hello& hello, PassedFd& memfd, PassedFd& control);
    void DropArrival();
    Taken ListenAgain(DWORD& failure);
    DWORD Listen(bool keepPlace);
    std::shared_ptr<UniqueFd> StopListening();
    DWORD AwaitArrival(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex; // guards the state; never held across a wait
    State m_state = State::Listening;
    bool m_closed = false;
    InstanceSockets m_instance;
    AccessPolicy m_policy;
    Arrival m_arrival;
    std::shared_ptr<Channel> m_channel;
    bool m_watching = false;
    std::uint64_t m_watch = 0; // of the present listener, 0 for none
};

class ClientEnd : public PipeEnd {
public:
    ClientEnd(DWORD pipeType, bool mayRead, bool mayWrite, std::shared_ptr<Channel> channel);

    DWORD ChannelForIo(std::shared_ptr<Channel>& channel) override;
    void Close() override;

private:
    const std::shared_ptr<Channel> m_channel;
};

// The pipe end of a live handle; null for any other value.
std::shared_ptr<PipeEnd> FindPipeEnd(HANDLE handle);

// The server end of a live handle: ERROR_SUCCESS with it, ERROR_INVALID_HANDLE
// for what is no pipe end, or `clientEndCode` for a client end, as each call
// refuses one differently.
DWORD FindServerEnd(HANDLE handle, DWORD clientEndCode, std::shared_ptr<ServerEnd>& server);

} // namespace qrlinux

#endif
