// Descriptors another process passes us (SCM_RIGHTS), wanted or not. The
// last close of a file runs its release in the closing thread, and some
// files' release cannot finish: a TCP socket set to linger with data it
// cannot send, a socket whose own queue holds such a socket. A descriptor
// the kernel drops for us (one that came with bytes read by a plain recv,
// or one still queued on a socket we close) is closed in our caller's
// thread, where no cancel reaches. So our sockets refuse descriptors where
// the kernel lets them, every read takes what came along into our hands,
// and what we drop we first make safe to close.
#ifndef QUILLRUN_LINUX_PASSEDDESCRIPTORS_H
#define QUILLRUN_LINUX_PASSEDDESCRIPTORS_H

#include "UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace qrlinux {

// The most descriptors one message can carry (the kernel's SCM_MAX_FD): a
// read makes room for all of them, so that the kernel drops none for us.
constexpr std::size_t kMostPassedDescriptors = 253;

// Makes `socket` refuse descriptors from now on (SO_PASSRIGHTS off): a
// sender's SCM_RIGHTS then fails at the sender. False where the kernel has
// no such option; descriptors already queued stay queued either way.
bool RefuseDescriptors(int socket);
// Lets a socket take descriptors again: a listener's accepted sockets
// inherit its setting, and a hello brings two.
void AdmitDescriptors(int socket);

// A descriptor someone else passed us: closed when dropped, in a way that
// never blocks this thread (DiscardDescriptor).
class PassedFd {
public:
    PassedFd() = default;
    explicit PassedFd(int fd) : m_fd(fd) {}
    PassedFd(PassedFd&& other) noexcept : m_fd(other.m_fd.Release()) {}
    PassedFd& operator=(PassedFd&& other) noexcept;
    PassedFd(const PassedFd&) = delete;
    PassedFd& operator=(const PassedFd&) = delete;
    ~PassedFd();

    int Get() const { return m_fd.Get(); }
    // Ours from now on: the caller has checked what it is.
    UniqueFd Take() { return std::move(m_fd); }

private:
    UniqueFd m_fd;
};

// recvmsg with room for every descriptor a message can carry: the
// descriptors go to `passed`, or are discarded when it is null. `truncated`
// (may be null) tells that the kernel could not hand over all of them.
ssize_t ReceiveWithDescriptors(int fd, void* bytes, std::size_t size, int flags,
                               std::vector<PassedFd>* passed, bool* truncated = nullptr);

// Whether the last close of this file is quick and waits for nobody else,
// so that a discard may close it in the caller's thread.
bool CloseCannotWait(int fd);

// Closes a descriptor another process passed us without this thread
// waiting on what its close does: a socket gives up its unsent data at
// once, a local socket first has what is queued on it taken and discarded
// in turn. This thread takes a bounded number of steps; what is left then,
// and every file whose close might wait for someone else, goes to one
// thread of its own.
void DiscardDescriptor(UniqueFd fd);
// The same for all of them at once, within one bound and one thread.
void DiscardDescriptors(std::vector<PassedFd> passed);

// Empties a socket of ours whose peer could have queued descriptors on it:
// the peer can queue nothing more, and what it queued is taken and
// discarded, so that the socket's last close, wherever it happens, closes
// nothing of the peer's.
void EmptySocketFromPeer(int socket);

// EmptySocketFromPeer, then the close.
void CloseSocketFromPeer(UniqueFd& socket);

} // namespace qrlinux

#endif
