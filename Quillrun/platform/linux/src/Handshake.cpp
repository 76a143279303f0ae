// The hello on the wire: what a client prepares and sends, what a server
// takes of it, and the refusal a server sends instead of taking it.
#include "Handshake.h"

#include "Cancel.h"
#include "Channel.h"
#include "Errors.h"
#include "Namespace.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <utility>
#include <vector>

namespace qrlinux {

namespace {

constexpr DWORD kPageSize = 4096;

// A buffer size as Windows treats it: advisory, rounded up to whole pages.
std::uint32_t QuotaOf(DWORD bufferSize) {
    if (bufferSize == 0) {
        return kPageSize;
    }
    const std::uint64_t rounded =
        (std::uint64_t{bufferSize} + kPageSize - 1) / kPageSize * kPageSize;
    return rounded > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rounded);
}

int SocketOption(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

} // namespace

Offer::~Offer() {
    if (shared != nullptr) {
        munmap(shared, SharedState::kMappingSize);
    }
    // The server may hold the other end already; ours has refused
    // descriptors from its start.
    CloseSocketThatRefusedDescriptors(control);
}

DWORD Offer::Prepare(const InstanceParameters& parameters) {
    if (shared == nullptr) {
        memfd = UniqueFd(memfd_create("quillrun-pipe", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        int pair[2];
        if (!memfd.Valid() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return Win32FromErrno(errno);
        }
        control.Reset(pair[0]);
        peerControl.Reset(pair[1]);
        // Only wake-ups travel on it, never a descriptor.
        RefuseDescriptors(pair[0]);
        RefuseDescriptors(pair[1]);
        shared = MapSharedState(memfd.Get(), true);
        if (shared == nullptr) {
            return Win32FromErrno(errno);
        }
    }
    shared->streams[SharedState::kToServer].quota = QuotaOf(parameters.inBufferSize);
    shared->streams[SharedState::kToClient].quota = QuotaOf(parameters.outBufferSize);
    return ERROR_SUCCESS;
}

bool SendAdmission(int fd, DWORD granted) {
    unsigned char admission[kAdmissionSize] = {kAdmittedByte};
    std::memcpy(admission + 1, &granted, sizeof granted);
    return RetryOnInterrupt([&] {
               return send(fd, admission, sizeof admission, MSG_NOSIGNAL | MSG_DONTWAIT);
           }) == static_cast<ssize_t>(sizeof admission);
}

Verdict AwaitVerdict(int fd, int timeoutMs, DWORD& granted) {
    short ready = 0;
    if (WaitFor(fd, POLLIN, timeoutMs, ready) != ERROR_SUCCESS || ready == 0) {
        return Verdict::NoAnswer;
    }
    // Both come in one send, and nothing follows before our hello.
    unsigned char said[kAdmissionSize] = {};
    const ssize_t received =
        ReceiveWithDescriptors(fd, said, sizeof said, MSG_DONTWAIT, nullptr, nullptr);
    if (received == 1 && said[0] == kRefusedByte) {
        return Verdict::Refused;
    }
    if (received != static_cast<ssize_t>(sizeof said) || said[0] != kAdmittedByte) {
        return Verdict::Gone;
    }
    std::memcpy(&granted, said + 1, sizeof granted);
    return Verdict::Admitted;
}

bool SendHello(int fd, const Hello& hello, const Offer& offer) {
    const int descriptors[2] = {offer.memfd.Get(), offer.peerControl.Get()};
    return RetryOnInterrupt([&] {
               return SendWithDescriptors(fd, &hello, sizeof hello, descriptors, 2,
                                          MSG_NOSIGNAL | MSG_DONTWAIT);
           }) == static_cast<ssize_t>(sizeof hello);
}

HelloState ReceiveHello(int fd, uid_t from, Hello& hello, PassedFd& memfd, PassedFd& control) {
    std::vector<PassedFd> brought;
    bool truncated = false;
    const ssize_t received =
        ReceiveWithDescriptors(fd, &hello, sizeof hello, MSG_DONTWAIT, &brought, &truncated);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return HelloState::NotYet;
    }
    // Only the hello's own descriptors: what it sends later is refused, and
    // whatever it sent after the hello (our clients send nothing before the
    // server has taken them) makes it no client of ours: left unread, for
    // the discard thread.
    RefuseDescriptors(fd);
    int queued = -1;
    if (received != static_cast<ssize_t>(sizeof hello) || hello.magic != Hello::kMagic ||
        brought.size() != 2 || truncated || ioctl(fd, FIONREAD, &queued) != 0 || queued != 0) {
        DiscardDescriptors(std::move(brought), from);
        return HelloState::Bad;
    }
    memfd = std::move(brought[0]);
    control = std::move(brought[1]);
    return HelloState::Whole;
}

void SendRefusal(int fd) {
    const unsigned char refused = kRefusedByte;
    RetryOnInterrupt([&] { return send(fd, &refused, 1, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

// Anything but a stream socketpair end of the client's own (a datagram
// socket, an end whose other end never reports the client's death) could
// leave a writer waiting on it for ever.
// One with anything queued on it is not ours: what it holds is left for the
// discard thread to take, not read here.
bool IsClientsControl(int control, const ucred& client) {
    ucred maker{};
    socklen_t length = sizeof maker;
    RefuseDescriptors(control);
    int queued = -1;
    return SocketOption(control, SO_DOMAIN) == AF_UNIX &&
           SocketOption(control, SO_TYPE) == SOCK_STREAM &&
           getsockopt(control, SOL_SOCKET, SO_PEERCRED, &maker, &length) == 0 &&
           maker.pid == client.pid && maker.uid == client.uid &&
           ioctl(control, FIONREAD, &queued) == 0 && queued == 0;
}

} // namespace qrlinux
