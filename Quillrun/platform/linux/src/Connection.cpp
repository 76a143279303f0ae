// Pipe ends and how they meet: creating an instance, a client's claim of
// it, the server taking the client off its listener, disconnecting.
//
// Claiming: a client connects without blocking to the oldest listening
// instance. The listener admits one pending connection (Namespace.cpp), so
// the kernel decides which of two racing clients gets an instance; the other
// sees EAGAIN, ERROR_PIPE_BUSY. A dead server's socket refuses, which is
// "not there" and never a live pipe. With the connection the client sends a
// hello carrying its end of the control socketpair and the shared page.
//
// The claim lock keeps the queue from ever emptying while the instance is
// busy: the server takes a client off the queue and queues its own plug in
// its place while clients are held off. Clients hold the lock while they
// connect and send the hello, so a connection the server takes has always
// brought its hello along.
#include "Connection.h"

#include "Errors.h"
#include "PipePath.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qrlinux {

namespace {

constexpr std::uint32_t kHelloMagic = 0x48505251; // "QRPH"
constexpr DWORD kNoClient = 0xFFFFFFFFu;          // internal: nobody is queued
constexpr DWORD kPageSize = 4096;

struct Hello {
    std::uint32_t magic;
    std::uint32_t desiredAccess;
};

// A buffer size as Windows treats it: advisory, rounded up to whole pages.
std::uint32_t QuotaOf(DWORD bufferSize) {
    if (bufferSize == 0) {
        return kPageSize;
    }
    const std::uint64_t rounded =
        (std::uint64_t{bufferSize} + kPageSize - 1) / kPageSize * kPageSize;
    return rounded > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rounded);
}

bool ConnectSocket(int fd, const sockaddr_un& address, socklen_t length) {
    return RetryOnInterrupt([&] {
               return connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
           }) == 0;
}

bool SendHello(int fd, const Hello& hello, int memfd, int control) {
    iovec piece{const_cast<Hello*>(&hello), sizeof hello};
    alignas(cmsghdr) char space[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int fds[2] = {memfd, control};
    std::memcpy(CMSG_DATA(header), fds, sizeof fds);
    return RetryOnInterrupt([&] { return sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT); }) ==
           static_cast<ssize_t>(sizeof hello);
}

// Takes the hello off a connection the server accepted: its bytes and the
// two descriptors. Anything else is not one of our clients.
bool ReceiveHello(int fd, Hello& hello, UniqueFd& memfd, UniqueFd& control) {
    iovec piece{&hello, sizeof hello};
    alignas(cmsghdr) char space[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    const ssize_t received =
        RetryOnInterrupt([&] { return recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(2 * sizeof(int))) {
            int fds[2];
            std::memcpy(fds, CMSG_DATA(header), sizeof fds);
            memfd.Reset(fds[0]);
            control.Reset(fds[1]);
        }
    }
    return received == static_cast<ssize_t>(sizeof hello) && hello.magic == kHelloMagic &&
           memfd.Valid() && control.Valid() && (message.msg_flags & MSG_CTRUNC) == 0;
}

bool WantsRead(DWORD access) {
    return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
}

bool WantsWrite(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
}

// What a client prepares before it claims, so that the claim lock is held
// only for the connect and the hello.
struct Offer {
    UniqueFd memfd;
    UniqueFd control;     // the client's end
    UniqueFd peerControl; // the end that goes to the server
    SharedState* shared = nullptr;

    DWORD Prepare(const InstanceInfo& info) {
        if (shared == nullptr) {
            memfd = UniqueFd(memfd_create("quillrun-pipe", MFD_CLOEXEC | MFD_ALLOW_SEALING));
            int pair[2];
            if (!memfd.Valid() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                return Win32FromErrno(errno);
            }
            control.Reset(pair[0]);
            peerControl.Reset(pair[1]);
            shared = MapSharedState(memfd.Get(), true);
            if (shared == nullptr) {
                return Win32FromErrno(errno);
            }
        }
        shared->streams[SharedState::kToServer].quota = QuotaOf(info.inBufferSize);
        shared->streams[SharedState::kToClient].quota = QuotaOf(info.outBufferSize);
        return ERROR_SUCCESS;
    }

    ~Offer() {
        if (shared != nullptr) {
            munmap(shared, kPageSize);
        }
    }
};

enum class ClaimResult { Claimed, Busy, Gone, Denied, Failed };

ClaimResult Claim(const Candidate& candidate, const std::string& digest, int infoFd,
                  DWORD desiredAccess, Offer& offer, UniqueFd& data) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!AddressIn(candidate.directory->Get(), DirectoryPathOf(digest, candidate.owner),
                   candidate.stamp + ".s", address, length)) {
        return ClaimResult::Failed;
    }
    data = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!data.Valid()) {
        return ClaimResult::Failed;
    }
    LockClaim(infoFd, false);
    ClaimResult result = ClaimResult::Claimed;
    if (!ConnectSocket(data.Get(), address, length)) {
        switch (errno) {
        case EAGAIN:
            result = ClaimResult::Busy;
            break;
        case EACCES:
        case EPERM:
            result = ClaimResult::Denied;
            break;
        case ECONNREFUSED:
        case ENOENT:
            result = ClaimResult::Gone;
            break;
        default:
            result = ClaimResult::Failed;
            break;
        }
    } else if (!SendHello(data.Get(), Hello{kHelloMagic, desiredAccess}, offer.memfd.Get(),
                          offer.peerControl.Get())) {
        result = ClaimResult::Gone;
    }
    UnlockClaim(infoFd);
    if (result == ClaimResult::Claimed) {
        const int flags = fcntl(data.Get(), F_GETFL);
        fcntl(data.Get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return result;
}

} // namespace

ServerEnd::ServerEnd(DWORD pipeType, DWORD openMode, InstanceFiles files, AccessPolicy policy)
    : PipeEnd(Kind::ServerEnd, pipeType, pipeType, (openMode & PIPE_ACCESS_INBOUND) != 0,
              (openMode & PIPE_ACCESS_OUTBOUND) != 0),
      m_creator(getpid()), m_files(std::move(files)), m_policy(std::move(policy)) {}

ServerEnd::~ServerEnd() = default;

// Caller holds m_mutex. Takes a queued client, if any, and plugs the
// instance in the same step, holding clients off meanwhile.
DWORD ServerEnd::TakeQueuedClient() {
    for (;;) {
        LockClaim(m_files.info.Get(), true);
        UniqueFd accepted(RetryOnInterrupt(
            [&] { return accept4(m_files.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC); }));
        const int acceptError = errno;
        if (accepted.Valid()) {
            m_plug = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (m_plug.Valid() &&
                !ConnectSocket(m_plug.Get(), m_files.address, m_files.addressLength)) {
                m_plug.Reset();
            }
        }
        UnlockClaim(m_files.info.Get());
        if (!accepted.Valid()) {
            return acceptError == EAGAIN ? kNoClient : Win32FromErrno(acceptError);
        }
        const DWORD code = Welcome(std::move(accepted));
        if (code == ERROR_SUCCESS) {
            m_state = State::Connected;
            return ERROR_SUCCESS;
        }
        DrainPlug(); // not a client we serve: listen again, and look once more
    }
}

// Turns an accepted connection into the instance's client, if it is one and
// the descriptor lets its account in.
DWORD ServerEnd::Welcome(UniqueFd accepted) {
    Hello hello{};
    UniqueFd memfd;
    UniqueFd control;
    if (!ReceiveHello(accepted.Get(), hello, memfd, control)) {
        return ERROR_BAD_PIPE;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(accepted.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !m_policy.Allows(peer.uid, hello.desiredAccess)) {
        return ERROR_ACCESS_DENIED;
    }
    SharedState* shared = MapSharedState(memfd.Get(), false);
    if (shared == nullptr) {
        return ERROR_BAD_PIPE;
    }
    m_channel = std::make_shared<Channel>(Channel::Side::Server, std::move(accepted),
                                          std::move(control), shared);
    return ERROR_SUCCESS;
}

// Caller holds m_mutex. Takes the plug off the queue: the instance listens.
void ServerEnd::DrainPlug() {
    if (m_plug.Valid()) {
        UniqueFd plugged(RetryOnInterrupt(
            [&] { return accept4(m_files.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC); }));
        m_plug.Reset();
    }
    m_state = State::Listening;
    AnnounceListening(m_files);
}

DWORD ServerEnd::Connect() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        switch (m_state) {
        case State::Connected:
            return m_channel->PeerHasClosed() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
        case State::Disconnected:
            DrainPlug();
            break;
        case State::Listening:
            break;
        }
        // A client that opened the instance before this call.
        const DWORD code = TakeQueuedClient();
        if (code == ERROR_SUCCESS) {
            return m_channel->PeerHasClosed() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
        }
        if (code != kNoClient) {
            return code;
        }
    }
    for (;;) {
        pollfd listener{m_files.listener.Get(), POLLIN, 0};
        RetryOnInterrupt([&] { return poll(&listener, 1, -1); });
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            return ERROR_HANDLES_CLOSED;
        }
        if (m_state != State::Listening) {
            return ERROR_SUCCESS; // another call on this handle took the client for us
        }
        const DWORD code = TakeQueuedClient();
        if (code != kNoClient) {
            return code;
        }
    }
}

DWORD ServerEnd::Disconnect() {
    std::shared_ptr<Channel> channel;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state == State::Listening) {
            const DWORD code = TakeQueuedClient();
            if (code != ERROR_SUCCESS) {
                return code == kNoClient ? ERROR_PIPE_LISTENING : code;
            }
        }
        if (m_state == State::Disconnected) {
            return ERROR_PIPE_NOT_CONNECTED;
        }
        // The plug stays queued: the instance is busy until the next
        // ConnectNamedPipe, as on Windows.
        channel = std::move(m_channel);
        m_state = State::Disconnected;
    }
    channel->Sever(SharedState::kDisconnected, ERROR_PIPE_NOT_CONNECTED);
    return ERROR_SUCCESS;
}

DWORD ServerEnd::ChannelForIo(std::shared_ptr<Channel>& channel) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    switch (m_state) {
    case State::Listening: {
        // On Windows the instance is connected the moment a client opens
        // it; ConnectNamedPipe only reports that. So is it here.
        const DWORD code = TakeQueuedClient();
        if (code != ERROR_SUCCESS) {
            return code == kNoClient ? ERROR_PIPE_LISTENING : code;
        }
        break;
    }
    case State::Disconnected:
        return ERROR_PIPE_NOT_CONNECTED;
    case State::Connected:
        break;
    }
    channel = m_channel;
    return ERROR_SUCCESS;
}

void ServerEnd::Close() {
    std::shared_ptr<Channel> channel;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        channel = std::move(m_channel);
        // Refuses new clients at once and wakes a ConnectNamedPipe blocked
        // on the listener; clients still queued go when it is closed.
        shutdown(m_files.listener.Get(), SHUT_RDWR);
        RemoveInstance(m_files);
    }
    if (channel) {
        channel->Sever(SharedState::kServerClosed, ERROR_BROKEN_PIPE);
    }
}

void ServerEnd::AtProcessExit() {
    if (getpid() != m_creator) {
        return;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_closed) {
        RemoveInstance(m_files);
    }
}

ClientEnd::ClientEnd(DWORD pipeType, bool mayRead, bool mayWrite, std::shared_ptr<Channel> channel)
    : PipeEnd(Kind::ClientEnd, pipeType, PIPE_READMODE_BYTE, mayRead, mayWrite),
      m_channel(std::move(channel)) {}

DWORD ClientEnd::ChannelForIo(std::shared_ptr<Channel>& channel) {
    channel = m_channel;
    return ERROR_SUCCESS;
}

void ClientEnd::Close() {
    m_channel->Sever(SharedState::kClientClosed, ERROR_BROKEN_PIPE);
}

} // namespace qrlinux

using qrlinux::Fail;

namespace {

HANDLE FailHandle(DWORD code) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

// Gives a new end its handle. Both calls that make one set the last error
// to 0 on success, as Windows does.
HANDLE HandOut(const std::shared_ptr<qrlinux::PipeEnd>& end) {
    const HANDLE handle = qrlinux::InsertHandle(end);
    if (handle == nullptr) {
        end->Close();
        return FailHandle(ERROR_TOO_MANY_OPEN_FILES);
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

constexpr DWORD kKnownOpenModeFlags = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE |
                                      0x80000000u /* FILE_FLAG_WRITE_THROUGH */ |
                                      0x00040000u /* WRITE_DAC */ | 0x00080000u /* WRITE_OWNER */ |
                                      0x01000000u /* ACCESS_SYSTEM_SECURITY */;
constexpr DWORD kKnownPipeModeFlags =
    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS;

} // namespace

QR_PLATFORM_API HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode,
                                               DWORD maxInstances, DWORD outBufferSize,
                                               DWORD inBufferSize, DWORD defaultTimeOut,
                                               LPSECURITY_ATTRIBUTES securityAttributes) {
    std::string key;
    DWORD code = qrlinux::ParsePipePath(name, qrlinux::PathUse::Create, key);
    if (code != ERROR_SUCCESS) {
        return FailHandle(code);
    }
    // Every handle of this layer is blocking and not overlapped.
    if ((openMode & PIPE_ACCESS_DUPLEX) == 0 || (openMode & ~kKnownOpenModeFlags) != 0 ||
        (pipeMode & ~kKnownPipeModeFlags) != 0 ||
        ((pipeMode & PIPE_READMODE_MESSAGE) != 0 && (pipeMode & PIPE_TYPE_MESSAGE) == 0) ||
        maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
        return FailHandle(ERROR_INVALID_PARAMETER);
    }
    qrlinux::InstanceRequest request{};
    code = qrlinux::AccessPolicy::FromAttributes(securityAttributes, geteuid(), request.policy);
    if (code != ERROR_SUCCESS) {
        return FailHandle(code);
    }
    request.digest = qrlinux::KeyDigest(key);
    request.firstInstance = (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
    request.info.serverPid = static_cast<std::uint32_t>(getpid());
    request.info.pipeType = pipeMode & PIPE_TYPE_MESSAGE;
    request.info.openMode = openMode & PIPE_ACCESS_DUPLEX;
    request.info.maxInstances = maxInstances;
    request.info.defaultTimeOut = defaultTimeOut;
    request.info.inBufferSize = inBufferSize;
    request.info.outBufferSize = outBufferSize;
    static std::once_flag swept;
    std::call_once(swept, qrlinux::SweepStaleInstances);
    qrlinux::InstanceFiles files;
    code = qrlinux::CreateInstance(request, files);
    if (code != ERROR_SUCCESS) {
        return FailHandle(code);
    }
    auto server = std::make_shared<qrlinux::ServerEnd>(pipeMode & PIPE_TYPE_MESSAGE, openMode,
                                                       std::move(files), std::move(request.policy));
    server->SetReadMode(pipeMode & PIPE_READMODE_MESSAGE);
    return HandOut(server);
}

QR_PLATFORM_API BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
    const std::shared_ptr<qrlinux::HandleObject> object = qrlinux::FindHandle(pipe);
    if (!object || object->GetKind() == qrlinux::HandleObject::Kind::Token) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (object->GetKind() != qrlinux::HandleObject::Kind::ServerEnd) {
        return Fail(ERROR_INVALID_FUNCTION);
    }
    if (overlapped != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD code = static_cast<qrlinux::ServerEnd&>(*object).Connect();
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

QR_PLATFORM_API BOOL WINAPI DisconnectNamedPipe(HANDLE pipe) {
    const std::shared_ptr<qrlinux::HandleObject> object = qrlinux::FindHandle(pipe);
    if (!object || object->GetKind() == qrlinux::HandleObject::Kind::Token) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (object->GetKind() != qrlinux::HandleObject::Kind::ServerEnd) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    const DWORD code = static_cast<qrlinux::ServerEnd&>(*object).Disconnect();
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

QR_PLATFORM_API HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD,
                                          LPSECURITY_ATTRIBUTES, DWORD, DWORD flagsAndAttributes,
                                          HANDLE) {
    std::string key;
    DWORD code = qrlinux::ParsePipePath(fileName, qrlinux::PathUse::Open, key);
    if (code != ERROR_SUCCESS) {
        return FailHandle(code);
    }
    if ((flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0) {
        return FailHandle(ERROR_INVALID_PARAMETER);
    }
    const std::string digest = qrlinux::KeyDigest(key);
    std::vector<qrlinux::Candidate> candidates;
    code = qrlinux::ListCandidates(digest, candidates);
    if (code != ERROR_SUCCESS) {
        return FailHandle(code);
    }
    // CreateFile asks for the right to wait on the handle with every open.
    const DWORD access = desiredAccess | SYNCHRONIZE;
    const uid_t self = geteuid();
    bool sawBusy = false;
    bool sawDenied = false;
    qrlinux::Offer offer;
    for (const qrlinux::Candidate& candidate : candidates) {
        qrlinux::UniqueFd infoFd;
        qrlinux::InstanceInfo info{};
        qrlinux::AccessPolicy policy;
        if (!qrlinux::OpenInfo(candidate, infoFd) || !qrlinux::InstanceIsLive(infoFd.Get()) ||
            !qrlinux::ReadInfo(infoFd.Get(), info, policy)) {
            continue; // stale, or gone since the listing
        }
        const bool wrongWay =
            (qrlinux::WantsRead(access) && (info.openMode & PIPE_ACCESS_OUTBOUND) == 0) ||
            (qrlinux::WantsWrite(access) && (info.openMode & PIPE_ACCESS_INBOUND) == 0);
        if (wrongWay || !policy.Allows(self, access)) {
            sawDenied = true;
            continue;
        }
        code = offer.Prepare(info);
        if (code != ERROR_SUCCESS) {
            return FailHandle(code);
        }
        qrlinux::UniqueFd data;
        switch (qrlinux::Claim(candidate, digest, infoFd.Get(), access, offer, data)) {
        case qrlinux::ClaimResult::Claimed: {
            auto channel = std::make_shared<qrlinux::Channel>(
                qrlinux::Channel::Side::Client, std::move(data), std::move(offer.control),
                std::exchange(offer.shared, nullptr));
            auto client = std::make_shared<qrlinux::ClientEnd>(
                info.pipeType, qrlinux::WantsRead(access), qrlinux::WantsWrite(access),
                std::move(channel));
            return HandOut(client);
        }
        case qrlinux::ClaimResult::Busy:
            sawBusy = true;
            break;
        case qrlinux::ClaimResult::Denied:
            sawDenied = true;
            break;
        case qrlinux::ClaimResult::Gone:
            break;
        case qrlinux::ClaimResult::Failed:
            return FailHandle(qrlinux::Win32FromErrno(errno));
        }
    }
    return FailHandle(sawDenied ? ERROR_ACCESS_DENIED
                      : sawBusy ? ERROR_PIPE_BUSY
                                : ERROR_FILE_NOT_FOUND);
}
