#include "Namespace.h"

#include "PassedDescriptors.h"

#include "Clock.h"
#include "Errors.h"
#include "Listeners.h"
#include "PipeNames.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

namespace qrlinux {

namespace {

using namespace pipenames;

// Now on the monotonic clock, in nanoseconds, most significant byte first:
// stamps compare as bytes in the order they were taken, across processes.
std::string NewStamp() {
    auto value = static_cast<std::uint64_t>(MonotonicNs());
    std::string stamp(kStampSize, '\0');
    for (std::size_t i = kStampSize; i-- > 0; value >>= 8) {
        stamp[i] = static_cast<char>(value & 0xFF);
    }
    return stamp;
}

// `size` bytes nobody else can guess: a stamp alone can be foreseen and
// its name bound first by another account.
bool RandomBytes(std::string& bytes, std::size_t size) {
    bytes.assign(size, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(&bytes[filled], bytes.size() - filled, 0);
        if (got < 0 && errno != EINTR) {
            return false;
        }
        filled += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    return true;
}

// A later stamp than a taken one, by a random step of up to about a
// millisecond: a run of stamps bound in advance would have to cover far
// more than anyone can hold sockets for.
void AdvanceStamp(std::string& stamp) {
    std::string random;
    std::uint32_t step = 1;
    if (RandomBytes(random, sizeof step)) {
        std::memcpy(&step, random.data(), sizeof step);
        step = (step & 0xFFFFFu) + 1;
    }
    for (std::size_t i = stamp.size(); i-- > 0 && step != 0; step >>= 8) {
        const unsigned sum = static_cast<unsigned char>(stamp[i]) + (step & 0xFFu);
        stamp[i] = static_cast<char>(sum & 0xFFu);
        step += sum & 0x100u; // the carry, into the next byte once shifted
    }
}

std::string EncodeParameters(const InstanceParameters& parameters) {
    std::string out;
    out += static_cast<char>(parameters.pipeType == PIPE_TYPE_MESSAGE ? 1 : 0);
    out += static_cast<char>(parameters.openMode & PIPE_ACCESS_DUPLEX);
    out += static_cast<char>(parameters.maxInstances & 0xFF);
    PutWord(out, parameters.defaultTimeOut);
    PutWord(out, parameters.inBufferSize);
    PutWord(out, parameters.outBufferSize);
    return out;
}

InstanceParameters DecodeParameters(const std::string& in, std::size_t at) {
    InstanceParameters parameters;
    parameters.pipeType = in[at] != 0 ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE;
    parameters.openMode = static_cast<unsigned char>(in[at + 1]) & PIPE_ACCESS_DUPLEX;
    parameters.maxInstances = static_cast<unsigned char>(in[at + 2]);
    parameters.defaultTimeOut = GetWord(in, at + 3);
    parameters.inBufferSize = GetWord(in, at + 7);
    parameters.outBufferSize = GetWord(in, at + 11);
    return parameters;
}

// A bound, listening, non-blocking socket at `name`; `error` tells why not.
UniqueFd BindListener(const std::string& name, int& error) {
    UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // What connects here passes us nothing: only an admitted client brings
    // descriptors, with its hello (Connection.cpp). Before the bind, so that
    // no connection ever queues with descriptor passing on: each inherits
    // the setting the moment it connects.
    RefuseDescriptors(socketFd.Get());
    sockaddr_un address{};
    socklen_t length = 0;
    AbstractAddress(name, address, length);
    // A backlog of 0 admits exactly one pending connection: the claim of the
    // one client an instance serves. Every later connect finds the queue
    // full, which is how a busy instance looks (Connection.cpp). The pipe's
    // name and an instance's presence listen only to be listed; nobody
    // accepts there.
    if (!socketFd.Valid() ||
        bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(socketFd.Get(), 0) != 0) {
        error = errno;
        socketFd.Reset();
    }
    return socketFd;
}

// Binds `role` + stamp + `rest`, moving the stamp on while the name is
// taken (by another instance of the same moment, or by anyone at all).
UniqueFd BindStamped(const std::string& prefix, char role, std::string& stamp,
                     const std::string& rest, int& error) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        UniqueFd bound = BindListener(prefix + role + stamp + rest, error);
        if (bound.Valid() || error != EADDRINUSE) {
            return bound;
        }
        AdvanceStamp(stamp);
    }
    return UniqueFd();
}

// This process's holds of pipe names, which is what the process keeps of
// the namespace, as it keeps its handles: a list through the holds
// themselves, so that keeping it costs no memory of its own. Nothing to
// destroy, so that an instance closed from a static destructor of the host
// still finds it.
struct HeldNames {
    std::mutex mutex;
    PipeName* first = nullptr;
};
static_assert(std::is_trivially_destructible<HeldNames>::value, "the list outlives every hold");

HeldNames& Held() {
    static HeldNames held;
    return held;
}

} // namespace

struct PipeName : std::enable_shared_from_this<PipeName> {
    PipeName(std::string boundPrefix, UniqueFd boundSocket)
        : prefix(std::move(boundPrefix)), socket(std::move(boundSocket)) {}
    PipeName(const PipeName&) = delete;
    PipeName& operator=(const PipeName&) = delete;

    ~PipeName() {
        HeldNames& held = Held();
        const std::lock_guard<std::mutex> lock(held.mutex);
        (previous != nullptr ? previous->next : held.first) = next;
        if (next != nullptr) {
            next->previous = previous;
        }
    }

    const std::string prefix;
    const UniqueFd socket;
    PipeName* previous = nullptr; // in HeldNames, guarded by its mutex
    PipeName* next = nullptr;
};

namespace {

// This process's hold of the pipe's name: the one its instances share, or
// the name bound now. Null with `error` when the name cannot be bound
// (EADDRINUSE: another process holds it).
std::shared_ptr<PipeName> HoldName(const std::string& prefix, int& error) {
    HeldNames& held = Held();
    const std::lock_guard<std::mutex> lock(held.mutex);
    for (PipeName* name = held.first; name != nullptr; name = name->next) {
        // A hold whose last instance is closing is on its way out. Only the
        // one returned is taken: a reference dropped here, under the lock,
        // could be the last one.
        if (name->prefix == prefix) {
            if (std::shared_ptr<PipeName> shared = name->weak_from_this().lock()) {
                return shared;
            }
        }
    }
    UniqueFd bound = BindListener(prefix + kNameRole, error);
    if (!bound.Valid()) {
        return nullptr;
    }
    auto name = std::make_shared<PipeName>(prefix, std::move(bound));
    name->next = held.first;
    if (held.first != nullptr) {
        held.first->previous = name.get();
    }
    held.first = name.get();
    return name;
}

void Classify(const AbstractListener& listener, std::size_t prefixSize, PipeView& view,
              std::vector<InstanceView>& instances, std::vector<std::string>& since) {
    const std::string& name = listener.name;
    if (name.size() <= prefixSize) {
        return;
    }
    const char role = name[prefixSize];
    const std::size_t body = prefixSize + 1;
    if (role == kNameRole && name.size() == body) {
        view.named = true;
        view.owner = listener.owner;
    } else if (role == kListenerRole && name.size() == body + 2 * kStampSize + kNonceSize) {
        // A listener shut down for reading is its instance taking a client:
        // no connect gets through it any more, but a client can follow the
        // instance to its next listener.
        ListenerView found;
        found.address = name;
        found.created = name.substr(body + kStampSize, kStampSize);
        found.account = listener.owner;
        found.takesConnects = listener.takesConnects;
        found.idle = listener.takesConnects && listener.queued == 0;
        view.listeners.push_back(found);
        since.push_back(name.substr(body, kStampSize));
    } else if (role == kInstanceRole && name.size() == body + kStampSize + kParametersSize) {
        InstanceView found;
        found.created = name.substr(body, kStampSize);
        found.account = listener.owner;
        found.parameters = DecodeParameters(name, body + kStampSize);
        instances.push_back(found);
    }
}

} // namespace

const InstanceView* PipeView::InstanceOf(const ListenerView& listener) const {
    for (const InstanceView& instance : instances) {
        if (instance.created == listener.created && instance.account == listener.account) {
            return &instance;
        }
    }
    return nullptr;
}

DWORD LookUpPipe(const std::string& prefix, PipeView& view) {
    view = PipeView{};
    std::vector<AbstractListener> listeners;
    const DWORD code = ListAbstractListeners(prefix, listeners);
    if (code != ERROR_SUCCESS) {
        return code;
    }
    std::vector<InstanceView> instances;
    std::vector<std::string> since;
    for (const AbstractListener& listener : listeners) {
        Classify(listener, prefix.size(), view, instances, since);
    }
    if (!view.named) {
        view.listeners.clear();
        return ERROR_SUCCESS; // nobody owns the name: whatever else is there is nobody's pipe
    }
    // Only the owner's instances are the pipe's: nobody else, root included,
    // can add one (CreateInstance), so whatever else is named like them is
    // an impostor.
    const auto foreign = [&](uid_t account) { return account != view.owner; };
    for (const InstanceView& instance : instances) {
        if (!foreign(instance.account)) {
            view.instances.push_back(instance);
        }
    }
    std::sort(view.instances.begin(), view.instances.end(),
              [](const InstanceView& a, const InstanceView& b) { return a.created < b.created; });
    std::vector<std::pair<std::string, ListenerView>> queue;
    for (std::size_t i = 0; i < view.listeners.size(); ++i) {
        if (!foreign(view.listeners[i].account) && view.InstanceOf(view.listeners[i]) != nullptr) {
            queue.emplace_back(since[i], view.listeners[i]);
        }
    }
    std::sort(queue.begin(), queue.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    view.listeners.clear();
    for (auto& entry : queue) {
        view.listeners.push_back(std::move(entry.second));
    }
    return ERROR_SUCCESS;
}

DWORD CreateInstance(const InstanceRequest& request, InstanceSockets& instance) {
    const uid_t self = geteuid();
    const std::string& prefix = request.prefix;
    std::shared_ptr<PipeName> name;
    for (int attempt = 0;; ++attempt) {
        PipeView view;
        DWORD code = LookUpPipe(prefix, view);
        if (code != ERROR_SUCCESS) {
            return code;
        }
        // Another account's pipe is never joined, not even by root: its
        // instances would serve that account's clients, and its owner could
        // add instances that root's clients reach. Nor is a held name the
        // first instance of anything.
        if (view.named && (view.owner != self || request.firstInstance)) {
            return ERROR_ACCESS_DENIED;
        }
        if (!view.instances.empty()) {
            // The first instance's settings hold for the pipe: its direction
            // and its limit. Windows accepts other types, time-outs and
            // limits for later instances.
            const InstanceParameters& first = view.instances.front().parameters;
            if (request.firstInstance || first.openMode != request.parameters.openMode) {
                return ERROR_ACCESS_DENIED;
            }
            if (first.maxInstances != PIPE_UNLIMITED_INSTANCES &&
                view.instances.size() >= first.maxInstances) {
                return ERROR_PIPE_BUSY;
            }
        }
        int error = 0;
        name = HoldName(prefix, error);
        if (name || view.named) {
            break; // ours, or held by another process of our account
        }
        if (error != EADDRINUSE || attempt == 3) {
            return Win32FromErrno(error);
        }
        // Taken since the look: look again at whose it is now.
    }
    instance.prefix = prefix;
    instance.name = std::move(name);
    instance.created = NewStamp();
    int error = 0;
    instance.presence = BindStamped(prefix, kInstanceRole, instance.created,
                                    EncodeParameters(request.parameters), error);
    if (!instance.presence.Valid()) {
        return Win32FromErrno(error);
    }
    return StartListening(instance, false);
}

DWORD StartListening(InstanceSockets& instance, bool keepPlace) {
    const std::string& prefix = instance.prefix;
    if (!instance.name) {
        // Once the process that held the name is gone, whoever binds it owns
        // the pipe, so an instance of its account keeps it.
        int error = 0;
        instance.name = HoldName(prefix, error);
    }
    if (!keepPlace || instance.since.empty()) {
        instance.since = NewStamp();
    }
    // The place in the queue is <since>, kept by us alone; the nonce makes
    // the name one that nobody can bind before us, so that no name bound in
    // advance can stop the instance listening or move it in the queue.
    int error = EADDRINUSE;
    UniqueFd bound;
    for (int attempt = 0; !bound.Valid() && error == EADDRINUSE && attempt < 4; ++attempt) {
        std::string nonce;
        if (!RandomBytes(nonce, kNonceSize)) {
            return Win32FromErrno(errno);
        }
        bound =
            BindListener(prefix + kListenerRole + instance.since + instance.created + nonce, error);
    }
    if (!bound.Valid()) {
        return Win32FromErrno(error);
    }
    // It refuses descriptors, as BindListener made it, and so does every
    // connection queued on it: an account is admitted to pass the hello's
    // only once the server has taken its connection (Connection.cpp).
    instance.listener = std::make_shared<UniqueFd>(std::move(bound));
    return ERROR_SUCCESS;
}

std::shared_ptr<UniqueFd> StopListening(InstanceSockets& instance) {
    std::shared_ptr<UniqueFd> listener = std::move(instance.listener);
    if (listener) {
        // New connects are refused from here on, and a ConnectNamedPipe
        // blocked on the listener wakes; the queued one can still be taken.
        shutdown(listener->Get(), SHUT_RD);
    }
    return listener;
}

} // namespace qrlinux
