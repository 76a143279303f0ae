// The Linux layer's server end against a peer that may send anything: the
// target plays the client by hand, on a raw socket to the instance's
// listener, with a hello, descriptors, a stream and the shared page's
// counters from the input, while the server end connects, reads, writes and
// flushes. The peer runs on a thread of its own and closes everything at the
// end of its script, so that every call the server makes has to return.
//
// Properties: nothing crashes or trips a sanitizer; a hello that is not
// whole (the magic, then exactly a sealed page of the right size and a
// stream socketpair end) never yields a connected client, and one that is
// whole does; an instance that dropped a bad hello still serves a real
// client; a read allocates no more than it asks for and the layer's
// read-ahead, a handshake a fixed amount; no descriptor outlives its input.
//
// Input:
//   settings (1 byte): bit 0 a message pipe read in message mode
//   hello form (1): bit 0 raw bytes (else the magic first), bits 1-4 its
//     length (0..15); split (1): bit 7 sends it in two pieces, cut at the
//     rest of the byte (the descriptors ride with the first piece)
//   descriptors (1): count % 4, then per descriptor a kind byte:
//     kind % 4 == 0  a memfd: size choice (1), seal bits (1: 0 allow
//                    sealing, 1 shrink, 2 grow, 3 write, 4 future write,
//                    5 seal), magic (1: 0 the page's, else another), then
//                    page writes (count % 8, each as below)
//     kind % 4 == 1  one end of a stream socketpair
//     kind % 4 == 2  one end of a datagram socketpair
//     kind % 4 == 3  a regular file
//   stream (2 bytes of length, then the bytes), sent after the hello
//   server calls: count % 16, each an op byte and a 2-byte size:
//     op % 6: connect, read, write, flush, set read mode (bit 3), disconnect
//   peer rounds (1 byte, % 8 + 1), then peer actions to the end, each an op
//   byte and what it needs:
//     op % 8: 0 a page write, 1 drain the data socket, 2 acknowledge what was
//     drained as a client would, 3 wake the server's writer, 4 send bytes
//     (a length byte, the bytes; bit 3 of op attaches a descriptor),
//     5 shut the data socket for writing, 6 resize (a byte) or punch the
//     page, 7 close the control end
//   a page write: field (1: % 13: flags, then per stream its counters,
//     writer flag, wake targets and quota), value form (1: % 4: 8 bytes,
//     1 byte, the present value +/- 1 byte, all ones), its bytes
#include "AllocationWatch.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"

#include "Cancel.h"
#include "Channel.h"
#include "Handshake.h"
#include "Listeners.h"
#include "PipeNames.h"
#include "PipePath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using fuzzcheck::Require;
using qrlinux::SharedState;
using qrlinux::UniqueFd;

namespace {

constexpr std::size_t kPage = SharedState::kPageSize; // the counters, all the peer maps
constexpr off_t kMappingSize = static_cast<off_t>(SharedState::kMappingSize);
constexpr std::size_t kReadAhead = 4096;  // what a read may take in beyond its buffer
constexpr std::size_t kIncidental = 1024; // what a call may allocate whatever its size
constexpr std::size_t kHandshakeBytes = 16384;
constexpr std::size_t kFields = 13;
constexpr auto kPeerRoundWait = std::chrono::milliseconds(1);
constexpr auto kReturnBound = std::chrono::seconds(5); // only a hang reaches it

// --- The input's parts ------------------------------------------------------

std::uint64_t Word64(FuzzInput& input) {
    const std::uint64_t low = input.Word32();
    return low | std::uint64_t{input.Word32()} << 32;
}

std::uint16_t Word16(FuzzInput& input) {
    return static_cast<std::uint16_t>(input.Byte() | input.Byte() << 8);
}

std::vector<unsigned char> Bytes(FuzzInput& input, std::size_t count) {
    std::vector<unsigned char> bytes(count);
    for (unsigned char& byte : bytes) {
        byte = input.Byte();
    }
    return bytes;
}

struct PageWrite {
    std::uint8_t field = 0;
    std::uint8_t form = 0;
    std::uint64_t value = 0;
};

PageWrite ReadPageWrite(FuzzInput& input) {
    PageWrite write;
    write.field = static_cast<std::uint8_t>(input.Byte() % kFields);
    write.form = input.Byte();
    write.value = write.form % 4 == 0 ? Word64(input) : input.Byte();
    return write;
}

// Stores a write into a page's field, as a peer may at any moment.
void Apply(SharedState& page, const PageWrite& write) {
    std::atomic<std::uint32_t>* word = nullptr;
    std::atomic<std::uint64_t>* wide = nullptr;
    if (write.field == 0) {
        word = &page.flags;
    } else {
        SharedState::Stream& stream = page.streams[(write.field - 1) / 6];
        switch ((write.field - 1) % 6) {
        case 0:
            wide = &stream.consumedMessages;
            break;
        case 1:
            wide = &stream.consumedBytes;
            break;
        case 2:
            word = &stream.writerWaiting;
            break;
        case 3:
            wide = &stream.wakeAtMessages;
            break;
        case 4:
            wide = &stream.wakeAtBytes;
            break;
        default:
            word = &stream.quota;
            break;
        }
    }
    const std::uint64_t present = wide != nullptr ? wide->load() : word->load();
    std::uint64_t value = write.value;
    switch (write.form % 4) {
    case 2:
        value = (write.form & 4) != 0 ? present - write.value : present + write.value;
        break;
    case 3:
        value = ~std::uint64_t{0};
        break;
    default:
        break;
    }
    if (wide != nullptr) {
        wide->store(value);
    } else {
        word->store(static_cast<std::uint32_t>(value));
    }
}

// --- The descriptors a hello brings -------------------------------------------

enum class Kind { Memfd, StreamEnd, DatagramEnd, RegularFile };

struct Brought {
    Kind kind = Kind::Memfd;
    UniqueFd sent; // the descriptor the hello carries
    UniqueFd kept; // the peer's own: the other end, or the memfd itself
    bool goodPage = false;
};

UniqueFd RegularFile() {
    UniqueFd file(open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file.Valid()) {
        file = UniqueFd(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    } else if (ftruncate(file.Get(), kPage) != 0) {
        file.Reset();
    }
    return file;
}

// A memfd sized, filled and sealed as the input says; `mapping` is the
// peer's view of it when it can have one.
Brought MakePage(FuzzInput& input, SharedState*& mapping) {
    static const off_t kSizes[] = {kMappingSize,     0,
                                   kMappingSize - 1, 2 * kMappingSize,
                                   kMappingSize + 1, static_cast<off_t>(kPage)};
    const off_t size = kSizes[input.Byte() % 6];
    const std::uint8_t sealBits = input.Byte();
    const std::uint8_t magicChoice = input.Byte();
    Brought page;
    page.kind = Kind::Memfd;
    page.kept = UniqueFd(
        memfd_create("fuzz-page", MFD_CLOEXEC | ((sealBits & 1) != 0 ? MFD_ALLOW_SEALING : 0u)));
    // The page's first contents, as the client lays them out.
    alignas(SharedState) unsigned char image[kPage] = {};
    SharedState* state = new (image) SharedState{};
    state->magic = magicChoice == 0 ? SharedState::kMagic : SharedState::kMagic ^ magicChoice;
    for (unsigned writes = input.Byte() % 8; writes > 0; --writes) {
        Apply(*state, ReadPageWrite(input));
    }
    const std::size_t filled = std::min<std::size_t>(static_cast<std::size_t>(size), kPage);
    if (!page.kept.Valid() || ftruncate(page.kept.Get(), size) != 0 ||
        pwrite(page.kept.Get(), image, filled, 0) != static_cast<ssize_t>(filled)) {
        return Brought{};
    }
    unsigned seals = 0;
    const std::pair<unsigned, unsigned> kSealBits[] = {{2, F_SEAL_SHRINK},
                                                       {4, F_SEAL_GROW},
                                                       {8, F_SEAL_WRITE},
                                                       {16, F_SEAL_FUTURE_WRITE},
                                                       {32, F_SEAL_SEAL}};
    for (const auto& bit : kSealBits) {
        seals |= (sealBits & bit.first) != 0 ? bit.second : 0u;
    }
    // A writable mapping must come before a future-write seal, and would
    // stop a write seal.
    if (size >= static_cast<off_t>(kPage) && (seals & F_SEAL_WRITE) == 0) {
        void* view = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, page.kept.Get(), 0);
        mapping = view == MAP_FAILED ? nullptr : static_cast<SharedState*>(view);
    }
    if (seals != 0) {
        fcntl(page.kept.Get(), F_ADD_SEALS, seals);
    }
    const int actual = fcntl(page.kept.Get(), F_GET_SEALS);
    const unsigned held = actual < 0 ? 0u : static_cast<unsigned>(actual);
    page.goodPage = (held & F_SEAL_SHRINK) != 0 &&
                    (held & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) == 0 && size >= kMappingSize &&
                    magicChoice == 0;
    page.sent = UniqueFd(fcntl(page.kept.Get(), F_DUPFD_CLOEXEC, 0));
    return page;
}

Brought MakePair(Kind kind) {
    Brought end;
    end.kind = kind;
    int pair[2];
    if (socketpair(AF_UNIX, (kind == Kind::StreamEnd ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0,
                   pair) == 0) {
        end.sent = UniqueFd(pair[0]);
        end.kept = UniqueFd(pair[1]);
    }
    return end;
}

// --- The peer ------------------------------------------------------------------

struct PeerAction {
    std::uint8_t op = 0;
    PageWrite write;
    std::vector<unsigned char> bytes;
    std::uint8_t choice = 0;
};

std::vector<PeerAction> ReadPeerScript(FuzzInput& input) {
    std::vector<PeerAction> script;
    while (!input.Empty()) {
        PeerAction action;
        action.op = input.Byte();
        switch (action.op % 8) {
        case 0:
            action.write = ReadPageWrite(input);
            break;
        case 4:
            action.bytes = Bytes(input, input.Byte());
            break;
        case 6:
            action.choice = input.Byte();
            break;
        default:
            break;
        }
        script.push_back(std::move(action));
    }
    return script;
}

// What the peer holds, and when the server side is done with its calls.
struct Peer {
    UniqueFd data;
    UniqueFd control; // the other end of the stream socketpair it sent
    UniqueFd memfd;
    SharedState* page = nullptr;
    std::vector<UniqueFd> others; // the other ends of what else it sent
    std::uint64_t drained = 0;

    std::mutex mutex;
    std::condition_variable changed;
    unsigned serverCalls = 0; // calls the server side has finished
    bool serverDone = false;

    void SendBytes(const std::vector<unsigned char>& bytes, bool withDescriptor) {
        const UniqueFd extra(withDescriptor ? eventfd(0, EFD_CLOEXEC) : -1);
        const int descriptor = extra.Get();
        qrlinux::SendWithDescriptors(data.Get(), bytes.data(), bytes.size(), &descriptor,
                                     extra.Valid() ? 1 : 0, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void Act(const PeerAction& action) {
        switch (action.op % 8) {
        case 0:
            if (page != nullptr) {
                Apply(*page, action.write);
            }
            break;
        case 1: {
            unsigned char sink[16384];
            const ssize_t got = recv(data.Get(), sink, sizeof sink, MSG_DONTWAIT);
            drained += got > 0 ? static_cast<std::uint64_t>(got) : 0;
            break;
        }
        case 2:
            if (page != nullptr) {
                SharedState::Stream& stream = page->streams[SharedState::kToClient];
                stream.consumedBytes.store(drained);
                stream.consumedMessages.fetch_add(1);
                if (stream.writerWaiting.exchange(0) != 0) {
                    Act(PeerAction{3, {}, {}, 0});
                }
            }
            break;
        case 3: {
            const char wake = 1;
            send(control.Get(), &wake, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            break;
        }
        case 4:
            SendBytes(action.bytes, (action.op & 8) != 0);
            break;
        case 5:
            shutdown(data.Get(), SHUT_WR);
            break;
        case 6:
            if (action.choice % 2 == 0) {
                // Shrinking fails on a page the server took; the peer's own
                // view of one it did not take goes with its end.
                const off_t size = static_cast<off_t>(action.choice / 2 * 64);
                if (ftruncate(memfd.Get(), size) == 0 && size < static_cast<off_t>(kPage) &&
                    page != nullptr) {
                    munmap(page, kPage);
                    page = nullptr;
                }
            } else {
                fallocate(memfd.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kPage);
            }
            break;
        default:
            control.Reset();
            break;
        }
    }

    // The peer's life: its script, round after round while the server side
    // still makes calls, then everything closed; after that every call the
    // server side makes must return.
    void Run(const std::vector<PeerAction>& script, unsigned rounds) {
        for (unsigned round = 0; round < rounds; ++round) {
            for (const PeerAction& action : script) {
                Act(action);
            }
            // The next round once the server side has moved on, or soon.
            std::unique_lock<std::mutex> lock(mutex);
            const unsigned seen = serverCalls;
            changed.wait_for(lock, kPeerRoundWait,
                             [&] { return serverDone || serverCalls != seen; });
            if (serverDone) {
                break;
            }
        }
        data.Reset();
        control.Reset();
        memfd.Reset();
        others.clear();
        if (page != nullptr) {
            munmap(page, kPage);
            page = nullptr;
        }
        std::unique_lock<std::mutex> lock(mutex);
        Require(changed.wait_for(lock, kReturnBound, [&] { return serverDone; }),
                "every call returns once the peer has gone");
    }

    void CallDone(bool last) {
        const std::lock_guard<std::mutex> lock(mutex);
        ++serverCalls;
        serverDone = serverDone || last;
        changed.notify_all();
    }
};

// --- The server side ------------------------------------------------------------

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    if (DIR* listing = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(listing)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(listing);
    }
    return count - 1; // the listing's own
}

std::wstring NextPipeName() {
    static unsigned serial = 0;
    const std::string name =
        "\\\\.\\pipe\\fuzz-handshake-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    return std::wstring(name.begin(), name.end());
}

// The abstract name the new instance listens on, as a client finds it.
std::string ListenerOf(const std::wstring& path) {
    std::string key;
    qrlinux::ParsePipePath(path.c_str(), qrlinux::PathUse::Open, key);
    std::vector<qrlinux::AbstractListener> listeners;
    qrlinux::ListAbstractListeners(qrlinux::pipenames::PipePrefix(qrlinux::KeyDigest(key)) +
                                       qrlinux::pipenames::kListenerRole,
                                   listeners);
    Require(listeners.size() == 1, "a new instance has one listener");
    return listeners.front().name;
}

UniqueFd ConnectTo(const std::string& listener) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    socklen_t length = 0;
    qrlinux::AbstractAddress(listener, address, length);
    Require(connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0,
            "a listening instance takes a connect");
    return fd;
}

void SendPiece(int fd, const unsigned char* bytes, std::size_t size,
               const std::vector<int>& descriptors) {
    qrlinux::SendWithDescriptors(fd, bytes, size, descriptors.data(), descriptors.size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
}

struct ServerCall {
    std::uint8_t op = 0;
    std::uint16_t size = 0;
};

// One call of the script on a connected server end. `disconnected` says
// when the end has let its client go: a connect then would wait for the next.
void Call(HANDLE pipe, const ServerCall& call, bool& disconnected) {
    static std::vector<unsigned char> buffer(1 << 16);
    std::fill_n(buffer.begin(), call.size, static_cast<unsigned char>(call.op));
    const AllocationWatch watch;
    DWORD count = 0xFFFFFFFFu;
    switch (call.op % 6) {
    case 0:
        if (!disconnected) {
            const BOOL connected = ConnectNamedPipe(pipe, nullptr);
            Require(connected || GetLastError() == ERROR_PIPE_CONNECTED ||
                        GetLastError() == ERROR_NO_DATA,
                    "a connected end stays connected");
        }
        break;
    case 1: {
        const BOOL read = ReadFile(pipe, buffer.data(), call.size, &count, nullptr);
        Require(count <= call.size, "a read reports no more than it asked for");
        Require(read || GetLastError() != ERROR_MORE_DATA || count == call.size,
                "a read that leaves part of a message fills the buffer");
        Require(watch.Bytes() <= call.size + kReadAhead + kIncidental,
                "a read allocates no more than it asks for and the read-ahead");
        return;
    }
    case 2:
        WriteFile(pipe, buffer.data(), call.size, &count, nullptr);
        break;
    case 3:
        FlushFileBuffers(pipe);
        break;
    case 4: {
        DWORD mode = (call.op & 8) != 0 ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE;
        SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
        break;
    }
    default:
        disconnected = disconnected || DisconnectNamedPipe(pipe);
        break;
    }
    Require(watch.Bytes() <= kIncidental, "a call allocates nothing for what the peer sent");
}

// After a bad hello the instance listens again: a real client gets in.
void RequireStillServes(HANDLE pipe, const std::wstring& path) {
    const HANDLE client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    Require(client != INVALID_HANDLE_VALUE, "an instance that dropped a bad hello listens again");
    const BOOL connected = ConnectNamedPipe(pipe, nullptr);
    Require(connected || GetLastError() == ERROR_PIPE_CONNECTED,
            "an instance that dropped a bad hello serves the next client");
    CloseHandle(client);
}

void Prepare() {
    static bool prepared = false;
    if (prepared) {
        return;
    }
    prepared = true;
    // Pipes of this process only, whatever else runs on the machine.
    const std::string space = "fuzz-handshake-" + std::to_string(getpid());
    setenv("QUILLRUN_PIPE_NAMESPACE", space.c_str(), 1);
    // The thread's cancel descriptor lives as long as the thread: made now,
    // it is not counted as an input's.
    const qrlinux::CancellableCall warm;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Prepare();
    FuzzInput input(data, size);
    const std::size_t descriptorsBefore = OpenDescriptors();

    const bool messages = (input.Byte() & 1) != 0;
    const std::uint8_t helloForm = input.Byte();
    const std::uint8_t split = input.Byte();
    std::vector<unsigned char> hello = Bytes(input, (helloForm >> 1) & 15);
    if ((helloForm & 1) == 0 && !hello.empty()) {
        const std::uint32_t magic = qrlinux::Hello::kMagic;
        std::memcpy(hello.data(), &magic, std::min(hello.size(), sizeof magic));
    }

    Peer peer;
    std::vector<Brought> brought;
    for (unsigned count = input.Byte() % 4; count > 0; --count) {
        const auto kind = static_cast<Kind>(input.Byte() % 4);
        switch (kind) {
        case Kind::Memfd: {
            SharedState* mapping = nullptr;
            brought.push_back(MakePage(input, mapping));
            if (mapping != nullptr && peer.page == nullptr) {
                peer.page = mapping;
                peer.memfd = UniqueFd(fcntl(brought.back().kept.Get(), F_DUPFD_CLOEXEC, 0));
            } else if (mapping != nullptr) {
                munmap(mapping, kPage);
            }
            break;
        }
        case Kind::StreamEnd:
        case Kind::DatagramEnd:
            brought.push_back(MakePair(kind));
            break;
        case Kind::RegularFile: {
            Brought file;
            file.kind = kind;
            file.sent = RegularFile();
            brought.push_back(std::move(file));
            break;
        }
        }
    }
    const std::vector<unsigned char> stream = Bytes(input, Word16(input) % 4096);
    std::vector<ServerCall> calls(input.Byte() % 16);
    for (ServerCall& call : calls) {
        call.op = input.Byte();
        call.size = Word16(input);
    }
    const unsigned rounds = input.Byte() % 8 + 1u;
    const std::vector<PeerAction> script = ReadPeerScript(input);

    // Whether the hello is whole: the piece that carries the descriptors
    // takes the stream to at least the hello's size, the magic comes first,
    // and the descriptors are a good page and a stream socketpair end.
    const std::size_t firstPiece =
        (split & 0x80) != 0 ? std::min<std::size_t>(split & 0x7F, hello.size()) : hello.size();
    std::vector<unsigned char> opening = hello;
    opening.insert(opening.end(), stream.begin(), stream.end());
    std::uint32_t magic = 0;
    if (!opening.empty()) {
        std::memcpy(&magic, opening.data(), std::min(opening.size(), sizeof magic));
    }
    const bool whole = firstPiece >= sizeof(qrlinux::Hello) && magic == qrlinux::Hello::kMagic &&
                       brought.size() == 2 && brought[0].kind == Kind::Memfd &&
                       brought[0].goodPage && brought[1].kind == Kind::StreamEnd;

    const std::wstring path = NextPipeName();
    const HANDLE pipe = CreateNamedPipeW(
        path.c_str(), PIPE_ACCESS_DUPLEX,
        messages ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    Require(pipe != INVALID_HANDLE_VALUE, "an instance is created");

    peer.data = ConnectTo(ListenerOf(path));
    std::vector<int> descriptors;
    for (Brought& each : brought) {
        Require(each.sent.Valid(), "the peer has its descriptors");
        descriptors.push_back(each.sent.Get());
    }
    SendPiece(peer.data.Get(), hello.data(), firstPiece, descriptors);
    SendPiece(peer.data.Get(), hello.data() + firstPiece, hello.size() - firstPiece, {});
    SendPiece(peer.data.Get(), stream.data(), stream.size(), {});
    for (Brought& each : brought) {
        each.sent.Reset(); // in flight now, or dropped with a piece that carried no bytes
        if (each.kind == Kind::StreamEnd && !peer.control.Valid()) {
            peer.control = std::move(each.kept);
        } else if (each.kept.Valid()) {
            peer.others.push_back(std::move(each.kept));
        }
    }

    std::thread peerThread([&] { peer.Run(script, rounds); });
    // Taking the client off the listener, without waiting for another: an
    // end that is not connected answers 536.
    ULONG clientId = 0;
    bool accepted = false;
    {
        const AllocationWatch watch;
        accepted = GetNamedPipeClientProcessId(pipe, &clientId) != FALSE;
        Require(accepted || GetLastError() == ERROR_PIPE_LISTENING,
                "an instance that dropped a hello listens again");
        Require(watch.Bytes() <= kHandshakeBytes, "a handshake allocates a fixed amount");
    }
    peer.CallDone(false);
    Require(!accepted || whole, "a hello that is not whole never yields a connected client");
    // A hole punched in the page may zero its magic before the server looks.
    const bool punches = std::any_of(script.begin(), script.end(), [](const PeerAction& action) {
        return action.op % 8 == 6 && action.choice % 2 == 1;
    });
    Require(accepted || !whole || punches, "a whole hello connects");
    if (accepted) {
        bool disconnected = false;
        for (const ServerCall& call : calls) {
            Call(pipe, call, disconnected);
            peer.CallDone(false);
        }
    } else {
        RequireStillServes(pipe, path);
    }
    peer.CallDone(true);
    peerThread.join();
    CloseHandle(pipe);
    Require(OpenDescriptors() == descriptorsBefore, "no descriptor outlives its input");
    return 0;
}
