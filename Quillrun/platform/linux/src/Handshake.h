// How a connection begins. The server decides from the account alone, the
// moment it takes the connection off its listener: it answers either with
// the refusal (kRefusedByte, Channel.h) and closes, or with the admission
// (kAdmittedByte and the rights the account is granted), having let the
// connection carry descriptors from then on. Only then does the client send
// the hello, with its end of the control socketpair and the shared page
// (SharedState, Channel.h) as SCM_RIGHTS descriptors, in this order; the
// server takes it and lets the connection carry descriptors no more. A
// listener refuses descriptors and its queued connections inherit that, so
// an account the server refuses never has a way to pass it one.
#ifndef QUILLRUN_LINUX_HANDSHAKE_H
#define QUILLRUN_LINUX_HANDSHAKE_H

#include "Channel.h"
#include "PassedDescriptors.h"
#include "UniqueFd.h"

#include <win32_api.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qrlinux {

// The most descriptors one message of the handshake carries; a server
// takes in no more than this and drops any beyond.
constexpr std::size_t kMostDescriptors = 8;

struct Hello {
    static constexpr std::uint32_t kMagic = 0x48505251; // "QRPH"
    std::uint32_t magic;
    std::uint32_t desiredAccess;
};

// The directions an access asks for: a connection carries no others.
inline bool WantsRead(DWORD access) {
    return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
}

inline bool WantsWrite(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
}

// Sends `size` bytes and `count` descriptors (SCM_RIGHTS; none for 0) in one
// sendmsg, as a hello travels: what sendmsg returns.
inline ssize_t SendWithDescriptors(int fd, const void* bytes, std::size_t size,
                                   const int* descriptors, std::size_t count, int flags) {
    if (count > kMostDescriptors) {
        errno = EINVAL;
        return -1;
    }
    iovec piece{const_cast<void*>(bytes), size};
    alignas(cmsghdr) char space[CMSG_SPACE(kMostDescriptors * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    if (count != 0) {
        message.msg_control = space;
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(header), descriptors, count * sizeof(int));
    }
    return sendmsg(fd, &message, flags);
}

struct InstanceParameters; // Namespace.h

// What a client prepares before it claims an instance, so that a claim is
// only the connect and the hello.
struct Offer {
    UniqueFd memfd;
    UniqueFd control;     // the client's end
    UniqueFd peerControl; // the end that goes to the server
    SharedState* shared = nullptr;

    Offer() = default;
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
    ~Offer();

    // Makes the shared page and the control socketpair once, and sizes the
    // page's streams for this instance: ERROR_SUCCESS or what the kernel said.
    DWORD Prepare(const InstanceParameters& parameters);
};

// The first byte of the admission; the rights granted follow (4 bytes, as
// this machine orders them), in the same send.
constexpr unsigned char kAdmittedByte = 6;
constexpr std::size_t kAdmissionSize = 1 + sizeof(DWORD);

// Admits a connection: lets it carry the hello's descriptors and tells the
// client so, with what `granted` its account, without waiting. False where
// the socket is full or gone.
bool SendAdmission(int fd, DWORD granted);

enum class Verdict { Admitted, Refused, Gone, NoAnswer };

// The client's wait, of at most `timeoutMs`, for what the server decided of
// its connection: Admitted with the rights granted, Refused, Gone (closed
// without a word, or anything else it said), or NoAnswer (the time ran out
// or the call was cancelled).
Verdict AwaitVerdict(int fd, int timeoutMs, DWORD& granted);

// Sends the hello with the offer's descriptors, without waiting: whether it
// went whole.
bool SendHello(int fd, const Hello& hello, const Offer& offer);

enum class HelloState { Whole, NotYet, Bad };

// Takes the hello of an admitted connection if it has come, without
// waiting: its bytes and exactly two descriptors. Every descriptor that
// came along is discarded again unless the hello is whole, with nothing
// queued after it. Once it has come, whole or not, the connection carries
// no more descriptors.
HelloState ReceiveHello(int fd, uid_t from, Hello& hello, PassedFd& memfd, PassedFd& control);

// Tells a connection it is refused (the client reports 5), without ever
// waiting for it: a full or closed socket is its own loss.
void SendRefusal(int fd);

// Whether a control socket is what our clients send: one end of a stream
// socketpair the client process made itself, with nothing queued on it.
// It refuses descriptors from here on, whatever the answer.
bool IsClientsControl(int control, const ucred& client);

} // namespace qrlinux

#endif
