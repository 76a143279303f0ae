// The Linux layer's server end against a peer that may do anything: the
// target plays the client by hand, on a raw socket to the instance's
// listener, with a hello and descriptors from the input, then writes and
// reads the shared memory's two rings and counters, honestly or not, while
// the server end connects, reads, writes and flushes. The peer runs on a
// thread of its own and closes everything at the end of its script, so that
// every call the server makes has to return.
//
// Properties: nothing crashes or trips a sanitizer; a hello that is not whole
// (the magic, then exactly a sealed memfd of at least the mapping's size and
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

constexpr std::size_t kPage = SharedState::kPageSize;
constexpr std::size_t kRing = SharedState::kRingSize;
constexpr std::size_t kMapping = SharedState::kMappingSize;
constexpr std::size_t kIncidental = 1024; // what a call may allocate whatever its size
constexpr std::size_t kHandshakeBytes = 16384;
// No count of a script's server end gets near this: at most 15 calls, each
// moving a few times 64 KiB through a ring at most.
constexpr std::uint64_t kBeyondAnyCount = std::uint64_t{1} << 32;
// What the peer moves through each ring at most, so that a forged count does
// not have it copy for ever; more than any server script reads or writes.
constexpr std::uint64_t kMostPeerBytes = 8u << 20;
constexpr auto kPeerRoundWait = std::chrono::milliseconds(1);
// How long the peer waits for the server side's next call, and how often it
// may wait that long in vain.
constexpr auto kAwaitCallBound = std::chrono::milliseconds(10);
constexpr unsigned kAwaitCallTimeouts = 20;
constexpr auto kReturnBound = std::chrono::seconds(5); // only a hang reaches it

constexpr SharedState::Direction kDirections[] = {SharedState::kToServer, SharedState::kToClient};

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

std::size_t Amount(std::uint8_t amount) {
    return amount < 128 ? amount : (amount - 127u) * 1024u;
}

// --- The counters -------------------------------------------------------------

// A stream's counters, in the order page writes name them.
enum class Counter {
    Head,
    WriterWaiting,
    WakeAtMessages,
    WakeAtBytes,
    WakeAtTail,
    Quota,
    Tail,
    ConsumedMessages,
    ConsumedBytes,
    ReaderWaiting,
    Count
};
constexpr unsigned kPerStream = static_cast<unsigned>(Counter::Count);
constexpr unsigned kFields = 1 + 2 * kPerStream; // the flags first

constexpr unsigned FieldOf(SharedState::Direction direction, Counter counter) {
    return 1 + static_cast<unsigned>(direction) * kPerStream + static_cast<unsigned>(counter);
}

struct FieldRef {
    std::atomic<std::uint32_t>* word = nullptr;
    std::atomic<std::uint64_t>* wide = nullptr;
};

FieldRef FieldAt(SharedState& page, unsigned field) {
    if (field == 0) {
        return {&page.flags, nullptr};
    }
    SharedState::Stream& stream = page.streams[(field - 1) / kPerStream];
    switch (static_cast<Counter>((field - 1) % kPerStream)) {
    case Counter::Head:
        return {nullptr, &stream.head};
    case Counter::WriterWaiting:
        return {&stream.writerWaiting, nullptr};
    case Counter::WakeAtMessages:
        return {nullptr, &stream.wakeAtMessages};
    case Counter::WakeAtBytes:
        return {nullptr, &stream.wakeAtBytes};
    case Counter::WakeAtTail:
        return {nullptr, &stream.wakeAtTail};
    case Counter::Quota:
        return {&stream.quota, nullptr};
    case Counter::Tail:
        return {nullptr, &stream.tail};
    case Counter::ConsumedMessages:
        return {nullptr, &stream.consumedMessages};
    case Counter::ConsumedBytes:
        return {nullptr, &stream.consumedBytes};
    default:
        return {&stream.readerWaiting, nullptr};
    }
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
    const FieldRef field = FieldAt(page, write.field);
    const std::uint64_t present = field.wide != nullptr ? field.wide->load() : field.word->load();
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
    if (field.wide != nullptr) {
        field.wide->store(value);
    } else {
        field.word->store(static_cast<std::uint32_t>(value));
    }
}

// Follows a stream of frames (a 4-byte little-endian length, then the body)
// byte by byte, counting what a reader of them consumes.
class FrameFollower {
public:
    // Follows `size` more bytes; the bodies' bytes among them go to `bodies`
    // if given.
    void Follow(const unsigned char* bytes, std::size_t size, std::vector<unsigned char>* bodies) {
        for (std::size_t i = 0; i < size; ++i) {
            if (m_left == 0) {
                m_length = m_length >> 8 | std::uint32_t{bytes[i]} << 24;
                if (++m_lengthHave == 4) {
                    m_lengthHave = 0;
                    m_left = m_length;
                    m_messages += m_left == 0 ? 1u : 0u;
                }
                continue;
            }
            if (bodies != nullptr) {
                bodies->push_back(bytes[i]);
            }
            ++m_bodyBytes;
            m_messages += --m_left == 0 ? 1u : 0u;
        }
    }
    std::uint64_t BodyBytes() const { return m_bodyBytes; }
    std::uint64_t Messages() const { return m_messages; }

private:
    std::uint32_t m_length = 0;
    unsigned m_lengthHave = 0;
    std::uint64_t m_left = 0;
    std::uint64_t m_bodyBytes = 0;
    std::uint64_t m_messages = 0;
};

// --- The descriptors a hello brings -------------------------------------------

enum class Kind { Memfd, StreamEnd, DatagramEnd, RegularFile };

struct Brought {
    Kind kind = Kind::Memfd;
    UniqueFd sent; // the descriptor the hello carries
    UniqueFd kept; // the peer's own: the other end, or the memfd itself
    bool goodPage = false;
    std::uint32_t written = 0; // the fields the page writes set, one bit each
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

// How much of a memfd of `size` bytes the peer maps: all the server maps
// when it is there, else the counters' page when that is.
std::size_t ViewOf(off_t size) {
    if (size >= static_cast<off_t>(kMapping)) {
        return kMapping;
    }
    return size >= static_cast<off_t>(kPage) ? kPage : 0;
}

// A memfd sized, filled and sealed as the input says; `mapping` is the
// peer's view of it (`mapped` bytes) when it can have one.
Brought MakePage(FuzzInput& input, SharedState*& mapping, std::size_t& mapped) {
    static const off_t kSizes[] = {
        kMapping,         0,           kPage, kPage + kRing, kMapping - 1, kMapping + 1,
        kMapping + kPage, 2 * kMapping};
    const off_t size = kSizes[input.Byte() % 8];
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
        const PageWrite write = ReadPageWrite(input);
        Apply(*state, write);
        page.written |= 1u << write.field;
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
    const std::size_t view = ViewOf(size);
    if (view != 0 && (seals & F_SEAL_WRITE) == 0) {
        void* at = mmap(nullptr, view, PROT_READ | PROT_WRITE, MAP_SHARED, page.kept.Get(), 0);
        mapping = at == MAP_FAILED ? nullptr : static_cast<SharedState*>(at);
        mapped = mapping != nullptr ? view : 0;
    }
    if (seals != 0) {
        fcntl(page.kept.Get(), F_ADD_SEALS, seals);
    }
    const int actual = fcntl(page.kept.Get(), F_GET_SEALS);
    const unsigned held = actual < 0 ? 0u : static_cast<unsigned>(actual);
    page.goodPage = (held & F_SEAL_SHRINK) != 0 &&
                    (held & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) == 0 &&
                    size >= static_cast<off_t>(kMapping) && magicChoice == 0;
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

enum PeerOp {
    kPageWrite,
    kPut,
    kTake,
    kAcknowledge,
    kSendBytes,
    kRingControl,
    kResizeOrPunch,
    kGarbage,
    kDrain,
    kShutData,
    kCloseControl,
    kAwaitCall,
    kPeerOps
};

struct PeerAction {
    std::uint8_t op = 0;
    PageWrite write;
    std::vector<unsigned char> bytes;
    std::uint8_t amount = 0;
    std::uint8_t choice = 0; // a count's form, a resize or punch, a ring
    std::uint16_t where = 0;

    PeerOp Op() const { return static_cast<PeerOp>(op % kPeerOps); }
};

std::vector<PeerAction> ReadPeerScript(FuzzInput& input) {
    std::vector<PeerAction> script;
    while (!input.Empty()) {
        PeerAction action;
        action.op = input.Byte();
        switch (action.Op()) {
        case kPageWrite:
            action.write = ReadPageWrite(input);
            break;
        case kPut:
        case kTake:
            action.amount = input.Byte();
            action.choice = input.Byte();
            break;
        case kSendBytes:
            action.bytes = Bytes(input, input.Byte());
            break;
        case kResizeOrPunch:
            action.choice = input.Byte();
            break;
        case kGarbage:
            action.choice = input.Byte();
            action.where = Word16(input);
            action.bytes = Bytes(input, input.Byte());
            break;
        default:
            break;
        }
        script.push_back(std::move(action));
    }
    return script;
}

bool PunchesCounters(const PeerAction& action) {
    return action.Op() == kResizeOrPunch && action.choice % 2 == 1 &&
           (action.choice / 2 % 4 == 0 || action.choice / 2 % 4 == 3);
}

// A count a peer publishes, as its form says: `honest`, or forged from
// `last` (its last honest one) or `other` (what the other end counts).
std::uint64_t Publishing(std::uint8_t form, std::uint64_t honest, std::uint64_t last,
                         std::uint64_t other, std::uint64_t beyond) {
    const std::uint64_t by = form >> 3;
    switch (form % 4) {
    case 0:
        return honest;
    case 1:
        return last - 1 - by;
    case 2:
        return other + beyond + 1 + by * 8192;
    default:
        return ~std::uint64_t{0} - by;
    }
}

// The counters the server end checks, what it has published, and what the
// server side knows it saw.
struct Counts {
    bool mapped = false;
    std::uint64_t head = 0;  // the to-server ring's, the peer's
    std::uint64_t tail = 0;  // the to-client ring's, the peer's
    std::uint64_t taken = 0; // the to-server ring's tail: the server's count
    std::uint64_t put = 0;   // the to-client ring's head: the server's count
    bool takenExact = false; // never written by the peer, so the server's own
    bool putExact = false;
    std::uint32_t headWrites = 0; // the peer's writes to the head and tail
    std::uint32_t tailWrites = 0;
    std::uint64_t seenHead = 0; // at most what the server end accepted last
    std::uint64_t seenTail = 0;
    bool headForged = false; // judged impossible when the peer wrote it
    bool tailForged = false;
};

// Whether the server end can never accept the head: behind what it took or
// saw, or more than the ring ahead of what it may have taken, which is the
// tail it published (if the peer left that alone; else less than
// kBeyondAnyCount) and, during a call, up to `slack` more.
bool HeadImpossible(const Counts& counts, std::uint64_t slack) {
    const std::uint64_t leastSeen = std::max(counts.seenHead, counts.takenExact ? counts.taken : 0);
    const std::uint64_t mostTaken = (counts.takenExact ? counts.taken : kBeyondAnyCount) + slack;
    return counts.head < leastSeen || (counts.head > mostTaken && counts.head - mostTaken > kRing);
}

// Whether it can never accept the tail: behind what it saw, or ahead of what
// it may have put, likewise.
bool TailImpossible(const Counts& counts, std::uint64_t slack) {
    const std::uint64_t mostPut = (counts.putExact ? counts.put : kBeyondAnyCount) + slack;
    return counts.tail < counts.seenTail || counts.tail > mostPut;
}

// What the peer holds, what it did to the shared memory, and when the
// server side is done with its calls. The peer acts under `mutex`, and the
// server side looks at the counters under it.
struct Peer {
    static constexpr unsigned kHeadField = FieldOf(SharedState::kToServer, Counter::Head);
    static constexpr unsigned kTakenField = FieldOf(SharedState::kToServer, Counter::Tail);
    static constexpr unsigned kPutField = FieldOf(SharedState::kToClient, Counter::Head);
    static constexpr unsigned kTailField = FieldOf(SharedState::kToClient, Counter::Tail);

    UniqueFd data;
    UniqueFd control; // the other end of the stream socketpair it sent
    UniqueFd memfd;
    SharedState* page = nullptr;
    std::size_t mapped = 0;
    std::vector<UniqueFd> others; // the other ends of what else it sent
    std::vector<unsigned char> stream;

    std::mutex mutex;
    std::condition_variable changed;
    unsigned serverCalls = 0; // calls the server side has finished
    bool serverDone = false;
    unsigned awaitTimeoutsLeft = kAwaitCallTimeouts;
    // A call under way that must fail on a count, which it must do without
    // the peer: while the count is left alone the peer does not go.
    bool mustFailOpen = false;
    unsigned mustFailField = 0;
    std::uint32_t mustFailWrites = 0;

    std::uint32_t writes[kFields] = {}; // the peer's writes to each field, by any means
    std::uint64_t seenHead = 0;         // what the server side knows the end saw
    std::uint64_t seenTail = 0;
    // A head or tail judged impossible when written, whatever a call under
    // way did meanwhile: it stays so until the peer writes it again.
    bool headForged = false;
    bool tailForged = false;
    std::uint32_t judgedHeadWrites = 0;
    std::uint32_t judgedTailWrites = 0;
    // Whether each ring has carried only what its writer put and published
    // honestly; then its put and taken bytes are kept to compare.
    bool honest[2] = {true, true};

    // The writer of the to-server ring.
    std::uint64_t put = 0;
    std::uint64_t published = 0;
    std::size_t streamAt = 0;
    std::vector<unsigned char> putBytes;
    // The reader of the to-client ring.
    std::uint64_t taken = 0;
    std::uint64_t publishedTail = 0;
    std::vector<unsigned char> takenBytes;
    FrameFollower frames;

    bool Whole() const { return page != nullptr && mapped == kMapping; }
    unsigned char* Ring(SharedState::Direction direction) {
        return qrlinux::RingOf(page, direction);
    }

    // Counts a write to a field; one to a head or tail the ring's writer
    // and reader did not agree on spoils the ring's content.
    void Wrote(unsigned field, bool agreed) {
        ++writes[field];
        for (const SharedState::Direction direction : kDirections) {
            if (!agreed && (field == FieldOf(direction, Counter::Head) ||
                            field == FieldOf(direction, Counter::Tail))) {
                Spoil(direction);
            }
        }
    }

    void Spoil(SharedState::Direction direction) {
        honest[direction] = false;
        std::vector<unsigned char>& kept =
            direction == SharedState::kToServer ? putBytes : takenBytes;
        kept.clear();
        kept.shrink_to_fit();
    }

    void SendBytes(const std::vector<unsigned char>& bytes, bool withDescriptor) {
        const UniqueFd extra(withDescriptor ? eventfd(0, EFD_CLOEXEC) : -1);
        const int descriptor = extra.Get();
        qrlinux::SendWithDescriptors(data.Get(), bytes.data(), bytes.size(), &descriptor,
                                     extra.Valid() ? 1 : 0, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void Doorbell(int fd) {
        const char wake = 1;
        send(fd, &wake, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // The stream's next bytes into the to-server ring, as far as the tail
    // the server published leaves room, then a head.
    void Put(const PeerAction& action) {
        SharedState::Stream& counts = page->streams[SharedState::kToServer];
        const std::uint64_t tail = counts.tail.load();
        std::size_t room = tail <= put && put - tail <= kRing ? kRing - (put - tail) : 0;
        room = put < kMostPeerBytes ? room : 0;
        const std::size_t amount = stream.empty() ? 0 : std::min(Amount(action.amount), room);
        unsigned char* ring = Ring(SharedState::kToServer);
        for (std::size_t i = 0; i < amount; ++i) {
            const unsigned char byte = stream[streamAt++ % stream.size()];
            ring[put++ % kRing] = byte;
            if (honest[SharedState::kToServer]) {
                putBytes.push_back(byte);
            }
        }
        const std::uint64_t head = Publishing(action.choice, put, published, tail, kRing);
        counts.head.store(head);
        Wrote(kHeadField, action.choice % 4 == 0);
        published = action.choice % 4 == 0 ? put : published;
        if ((action.choice & 4) == 0 && counts.readerWaiting.exchange(0) != 0) {
            Doorbell(data.Get());
        }
    }

    // Bytes off the to-client ring, as far as the head the server published
    // says, then a tail.
    void Take(const PeerAction& action) {
        SharedState::Stream& counts = page->streams[SharedState::kToClient];
        const std::uint64_t head = counts.head.load();
        std::size_t available = head >= taken && head - taken <= kRing ? head - taken : 0;
        available = taken < kMostPeerBytes ? available : 0;
        const std::size_t amount = std::min(Amount(action.amount), available);
        std::vector<unsigned char> got(amount);
        const unsigned char* ring = Ring(SharedState::kToClient);
        for (unsigned char& byte : got) {
            byte = ring[taken++ % kRing];
        }
        frames.Follow(got.data(), got.size(), nullptr);
        if (honest[SharedState::kToClient]) {
            takenBytes.insert(takenBytes.end(), got.begin(), got.end());
        }
        counts.tail.store(Publishing(action.choice, taken, publishedTail, head, 0));
        Wrote(kTailField, action.choice % 4 == 0);
        publishedTail = action.choice % 4 == 0 ? taken : publishedTail;
        if ((action.choice & 4) == 0) {
            WakeWriter();
        }
    }

    void WakeWriter() {
        if (page->streams[SharedState::kToClient].writerWaiting.exchange(0) != 0) {
            Doorbell(control.Get());
        }
    }

    void ResizeOrPunch(std::uint8_t choice) {
        if (choice % 2 == 0) {
            static const off_t kSizes[] = {
                0, kPage, kMapping - 1, kMapping, kMapping + kPage, 2 * kMapping};
            // Shrinking fails on a memfd the server took; the peer's own
            // view of one it did not take goes with its end.
            const off_t size = kSizes[choice / 2 % 6];
            if (ftruncate(memfd.Get(), size) == 0 && size < static_cast<off_t>(kMapping)) {
                for (unsigned field = 0; field < kFields; ++field) {
                    Wrote(field, false);
                }
                if (page != nullptr && size < static_cast<off_t>(mapped)) {
                    munmap(page, mapped);
                    page = nullptr;
                    mapped = 0;
                }
            }
            return;
        }
        const unsigned region = choice / 2 % 4;
        const std::size_t from = region == 0 || region == 3 ? 0 : kPage + (region - 1) * kRing;
        const std::size_t length = region == 0 ? kPage : region == 3 ? kMapping : kRing;
        fallocate(memfd.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(length));
        if (region == 0 || region == 3) {
            for (unsigned field = 0; field < kFields; ++field) {
                Wrote(field, false);
            }
        }
        if (region != 0) {
            for (const SharedState::Direction direction : kDirections) {
                if (region == 3 || region - 1 == direction) {
                    Spoil(direction);
                }
            }
        }
    }

    void Act(const PeerAction& action) {
        const bool counters = page != nullptr;
        const bool rings = Whole();
        switch (action.Op()) {
        case kPageWrite:
            if (counters) {
                Apply(*page, action.write);
                Wrote(action.write.field, false);
            }
            break;
        case kPut:
            if (rings) {
                Put(action);
            }
            break;
        case kTake:
            if (rings) {
                Take(action);
            }
            break;
        case kAcknowledge:
            if (counters) {
                SharedState::Stream& counts = page->streams[SharedState::kToClient];
                counts.consumedBytes.store(frames.BodyBytes());
                counts.consumedMessages.store(frames.Messages());
                WakeWriter();
            }
            break;
        case kSendBytes:
            SendBytes(action.bytes, action.op >= 128);
            break;
        case kRingControl:
            Doorbell(control.Get());
            break;
        case kResizeOrPunch:
            ResizeOrPunch(action.choice);
            break;
        case kGarbage:
            if (rings) {
                const auto direction = kDirections[action.choice % 2];
                unsigned char* ring = Ring(direction);
                for (std::size_t i = 0; i < action.bytes.size(); ++i) {
                    ring[(action.where * 2u + i) % kRing] = action.bytes[i];
                }
                Spoil(direction);
            }
            break;
        case kDrain: {
            unsigned char sink[4096];
            recv(data.Get(), sink, sizeof sink, MSG_DONTWAIT);
            break;
        }
        case kShutData:
            shutdown(data.Get(), SHUT_WR);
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
        std::unique_lock<std::mutex> lock(mutex);
        for (unsigned round = 0; round < rounds; ++round) {
            // The server side may look, and start a call, between any two.
            for (const PeerAction& action : script) {
                if (action.Op() == kAwaitCall) {
                    AwaitCall(lock);
                } else {
                    Act(action);
                    Judge();
                }
                lock.unlock();
                lock.lock();
            }
            // The next round once the server side has moved on, or soon.
            const unsigned seen = serverCalls;
            changed.wait_for(lock, kPeerRoundWait,
                             [&] { return serverDone || serverCalls != seen; });
            if (serverDone) {
                break;
            }
        }
        if (mustFailOpen && writes[mustFailField] == mustFailWrites) {
            Require(changed.wait_for(lock, kReturnBound, [&] { return !mustFailOpen; }),
                    "a call on a forged ring count fails without waiting for its peer");
        }
        data.Reset();
        control.Reset();
        memfd.Reset();
        others.clear();
        Require(changed.wait_for(lock, kReturnBound, [&] { return serverDone; }),
                "every call returns once the peer has gone");
    }

    void AwaitCall(std::unique_lock<std::mutex>& lock) {
        const unsigned seen = serverCalls;
        if (awaitTimeoutsLeft != 0 && !changed.wait_for(lock, kAwaitCallBound, [&] {
                return serverDone || serverCalls != seen;
            })) {
            --awaitTimeoutsLeft;
        }
    }

    // Judges a head or tail the last action wrote. A call under way may have
    // taken, or put, up to a ring more than the count the server published.
    void Judge() {
        const Counts now = CountsNow();
        if (writes[kHeadField] != judgedHeadWrites) {
            judgedHeadWrites = writes[kHeadField];
            headForged = now.mapped && HeadImpossible(now, kRing);
        }
        if (writes[kTailField] != judgedTailWrites) {
            judgedTailWrites = writes[kTailField];
            tailForged = now.mapped && TailImpossible(now, kRing);
        }
    }

    Counts Look() {
        const std::lock_guard<std::mutex> lock(mutex);
        return CountsNow();
    }

    // What a call that took bytes, or one that wrote, saw while the count
    // stayed as it was when the call started.
    void Saw(bool head, std::uint64_t count) {
        const std::lock_guard<std::mutex> lock(mutex);
        std::uint64_t& seen = head ? seenHead : seenTail;
        seen = std::max(seen, count);
    }

    Counts CountsNow() const {
        Counts counts;
        counts.mapped = Whole();
        if (counts.mapped) {
            counts.head = page->streams[SharedState::kToServer].head.load();
            counts.taken = page->streams[SharedState::kToServer].tail.load();
            counts.put = page->streams[SharedState::kToClient].head.load();
            counts.tail = page->streams[SharedState::kToClient].tail.load();
        }
        counts.takenExact = writes[kTakenField] == 0;
        counts.putExact = writes[kPutField] == 0;
        counts.headWrites = writes[kHeadField];
        counts.tailWrites = writes[kTailField];
        counts.seenHead = seenHead;
        counts.seenTail = seenTail;
        counts.headForged = headForged && writes[kHeadField] == judgedHeadWrites;
        counts.tailForged = tailForged && writes[kTailField] == judgedTailWrites;
        return counts;
    }

    void MustFail(bool open, unsigned field, std::uint32_t fieldWrites) {
        const std::lock_guard<std::mutex> lock(mutex);
        mustFailOpen = open;
        mustFailField = field;
        mustFailWrites = fieldWrites;
        changed.notify_all();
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

// What the server side knows of its end's counts and data, from its calls
// and the counters it saw while they ran.
struct ServerView {
    bool disconnected = false; // the end has let its client go: a connect would wait for the next
    bool givenUp = false;      // the end gave the connection up on a forged count
    std::vector<unsigned char> read;    // what the reads returned, in order
    std::vector<unsigned char> written; // the frames of the writes, up to one that failed
    bool writeFailed = false;
    bool messageMode = false;   // how the end reads
    bool readTookBytes = false; // the last read returned bytes in byte mode
};

void AppendFrame(std::vector<unsigned char>& frames, std::uint16_t size, unsigned char fill) {
    const unsigned char length[4] = {static_cast<unsigned char>(size),
                                     static_cast<unsigned char>(size >> 8), 0, 0};
    frames.insert(frames.end(), length, length + 4);
    frames.insert(frames.end(), size, fill);
}

// One call of the script on a connected server end.
void Call(HANDLE pipe, const ServerCall& call, Peer& peer, ServerView& view) {
    static std::vector<unsigned char> buffer(1 << 16);
    std::fill_n(buffer.begin(), call.size, static_cast<unsigned char>(call.op));
    const unsigned op = call.op % 6;
    const bool reads = op == 1;
    const bool writes = op == 2;
    const bool connected = !view.disconnected;
    const Counts before = peer.Look();
    const bool forged =
        connected && before.mapped &&
        ((reads && call.size > 0 && (before.headForged || HeadImpossible(before, 0))) ||
         (writes && (before.tailForged || TailImpossible(before, 0))));
    if (forged) {
        peer.MustFail(true, reads ? Peer::kHeadField : Peer::kTailField,
                      reads ? before.headWrites : before.tailWrites);
    }
    BOOL done = FALSE;
    DWORD error = ERROR_SUCCESS;
    DWORD count = 0xFFFFFFFFu;
    {
        const AllocationWatch watch;
        switch (op) {
        case 0:
            if (connected) {
                const BOOL connect = ConnectNamedPipe(pipe, nullptr);
                Require(connect || GetLastError() == ERROR_PIPE_CONNECTED ||
                            GetLastError() == ERROR_NO_DATA,
                        "a connected end stays connected");
            }
            break;
        case 1:
            done = ReadFile(pipe, buffer.data(), call.size, &count, nullptr);
            break;
        case 2:
            done = WriteFile(pipe, buffer.data(), call.size, &count, nullptr);
            break;
        case 3:
            done = FlushFileBuffers(pipe);
            break;
        case 4: {
            DWORD mode = (call.op & 8) != 0 ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE;
            view.messageMode = SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)
                                   ? mode == PIPE_READMODE_MESSAGE
                                   : view.messageMode;
            break;
        }
        default:
            view.disconnected = view.disconnected || DisconnectNamedPipe(pipe);
            break;
        }
        error = done ? ERROR_SUCCESS : GetLastError();
        Require(watch.Bytes() <= kIncidental,
                "a call allocates nothing for its size or for what the peer sent");
    }
    if (forged) {
        peer.MustFail(false, 0, 0);
    }
    const Counts after = peer.Look();
    const bool headHeld = before.mapped && after.mapped && before.headWrites == after.headWrites;
    const bool tailHeld = before.mapped && after.mapped && before.tailWrites == after.tailWrites;
    if (reads) {
        Require(count <= call.size, "a read reports no more than it asked for");
        Require(done || error != ERROR_MORE_DATA || count == call.size,
                "a read that leaves part of a message fills the buffer");
        Require(done || error == ERROR_MORE_DATA || count == 0,
                "a read that fails returns nothing");
        if (done || error == ERROR_MORE_DATA) {
            view.read.insert(view.read.end(), buffer.begin(), buffer.begin() + count);
            if (headHeld && count > 0) {
                peer.Saw(true, before.head);
            }
        }
    }
    if (writes) {
        if (done && !view.writeFailed) {
            AppendFrame(view.written, call.size, call.op);
        }
        view.writeFailed = view.writeFailed || !done;
        if (done && tailHeld) {
            peer.Saw(false, before.tail);
        }
    }
    // A byte-mode read that took bytes may stop at an empty message whose
    // length it has taken: the next read returns that without a look at
    // the ring.
    const bool emptyMessageTaken = reads && done && count == 0 && view.readTookBytes;
    if (connected && (reads || writes || op == 3) &&
        (view.givenUp || (forged && (reads ? headHeld : tailHeld) && !emptyMessageTaken))) {
        Require(!done && (error == ERROR_BROKEN_PIPE ||
                          (writes && !view.givenUp && error == ERROR_NO_DATA)),
                "a call on a forged ring count, and any after it gave up, fails with 109 (a "
                "write also 232)");
        view.givenUp = error == ERROR_BROKEN_PIPE;
    }
    view.readTookBytes = reads ? done && count > 0 && !view.messageMode : view.readTookBytes;
}

// While the peer published only what it put, the reads returned the bodies
// of its frames, in order; while it took and acknowledged honestly, it took
// the frames the writes wrote.
void RequireHonestRingsCarried(const Peer& peer, const ServerView& view) {
    if (peer.honest[SharedState::kToServer]) {
        std::vector<unsigned char> bodies;
        FrameFollower().Follow(peer.putBytes.data(), peer.putBytes.size(), &bodies);
        Require(view.read.size() <= bodies.size() &&
                    std::equal(view.read.begin(), view.read.end(), bodies.begin()),
                "the reads return the bodies the peer put, in order");
    }
    if (peer.honest[SharedState::kToClient]) {
        const std::size_t compared = std::min(peer.takenBytes.size(), view.written.size());
        Require((view.writeFailed || peer.takenBytes.size() <= view.written.size()) &&
                    std::equal(peer.takenBytes.begin(),
                               peer.takenBytes.begin() + static_cast<std::ptrdiff_t>(compared),
                               view.written.begin()),
                "the peer takes the frames the writes wrote, in order");
    }
}

// Once its client is done with, the instance is disconnected and serves
// the next: a real one, which waits until the instance listens again.
void RequireServesNext(HANDLE pipe, const std::wstring& path, bool disconnected) {
    Require(disconnected || DisconnectNamedPipe(pipe), "a connected end can be disconnected");
    std::thread client([&] {
        Require(WaitNamedPipeW(path.c_str(), 5000) != FALSE,
                "a disconnected instance listens again when told to connect");
        const HANDLE end = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
        Require(end != INVALID_HANDLE_VALUE, "a disconnected instance takes the next client");
        CloseHandle(end);
    });
    const BOOL connected = ConnectNamedPipe(pipe, nullptr);
    Require(connected || GetLastError() == ERROR_PIPE_CONNECTED || GetLastError() == ERROR_NO_DATA,
            "a disconnected instance serves the next client");
    client.join();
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
    Require(accepted || !whole || punches, "a whole hello connects");
    ServerView view;
    view.messageMode = messages;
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
    Require(OpenDescriptors() == descriptorsBefore, "no descriptor outlives its input");
    return 0;
}
