// The Linux layer's server end against a peer that may do anything: the
// target plays the client by hand, on a raw socket to the instance's
// listener, with a hello and descriptors from the input, then writes and
// reads the shared memory's two rings and counters, honestly or not, while
// the server end connects, reads, writes and flushes. The peer runs on a
// thread of its own and closes everything at the end of its script, so that
// every call the server makes has to return.
//
// Properties: nothing crashes or trips a sanitizer; a hello that is not whole
// (the magic, then exactly a memfd of the mapping's size sealed against
// shrinking and growing, and
// a stream socketpair end) never yields a connected client, and one that is
// whole does; an instance that dropped a bad hello, or was disconnected from
// its client, serves a real client; no call allocates more than a small fixed
// amount, whatever it reads and the peer sent, and a handshake a fixed
// amount; no descriptor outlives its input; every call of the server end
// returns within 5 s once the peer has gone. A ring count the server end
// cannot have published or accepted (a head behind what it took or saw, or
// more than the ring ahead of what it took; a tail behind what it saw or
// ahead of what it put), there when a read (of at least a byte) or a write
// starts (or written so far off that no call under way could have taken or
// put enough to make it possible) and left alone until that call ends, makes
// that call fail at once, without waiting for the peer: a read with 109 and
// nothing read, a write with 109 or 232; after such a 109 every read, write
// and flush fails with 109. A read that fails returns nothing. While a ring
// carries only what its writer put and published honestly, its reader gets
// exactly that: what the server's reads return is the bodies the peer put, in
// order, and what the peer takes is the frames of the server's writes.
//
// Input:
//   settings (1 byte): bit 0 a message pipe read in message mode
//   hello form (1): bit 0 raw bytes (else the magic first), bits 1-4 its
//     length (0..15); split (1): bit 7 sends it in two pieces, cut at the
//     rest of the byte (the descriptors ride with the first piece)
//   descriptors (1): count % 4, then per descriptor a kind byte:
//     kind % 4 == 0  a memfd: size (1: % 8: the mapping's, 0, the counters'
//                    page only, one ring short, a byte short, a byte over, a
//                    page over, twice), seal bits (1: 0 allow sealing, 1
//                    shrink, 2 grow, 3 write, 4 future write, 5 seal), magic
//                    (1: 0 the page's, else another), then page writes
//                    (count % 8, each as below)
//     kind % 4 == 1  one end of a stream socketpair
//     kind % 4 == 2  one end of a datagram socketpair
//     kind % 4 == 3  a regular file
//   stream (2 bytes of length % 4096, then the bytes): what the peer puts
//     into the to-server ring, frames (a 4-byte length, the body) or not,
//     over and over as far as its puts go
//   server calls: count % 16, each an op byte and a 2-byte size:
//     op % 6: connect, read, write, flush, set read mode (bit 3), disconnect
//   peer rounds (1 byte, % 8 + 1), then peer actions to the end, each an op
//   byte and what it needs:
//     op % 12: 0 a page write; 1 put: an amount, a head form (below), the
//     stream's next bytes into the to-server ring (no more than it has room
//     for), then its head published; 2 take: an amount, a tail form, bytes
//     off the to-client ring, then its tail published; 3 acknowledge what
//     was taken as a client does (the bodies' bytes, the whole messages) and
//     wake the server's writer if it sleeps; 4 send bytes on the data socket
//     (a length byte, the bytes; an op from 128 up attaches a descriptor);
//     5 a byte on the control socket; 6 resize (a choice byte, even: % 6 of
//     0, the page, a byte short of the mapping, the mapping, a page over,
//     twice) or punch (odd: choice / 2 % 4 of the counters' page, the
//     to-server ring, the to-client ring, all) the memfd; 7 garbage into a
//     ring: which (1, bit 0), where (2, times 2), a length byte, the bytes;
//     8 drain the data socket; 9 shut the data socket for writing; 10 close
//     the control end; 11 wait until the server side finishes a call (at
//     most 10 ms, and only 20 times in vain)
//   an amount (1): below 128 that many bytes, else (it - 127) KiB; the peer
//     moves at most 8 MiB through each ring
//   a head or tail form (1): % 4: honest; behind the last honest one by
//     1 + form / 8; ahead of the other end's count (the tail for a head, by
//     the ring's size, the head for a tail) by 1 + form / 8 * 8 KiB; all
//     ones less form / 8. Bit 2 set leaves the server end asleep; otherwise it is
//     woken if it said it sleeps.
//   a page write: field (1: % 21: the flags, then per stream its head,
//     writer flag, wake targets for messages, bytes and tail, quota, tail,
//     consumed messages and bytes, reader flag), value form (1: % 4: 8
//     bytes, 1 byte, the present value +/- 1 byte, all ones), its bytes
#include "AllocationWatch.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "HelloDescriptors.h"
#include "InputParts.h"
#include "Peer.h"
#include "PeerScript.h"
#include "ServerCalls.h"

#include "Cancel.h"
#include "Channel.h"
#include "DiscardThread.h"
#include "Handshake.h"
#include "Listeners.h"
#include "PipeNames.h"
#include "PipePath.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using fuzzcheck::Require;
using namespace handshakefuzz;

namespace {

constexpr std::size_t kHandshakeBytes = 16384;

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
    std::string prefix;
    qrlinux::PipePrefixOf(path.c_str(), qrlinux::PathUse::Open, prefix);
    std::vector<qrlinux::AbstractListener> listeners;
    qrlinux::ListAbstractListeners(prefix + qrlinux::pipenames::kListenerRole, listeners);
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
    // The server admits our account before the connection may carry the
    // hello's descriptors.
    DWORD granted = 0;
    Require(qrlinux::AwaitVerdict(fd.Get(), 20000, granted) == qrlinux::Verdict::Admitted,
            "the server admits an account its policy grants");
    return fd;
}

void SendPiece(int fd, const unsigned char* bytes, std::size_t size,
               const std::vector<int>& descriptors) {
    qrlinux::SendWithDescriptors(fd, bytes, size, descriptors.data(), descriptors.size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Waits, within a bound only a hang reaches, until the layer's discard
// threads have closed all they were given.
void AwaitDiscards() {
    for (int waited = 0; !qrlinux::DiscardsDone() && waited < 20000; ++waited) {
        poll(nullptr, 0, 1);
    }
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
    // The thread's cancel descriptor lives as long as the thread, and the
    // layer's listener watch as long as the process: made now, they are not
    // counted as an input's.
    const qrlinux::CancellableCall warm;
    CloseHandle(CreateNamedPipeW(NextPipeName().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0,
                                 0, 0, nullptr));
    AwaitDiscards();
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
            std::size_t mapped = 0;
            brought.push_back(MakePage(input, mapping, mapped));
            if (mapping != nullptr && peer.page == nullptr) {
                peer.page = mapping;
                peer.mapped = mapped;
                peer.memfd = UniqueFd(fcntl(brought.back().kept.Get(), F_DUPFD_CLOEXEC, 0));
                for (unsigned field = 0; field < kFields; ++field) {
                    if ((brought.back().written >> field & 1) != 0) {
                        peer.Wrote(field, false);
                    }
                }
            } else if (mapping != nullptr) {
                munmap(mapping, mapped);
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
    peer.stream = Bytes(input, Word16(input) % 4096);
    std::vector<ServerCall> calls(input.Byte() % 16);
    for (ServerCall& call : calls) {
        call.op = input.Byte();
        call.size = Word16(input);
    }
    const unsigned rounds = input.Byte() % 8 + 1u;
    const std::vector<PeerAction> script = ReadPeerScript(input);

    // Whether the hello is whole: the piece that carries the descriptors is
    // at least the hello, the magic comes first, and the descriptors are a
    // good page and a stream socketpair end.
    const std::size_t firstPiece =
        (split & 0x80) != 0 ? std::min<std::size_t>(split & 0x7F, hello.size()) : hello.size();
    std::uint32_t magic = 0;
    if (!hello.empty()) {
        std::memcpy(&magic, hello.data(), std::min(hello.size(), sizeof magic));
    }
    const bool whole = firstPiece == sizeof(qrlinux::Hello) && hello.size() == firstPiece &&
                       magic == qrlinux::Hello::kMagic && brought.size() == 2 &&
                       brought[0].kind == Kind::Memfd && brought[0].goodPage &&
                       brought[1].kind == Kind::StreamEnd;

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
    const bool punches = std::any_of(script.begin(), script.end(), PunchesCounters);
    bool spoke = false;
    {
        const std::lock_guard<std::mutex> lock(peer.mutex);
        spoke = peer.spoke;
    }
    Require(accepted || !whole || punches || spoke, "a whole hello connects");
    ServerView view;
    view.messageMode = messages;
    if (hello.size() >= sizeof(qrlinux::Hello)) {
        std::uint32_t access = 0;
        std::memcpy(&access, hello.data() + offsetof(qrlinux::Hello, desiredAccess), sizeof access);
        view.peerReads = qrlinux::WantsRead(access);
        view.peerWrites = qrlinux::WantsWrite(access);
    }
    if (accepted) {
        for (const ServerCall& call : calls) {
            Call(pipe, call, peer, view);
            peer.CallDone(false);
        }
    } else {
        RequireStillServes(pipe, path);
    }
    peer.CallDone(true);
    peerThread.join();
    if (accepted) {
        RequireHonestRingsCarried(peer, view);
        RequireServesNext(pipe, path, view.disconnected);
    }
    if (peer.page != nullptr) {
        munmap(peer.page, peer.mapped);
    }
    CloseHandle(pipe);
    // What the peer passed is closed on the layer's discard thread, soon.
    AwaitDiscards();
    Require(OpenDescriptors() == descriptorsBefore, "no descriptor outlives its input");
    return 0;
}
