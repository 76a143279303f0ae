// Descriptors another process passes us (SCM_RIGHTS), wanted or not. The
// last close of a file runs its release in the closing thread, and some
// files' release cannot finish: a TCP socket set to linger with data it
// cannot send, a socket whose own queue holds such a socket. A descriptor
// the kernel drops for us (one that came with bytes read by a plain recv,
// or one still queued on a socket we close) is closed in our caller's
// thread, where no cancel reaches. So our sockets refuse descriptors where
// the kernel lets them, every read takes what came along into our hands,
// and whatever a peer passed or queued has its last close on a thread of
// the layer's own, after it has been made safe to close.
#ifndef QUILLRUN_LINUX_PASSEDDESCRIPTORS_H
#define QUILLRUN_LINUX_PASSEDDESCRIPTORS_H

#include "DiscardThread.h"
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
// Lets a socket take descriptors again, for the hello of a connection its
// account may make: false where the kernel has no such option (it takes
// them anyway).
bool AdmitDescriptors(int socket);

// A descriptor someone else passed us: discarded when dropped
// (DiscardDescriptor).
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

// Hands a descriptor another process passed us to the discard thread
// (DiscardThread.h), which makes it safe and closes it: this thread never
// closes it, whatever it is, and never waits for the thread. `from` is the
// account of the peer it came from, where known.
void DiscardDescriptor(UniqueFd fd, uid_t from = kNoAccount);
// The same for all of them at once, as one piece of the thread's work.
void DiscardDescriptors(std::vector<PassedFd> passed, uid_t from = kNoAccount);

// Empties a socket of ours whose peer could have queued descriptors on it:
// shut down here, so that the peer can queue nothing more and sees us go,
// then a copy of it to the discard thread, which takes and discards what is
// queued, so that the socket's last close, wherever it happens, closes
// nothing of the peer's.
void EmptySocketFromPeer(int socket, uid_t from = kNoAccount);

// Shut down here, then handed to the discard thread, which empties it and
// closes it.
void CloseSocketFromPeer(UniqueFd& socket, uid_t from = kNoAccount);

// Closes a socket of ours that has refused descriptors since before its
// peer could send it any (made so, or inherited from a listener that
// refused them), or since its queue was found empty: nothing of the peer's
// can be queued on it, so it is closed here, at once, and no discard
// thread is needed for it. One that does not refuse them now (where the
// kernel cannot), CloseSocketFromPeer.
void CloseSocketThatRefusedDescriptors(UniqueFd& socket, uid_t from = kNoAccount);

// On the discard thread: makes each descriptor safe to close and closes
// it. A socket gives up its unsent data at once; a local socket first has
// what is queued on it taken and discarded in turn, within one bound on the
// steps for all of them.
// Allocates nothing: the layer's threads leave the host's counts of its own
// memory alone.
void DiscardHere(UniqueFd* descriptors, std::size_t count);

} // namespace qrlinux

#endif
