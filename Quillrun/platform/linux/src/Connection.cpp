// Claiming: a client connects without blocking to a free instance, the one
// that has listened longest first (FreeInstance.h). Before it sends a byte
// the client checks that the listener it reached belongs to the account the
// namespace listed it under; then it sends a hello carrying its end of the
// control socketpair and the shared page.
//
// Taking: the server accepts the queued connection the moment it comes (on
// the listener watch's thread, or in a call that finds it first) and
// decides from its account. A connection from an account the policy
// refuses is dropped at once, told so with one byte, and the listener
// listens on as before. One it admits gets the instance: the listener is
// shut down, so that no second client can queue behind the first (connects
// are refused from then on), and the client is told it may send its hello.
// One that is not one of our clients in every respect, or whose hello does
// not come within kHandshakeMs, is dropped too, and the instance listens
// again in the place it had. No wait of this holds the instance's lock, and
// each watches the caller's cancel.
#include "Connection.h"

#include "Cancel.h"
#include "Clock.h"
#include "DiscardThread.h"
#include "Errors.h"
#include "FreeInstance.h"
#include "Handshake.h"
#include "PassedDescriptors.h"
#include "PipePath.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace qrlinux {

namespace {

// How long a server waits for the hello of a connection it accepted. Our
// clients send it with the connect, so this only bounds what a connection
// that is not one of them can hold an instance for.
constexpr int kHandshakeMs = 500;
// Descriptors of one account's peers that may wait for the discard threads
// before the server admits nobody more of that account: one hello's worth
// of the 253 one message can carry, far below any process's limit.
constexpr std::size_t kMostAwaitingDiscard = 256;

// Whether the instance's direction lets the client open it as asked. What
// its account may do only the server says (AwaitVerdict).
bool MayOpen(const InstanceView& instance, DWORD access) {
    return !(WantsRead(access) && (instance.parameters.openMode & PIPE_ACCESS_OUTBOUND) == 0) &&
           !(WantsWrite(access) && (instance.parameters.openMode & PIPE_ACCESS_INBOUND) == 0);
}

// A client still queued on a listener that closes would be closed with it,
// and whatever it queued with it. Our listeners refuse descriptors, and so
// do the connections queued on them, so that costs nothing; only where the
// kernel cannot refuse them does the discard thread take them first.
void DiscardQueued(const std::shared_ptr<UniqueFd>& listener) {
    if (listener && !RefuseDescriptors(listener->Get())) {
        EmptySocketFromPeer(listener->Get());
    }
}

enum class ClaimResult { Claimed, Busy, Gone, Refused, Failed };

// How long a client waits for the server's verdict on its connection. The
// server's process takes it on a thread of its own at once, so only a
// server that is stopped or starved of the CPU takes longer; its instance
// is then as good as busy.
constexpr int kVerdictMs = 2000;

// Connects to a free instance of the pipe in `view` that this client may
// open as asked (FreeInstance.h), and offers it the hello.
ClaimResult Claim(const std::string& prefix, const PipeView& view, DWORD desiredAccess,
                  Offer& offer, UniqueFd& data, InstanceView& instance) {
    data = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!data.Valid()) {
        return ClaimResult::Failed;
    }
    // Before the connect: the server must not be able to pass us anything.
    RefuseDescriptors(data.Get());
    ListenerView listener;
    switch (ConnectToFreeInstance(
        data.Get(), prefix, view,
        [&](const InstanceView& candidate) { return MayOpen(candidate, desiredAccess); }, listener,
        instance)) {
    case Reached::Connected:
        break;
    case Reached::Busy:
        return ClaimResult::Busy;
    case Reached::Gone:
        return ClaimResult::Gone; // stopped listening, or closed, since the look
    case Reached::Failed:
        return ClaimResult::Failed;
    }
    if (offer.Prepare(instance.parameters) != ERROR_SUCCESS) {
        const int failure = errno;
        CloseSocketThatRefusedDescriptors(data);
        errno = failure;
        return ClaimResult::Failed;
    }
    // The name may have changed hands since the look: only a listener of the
    // account it was listed under gets the hello.
    ucred server{};
    socklen_t credentialsLength = sizeof server;
    if (getsockopt(data.Get(), SOL_SOCKET, SO_PEERCRED, &server, &credentialsLength) != 0 ||
        server.uid != listener.account) {
        CloseSocketThatRefusedDescriptors(data);
        return ClaimResult::Gone;
    }
    // What the account may do only the server knows: it says so before we
    // may pass it anything.
    DWORD granted = 0;
    const Verdict verdict = AwaitVerdict(data.Get(), kVerdictMs, granted);
    if (verdict != Verdict::Admitted || !AccessPolicy::Covers(granted, desiredAccess)) {
        CloseSocketThatRefusedDescriptors(data);
        switch (verdict) {
        case Verdict::Admitted:
        case Verdict::Refused:
            return ClaimResult::Refused;
        case Verdict::NoAnswer:
            return ClaimResult::Busy;
        case Verdict::Gone:
            return ClaimResult::Gone;
        }
    }
    if (!SendHello(data.Get(), Hello{Hello::kMagic, desiredAccess}, offer)) {
        CloseSocketThatRefusedDescriptors(data);
        return ClaimResult::Gone;
    }
    const int flags = fcntl(data.Get(), F_GETFL);
    fcntl(data.Get(), F_SETFL, flags & ~O_NONBLOCK);
    return ClaimResult::Claimed;
}

} // namespace

ServerEnd::ServerEnd(DWORD pipeType, DWORD openMode, InstanceSockets instance, AccessPolicy policy)
    : PipeEnd(Kind::ServerEnd, pipeType, pipeType, (openMode & PIPE_ACCESS_INBOUND) != 0,
              (openMode & PIPE_ACCESS_OUTBOUND) != 0),
      m_instance(std::move(instance)), m_policy(std::move(policy)) {}

ServerEnd::~ServerEnd() {
    if (m_watch != 0 && m_instance.listener) {
        Unwatch(m_watch, m_instance.listener->Get());
    }
}

void ServerEnd::StartWatching() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_watching = true;
    if (m_instance.listener && m_watch == 0) {
        m_watch = Watch(m_instance.listener->Get(), weak_from_this());
    }
}

// On the listener watch's thread: the connection is taken as a call would
// take it, whoever waits meanwhile.
void ServerEnd::ConnectionQueued(std::uint64_t watch) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || watch != m_watch || m_state != State::Listening) {
        return;
    }
    DWORD failure = ERROR_SUCCESS;
    TakeQueuedClient(failure);
    if (watch == m_watch) {
        Rewatch(m_watch, m_instance.listener->Get()); // nobody was queued after all
    }
}

// Caller holds m_mutex. StartListening, with the new listener watched.
DWORD ServerEnd::Listen(bool keepPlace) {
    const DWORD code = StartListening(m_instance, keepPlace);
    if (code == ERROR_SUCCESS && m_watching) {
        m_watch = Watch(m_instance.listener->Get(), weak_from_this());
    }
    return code;
}

// Caller holds m_mutex. StopListening, the watch off first.
std::shared_ptr<UniqueFd> ServerEnd::StopListening() {
    if (m_watch != 0 && m_instance.listener) {
        Unwatch(m_watch, m_instance.listener->Get());
    }
    m_watch = 0;
    return qrlinux::StopListening(m_instance);
}

// Caller holds m_mutex. Takes the queued connection, if any, without
// waiting for anything: Client (it is the instance's client now), Nobody
// (nobody was queued, or whoever was has been dropped and the instance
// listens again), HelloPending (m_arrival waits for its hello), or Failed
// with why the instance cannot listen again. One connection per call, so
// that a flood of them never keeps the caller here: each call's caller
// watches its cancel between two.
ServerEnd::Taken ServerEnd::TakeQueuedClient(DWORD& failure) {
    if (m_arrival.socket) {
        return TakeArrival(failure);
    }
    if (!m_instance.listener) {
        failure = Listen(true);
        if (failure != ERROR_SUCCESS) {
            return Taken::Failed;
        }
    }
    pollfd queue{m_instance.listener->Get(), POLLIN, 0};
    if (RetryOnInterrupt([&] { return poll(&queue, 1, 0); }) <= 0 ||
        (queue.revents & POLLIN) == 0) {
        return Taken::Nobody;
    }
    UniqueFd accepted(RetryOnInterrupt(
        [&] { return accept4(m_instance.listener->Get(), nullptr, nullptr, SOCK_CLOEXEC); }));
    ucred peer{};
    socklen_t length = sizeof peer;
    if (!accepted.Valid() ||
        getsockopt(accepted.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        // Out of descriptors, say: the connection goes with the listener,
        // rather than be found queued again at once, for ever.
        CloseSocketThatRefusedDescriptors(accepted);
        DiscardQueued(StopListening());
        return ListenAgain(failure);
    }
    // The account alone decides whether it is served at all: an account the
    // policy grants neither direction is dropped here, before anything of
    // its connection is waited for or read, and the listener listens on as
    // it did, its one queue place free again.
    const DWORD granted = m_policy.Granted(peer.uid);
    const bool admitted = (granted & (FILE_READ_DATA | FILE_WRITE_DATA)) != 0;
    if (admitted) {
        // Busy to everyone else from here on, before anything else is done:
        // a waiter that looks now must not find the instance idle.
        shutdown(m_instance.listener->Get(), SHUT_RD);
    } else {
        SendRefusal(accepted.Get());
        // It could pass us nothing (the listener refuses descriptors, and
        // its connections with it): closed here, bytes and all.
        CloseSocketThatRefusedDescriptors(accepted, peer.uid);
        return Taken::Nobody;
    }
    // An admitted client may bring the discard threads work whose closes
    // take long, each descriptor held open until then: while too many of
    // its account's wait, nobody of that account is admitted (dropped
    // without a word, its client finds the instance busy), so that no
    // account's peers can take every descriptor number the process has.
    // Those refused need none: they can pass nothing.
    if (DescriptorsAwaitingDiscard(peer.uid) > kMostAwaitingDiscard) {
        CloseSocketThatRefusedDescriptors(accepted, peer.uid);
        DiscardQueued(StopListening());
        return ListenAgain(failure);
    }
    // The instance is this client's now: nobody else gets in, and whoever
    // queued since the accept is dropped (its client tries elsewhere).
    DiscardQueued(StopListening());
    // Only now may the connection carry descriptors, for the hello.
    AdmitDescriptors(accepted.Get());
    if (!SendAdmission(accepted.Get(), granted)) {
        CloseSocketFromPeer(accepted);
        return ListenAgain(failure);
    }
    m_arrival.socket = std::make_shared<UniqueFd>(std::move(accepted));
    m_arrival.peer = peer;
    m_arrival.granted = granted;
    m_arrival.deadline = MonotonicMs() + kHandshakeMs;
    return TakeArrival(failure);
}

// Caller holds m_mutex. The arrival's hello, if it has come: as
// TakeQueuedClient.
ServerEnd::Taken ServerEnd::TakeArrival(DWORD& failure) {
    Hello hello{};
    PassedFd memfd;
    PassedFd control;
    const uid_t from = m_arrival.peer.uid;
    const HelloState state = ReceiveHello(m_arrival.socket->Get(), from, hello, memfd, control);
    if (state == HelloState::NotYet && MonotonicMs() < m_arrival.deadline) {
        return Taken::HelloPending;
    }
    const bool welcome = state == HelloState::Whole && Welcome(hello, memfd, control);
    if (welcome) {
        // Mapped, and sealed at the mapping's size: its last close frees
        // no more than those pages.
        memfd.Take().Reset();
    }
    // What is left of them is the peer's, counted as its account's.
    DiscardDescriptor(memfd.Take(), from);
    DiscardDescriptor(control.Take(), from);
    if (welcome) {
        m_arrival = Arrival{};
        m_state = State::Connected;
        return Taken::Client;
    }
    // Not a client we serve: listen again, in the same place.
    DropArrival();
    return ListenAgain(failure);
}

// Turns the arrival into the instance's client, if it is one and asks for
// no more than its account is granted: whether it did. The connection carries what it asked
// for, enforced here: whatever the client's process does with the shared
// memory, a direction it was not granted carries nothing.
bool ServerEnd::Welcome(const Hello& hello, PassedFd& memfd, PassedFd& control) {
    const ucred& peer = m_arrival.peer;
    if (!m_policy.Allows(peer.uid, hello.desiredAccess)) {
        SendRefusal(m_arrival.socket->Get());
        return false;
    }
    if (!IsClientsControl(control.Get(), peer)) {
        return false;
    }
    SharedState* shared = MapSharedState(memfd.Get(), false);
    if (shared == nullptr) {
        return false;
    }
    const Channel::PeerAccess access{WantsRead(hello.desiredAccess),
                                     WantsWrite(hello.desiredAccess)};
    // The hello has brought all a client passes: nothing more, on either
    // socket, from here on.
    RefuseDescriptors(m_arrival.socket->Get());
    RefuseDescriptors(control.Get());
    m_channel = std::make_shared<Channel>(Channel::Side::Server, std::move(*m_arrival.socket),
                                          control.Take(), shared, access);
    return true;
}

// Caller holds m_mutex. A call waiting on the arrival's socket wakes.
void ServerEnd::DropArrival() {
    // A wait on it may still hold the socket, and closes it last: emptied
    // here, that close closes nothing of the peer's.
    if (m_arrival.socket) {
        EmptySocketFromPeer(m_arrival.socket->Get(), m_arrival.peer.uid);
    }
    m_arrival = Arrival{};
}

// Caller holds m_mutex: Nobody, or Failed with why the instance cannot
// listen again.
ServerEnd::Taken ServerEnd::ListenAgain(DWORD& failure) {
    failure = Listen(true);
    return failure == ERROR_SUCCESS ? Taken::Nobody : Taken::Failed;
}

// Caller holds `lock`, and m_arrival waits for its hello: waits for it
// without the lock, until it comes, its time is up or the call is
// cancelled. The caller looks at the state again afterwards.
DWORD ServerEnd::AwaitArrival(std::unique_lock<std::mutex>& lock) {
    // The copy keeps the socket open while we wait; should another call make
    // the arrival its client meanwhile, the wait still ends within the bound.
    const std::shared_ptr<UniqueFd> socket = m_arrival.socket;
    const int fd = socket->Get();
    const std::int64_t left = std::max<std::int64_t>(m_arrival.deadline - MonotonicMs(), 0);
    lock.unlock();
    short ready = 0;
    const DWORD code = WaitFor(fd, POLLIN, static_cast<int>(left), ready);
    lock.lock();
    return code;
}

DWORD ServerEnd::Connect() {
    std::unique_lock<std::mutex> lock(m_mutex);
    switch (m_state) {
    case State::Connected:
        return m_channel->PeerHasClosed() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
    case State::Disconnected: {
        // The instance joins the back of the queue of listening instances.
        const DWORD code = Listen(false);
        if (code != ERROR_SUCCESS) {
            return code;
        }
        m_state = State::Listening;
        break;
    }
    case State::Listening:
        break;
    }
    // A client that opened the instance before this call is reported so,
    // also when its hello is still on its way.
    bool openedBefore = false;
    for (bool first = true;; first = false) {
        if (m_closed) {
            return ERROR_HANDLES_CLOSED;
        }
        if (m_state != State::Listening) {
            return ERROR_SUCCESS; // another call on this handle took the client for us
        }
        DWORD failure = ERROR_SUCCESS;
        const Taken taken = TakeQueuedClient(failure);
        openedBefore = openedBefore || (first && taken != Taken::Nobody);
        switch (taken) {
        case Taken::Client:
            if (openedBefore) {
                return m_channel->PeerHasClosed() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
            }
            return ERROR_SUCCESS;
        case Taken::HelloPending:
            if (AwaitArrival(lock) != ERROR_SUCCESS) {
                return ERROR_OPERATION_ABORTED; // the arrival stays, for the next call
            }
            continue;
        case Taken::Failed:
            return failure;
        case Taken::Nobody:
            break;
        }
        const std::shared_ptr<UniqueFd> listener = m_instance.listener;
        const int fd = listener->Get();
        lock.unlock();
        short ready = 0;
        const DWORD waited = WaitFor(fd, POLLIN, -1, ready);
        lock.lock();
        if (waited != ERROR_SUCCESS) {
            return ERROR_OPERATION_ABORTED; // still listening, for the next call
        }
    }
}

DWORD ServerEnd::Disconnect() {
    std::shared_ptr<Channel> channel;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state == State::Listening) {
            DWORD failure = ERROR_SUCCESS;
            const Taken taken = TakeQueuedClient(failure);
            if (taken == Taken::HelloPending) {
                // A client has opened the instance: it is disconnected
                // before it has been served.
                DropArrival();
                m_state = State::Disconnected;
                return ERROR_SUCCESS;
            }
            if (taken != Taken::Client) {
                return taken == Taken::Nobody ? ERROR_PIPE_LISTENING : failure;
            }
        }
        if (m_state == State::Disconnected) {
            return ERROR_PIPE_NOT_CONNECTED;
        }
        // No listener until the next ConnectNamedPipe: the instance is busy
        // meanwhile, as on Windows.
        channel = std::move(m_channel);
        m_state = State::Disconnected;
    }
    channel->Sever(SharedState::kDisconnected, ERROR_PIPE_NOT_CONNECTED);
    return ERROR_SUCCESS;
}

DWORD ServerEnd::ChannelForIo(std::shared_ptr<Channel>& channel) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A call that found the handle just before another thread closed it:
    // the close took the connection, as if it had come first.
    if (m_closed) {
        return ERROR_INVALID_HANDLE;
    }
    while (m_state == State::Listening) {
        // On Windows the instance is connected the moment a client opens
        // it; ConnectNamedPipe only reports that. So is it here.
        DWORD failure = ERROR_SUCCESS;
        const Taken taken = TakeQueuedClient(failure);
        if (taken == Taken::HelloPending) {
            if (AwaitArrival(lock) != ERROR_SUCCESS) {
                return ERROR_OPERATION_ABORTED;
            }
            continue;
        }
        if (taken != Taken::Client) {
            return taken == Taken::Nobody ? ERROR_PIPE_LISTENING : failure;
        }
    }
    if (m_state == State::Disconnected) {
        return ERROR_PIPE_NOT_CONNECTED;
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
        // on the listener or on a hello; a client still queued is taken
        // and dropped.
        DiscardQueued(StopListening());
        DropArrival();
        m_instance.presence.Reset();
        m_instance.name.reset();
    }
    if (channel) {
        channel->Sever(SharedState::kServerClosed, ERROR_BROKEN_PIPE);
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

std::shared_ptr<PipeEnd> FindPipeEnd(HANDLE handle) {
    const std::shared_ptr<HandleObject> object = FindHandle(handle);
    if (!object || !object->IsPipeEnd()) {
        return nullptr;
    }
    return std::static_pointer_cast<PipeEnd>(object);
}

DWORD FindServerEnd(HANDLE handle, DWORD clientEndCode, std::shared_ptr<ServerEnd>& server) {
    const std::shared_ptr<PipeEnd> end = FindPipeEnd(handle);
    if (!end) {
        return ERROR_INVALID_HANDLE;
    }
    if (end->GetKind() != HandleObject::Kind::ServerEnd) {
        return clientEndCode;
    }
    server = std::static_pointer_cast<ServerEnd>(end);
    return ERROR_SUCCESS;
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

// What each call does something with; anything else is refused with 87
// rather than accepted and ignored. PIPE_REJECT_REMOTE_CLIENTS holds by
// itself: no client here is remote.
constexpr DWORD kKnownOpenModeFlags = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
constexpr DWORD kKnownPipeModeFlags =
    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS;
// The quality of service a client asks for: every level is granted as
// identification, which is all a server here can ever learn.
constexpr DWORD kQualityOfServiceFlags = SECURITY_SQOS_PRESENT | 0x000F0000u;

} // namespace

QR_PLATFORM_API HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode,
                                               DWORD maxInstances, DWORD outBufferSize,
                                               DWORD inBufferSize, DWORD defaultTimeOut,
                                               LPSECURITY_ATTRIBUTES securityAttributes) {
    qrlinux::InstanceRequest request;
    DWORD code = qrlinux::PipePrefixOf(name, qrlinux::PathUse::Create, request.prefix);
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
    code = qrlinux::AccessPolicy::FromAttributes(securityAttributes, geteuid(), request.policy);
    if (code != ERROR_SUCCESS) {
        return FailHandle(code);
    }
    request.firstInstance = (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
    request.parameters.pipeType = pipeMode & PIPE_TYPE_MESSAGE;
    request.parameters.openMode = openMode & PIPE_ACCESS_DUPLEX;
    request.parameters.maxInstances = maxInstances;
    request.parameters.defaultTimeOut = defaultTimeOut;
    request.parameters.inBufferSize = inBufferSize;
    request.parameters.outBufferSize = outBufferSize;
    qrlinux::InstanceSockets instance;
    code = qrlinux::CreateInstance(request, instance);
    if (code != ERROR_SUCCESS) {
        return FailHandle(code);
    }
    auto server = std::make_shared<qrlinux::ServerEnd>(
        pipeMode & PIPE_TYPE_MESSAGE, openMode, std::move(instance), std::move(request.policy));
    server->SetReadMode(pipeMode & PIPE_READMODE_MESSAGE);
    server->StartWatching();
    return HandOut(server);
}

QR_PLATFORM_API BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
    std::shared_ptr<qrlinux::ServerEnd> server;
    DWORD code = qrlinux::FindServerEnd(pipe, ERROR_INVALID_FUNCTION, server);
    if (code != ERROR_SUCCESS) {
        return Fail(code);
    }
    if (overlapped != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const qrlinux::CancellableCall call;
    code = server->Connect();
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

QR_PLATFORM_API BOOL WINAPI DisconnectNamedPipe(HANDLE pipe) {
    std::shared_ptr<qrlinux::ServerEnd> server;
    DWORD code = qrlinux::FindServerEnd(pipe, ERROR_NOT_SUPPORTED, server);
    if (code != ERROR_SUCCESS) {
        return Fail(code);
    }
    code = server->Disconnect();
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

QR_PLATFORM_API HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                          LPSECURITY_ATTRIBUTES securityAttributes,
                                          DWORD creationDisposition, DWORD flagsAndAttributes,
                                          HANDLE templateFile) {
    std::string prefix;
    DWORD code = qrlinux::PipePrefixOf(fileName, qrlinux::PathUse::Open, prefix);
    if (code != ERROR_SUCCESS) {
        return FailHandle(code);
    }
    // Only the open the library makes: an existing pipe, not overlapped, not
    // shared. Security attributes are taken and mean nothing here: an open
    // of an existing pipe uses no descriptor, and the layer starts no process
    // that could inherit the handle.
    static_cast<void>(securityAttributes);
    if (shareMode != 0 || creationDisposition != OPEN_EXISTING ||
        (flagsAndAttributes & ~kQualityOfServiceFlags) != 0 || templateFile != nullptr) {
        return FailHandle(ERROR_INVALID_PARAMETER);
    }
    // CreateFile asks for the right to wait on the handle with every open.
    const DWORD access = desiredAccess | SYNCHRONIZE;
    qrlinux::Offer offer;
    for (int look = 0; look < 2; ++look) {
        qrlinux::PipeView view;
        code = qrlinux::LookUpPipe(prefix, view);
        if (code != ERROR_SUCCESS) {
            return FailHandle(code);
        }
        if (!view.named || view.instances.empty()) {
            return FailHandle(ERROR_FILE_NOT_FOUND);
        }
        bool mayOpenAny = false;
        for (const qrlinux::InstanceView& instance : view.instances) {
            mayOpenAny = mayOpenAny || qrlinux::MayOpen(instance, access);
        }
        if (!mayOpenAny) {
            return FailHandle(ERROR_ACCESS_DENIED);
        }
        qrlinux::UniqueFd data;
        qrlinux::InstanceView instance;
        switch (qrlinux::Claim(prefix, view, access, offer, data, instance)) {
        case qrlinux::ClaimResult::Claimed: {
            auto channel = std::make_shared<qrlinux::Channel>(
                qrlinux::Channel::Side::Client, std::move(data), std::move(offer.control),
                std::exchange(offer.shared, nullptr));
            auto client = std::make_shared<qrlinux::ClientEnd>(
                instance.parameters.pipeType, qrlinux::WantsRead(access),
                qrlinux::WantsWrite(access), std::move(channel));
            return HandOut(client);
        }
        case qrlinux::ClaimResult::Busy:
            return FailHandle(ERROR_PIPE_BUSY);
        case qrlinux::ClaimResult::Gone:
            break;
        case qrlinux::ClaimResult::Refused:
            return FailHandle(ERROR_ACCESS_DENIED);
        case qrlinux::ClaimResult::Failed:
            return FailHandle(qrlinux::Win32FromErrno(errno));
        }
        // Every listener went away under us: look once more whether the pipe is still there.
    }
    return FailHandle(ERROR_PIPE_BUSY);
}
