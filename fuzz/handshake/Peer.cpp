#include "Peer.h"

#include "FuzzCheck.h"

#include "Handshake.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace handshakefuzz {

using fuzzcheck::Require;

namespace {

// What the peer moves through each ring at most, so that a forged count does
// not have it copy for ever; more than any server script reads or writes.
constexpr std::uint64_t kMostPeerBytes = 8u << 20;
constexpr auto kPeerRoundWait = std::chrono::milliseconds(1);
// How long the peer waits for the server side's next call.
constexpr auto kAwaitCallBound = std::chrono::milliseconds(10);
constexpr auto kReturnBound = std::chrono::seconds(5); // only a hang reaches it

constexpr SharedState::Direction kDirections[] = {SharedState::kToServer, SharedState::kToClient};

// A count a peer publishes, as its form says: `honest`, or forged from
// `last` (its last honest one) or `other` (what the other end counts).
std::uint64_t Publishing(std::uint8_t form, std::uint64_t honest, std::uint64_t last,
                         std::uint64_t other, std::uint64_t beyond) {
    // The bits of `form` split three ways: the low two pick the kind, bit 2 is left to Put and
    // Take, which read it as no wake, and the top five give a distance of 0 to 31. Form 10 is kind
    // 2 with distance 1, so it publishes `other` + `beyond` + 8193.
    const std::uint64_t by = form >> 3;
    switch (form % 4) {
    case 0:
        return honest;
    case 1:
        // Unsigned, so with `last` at 0 this wraps to a count near the top of 64 bits instead of
        // one behind.
        return last - 1 - by;
    case 2:
        return other + beyond + 1 + by * 8192;
    default:
        return ~std::uint64_t{0} - by;
    }
}

} // namespace

// `field` indexes `writes`, so it must be below kFields. The count goes up even for an honest
// write, as a call can be held to a count only if nothing was stored in it meanwhile.
void Peer::Wrote(unsigned field, bool agreed) {
    ++writes[field];
    for (const SharedState::Direction direction : kDirections) {
        if (!agreed && (field == FieldOf(direction, Counter::Head) ||
                        field == FieldOf(direction, Counter::Tail))) {
            Spoil(direction);
        }
    }
}

// Nothing here turns `honest` back on, so one dishonest step ends the comparison for that ring for
// good. The kept bytes are then of no use, and clear alone would hold on to their capacity.
void Peer::Spoil(SharedState::Direction direction) {
    honest[direction] = false;
    std::vector<unsigned char>& kept = direction == SharedState::kToServer ? putBytes : takenBytes;
    kept.clear();
    kept.shrink_to_fit();
}

void Peer::SendBytes(const std::vector<unsigned char>& bytes, bool withDescriptor) {
    spoke = spoke || !bytes.empty();
    const UniqueFd extra(withDescriptor ? eventfd(0, EFD_CLOEXEC) : -1);
    const int descriptor = extra.Get();
    qrlinux::SendWithDescriptors(data.Get(), bytes.data(), bytes.size(), &descriptor,
                                 extra.Valid() ? 1 : 0, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Peer::Doorbell(int fd) {
    spoke = spoke || fd >= 0;
    const char wake = 1;
    send(fd, &wake, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Peer::Put(const PeerAction& action) {
    SharedState::Stream& counts = page->streams[SharedState::kToServer];
    const std::uint64_t tail = counts.tail.load();
    // The tail comes from shared memory and may be forged, so it is checked before it is
    // subtracted: with `put` at 100, a tail of 40 leaves kRing - 60 bytes of room, and a tail of
    // 101 leaves none instead of wrapping.
    std::size_t room = tail <= put && put - tail <= kRing ? kRing - (put - tail) : 0;
    // Looked at once per action, so `put` may end up to one ring past the limit.
    room = put < kMostPeerBytes ? room : 0;
    // An empty stream puts nothing, which also keeps the modulo below from dividing by zero. A
    // head is still published.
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
    // Stored only after the bytes are in the ring, so that a reader who sees the head finds them
    // there.
    counts.head.store(head);
    Wrote(kHeadField, action.choice % 4 == 0);
    // `put` has moved past the bytes written even when the head was forged, so a later honest head
    // covers them too. `published` moves only with an honest one.
    published = action.choice % 4 == 0 ? put : published;
    // The flag is looked at after the head is stored; the other way round, a reader that began to
    // wait in between could miss its wake. The exchange clears the flag, so one wait gets one
    // doorbell.
    if ((action.choice & 4) == 0 && counts.readerWaiting.exchange(0) != 0) {
        Doorbell(data.Get());
    }
}

void Peer::Take(const PeerAction& action) {
    SharedState::Stream& counts = page->streams[SharedState::kToClient];
    const std::uint64_t head = counts.head.load();
    // Checked before subtracting, as in Put: a head behind `taken`, or more than a ring ahead,
    // gives nothing to take.
    std::size_t available = head >= taken && head - taken <= kRing ? head - taken : 0;
    available = taken < kMostPeerBytes ? available : 0;
    const std::size_t amount = std::min(Amount(action.amount), available);
    std::vector<unsigned char> got(amount);
    const unsigned char* ring = Ring(SharedState::kToClient);
    for (unsigned char& byte : got) {
        byte = ring[taken++ % kRing];
    }
    // Followed whether the ring is honest or not, because the acknowledge action publishes the
    // totals kept in `frames`.
    frames.Follow(got.data(), got.size(), nullptr);
    if (honest[SharedState::kToClient]) {
        takenBytes.insert(takenBytes.end(), got.begin(), got.end());
    }
    // Stored after the copy, since the tail tells the writer which bytes it may overwrite. With
    // nothing added beyond, kind 2 starts one past the head just loaded.
    counts.tail.store(Publishing(action.choice, taken, publishedTail, head, 0));
    Wrote(kTailField, action.choice % 4 == 0);
    publishedTail = action.choice % 4 == 0 ? taken : publishedTail;
    if ((action.choice & 4) == 0) {
        WakeWriter();
    }
}

void Peer::WakeWriter() {
    if (page->streams[SharedState::kToClient].writerWaiting.exchange(0) != 0) {
        Doorbell(control.Get());
    }
}

// The low bit picks the action and the rest its target: choice 4 resizes to entry 2, kMapping - 1,
// while choice 5 punches region 2, the second ring.
void Peer::ResizeOrPunch(std::uint8_t choice) {
    if (choice % 2 == 0) {
        static const off_t kSizes[] = {0,           kPage, kMapping - 1, kMapping, kMapping + kPage,
                                       2 * kMapping};
        // Shrinking fails on a memfd the server took; the peer's own
        // view of one it did not take goes with its end.
        const off_t size = kSizes[choice / 2 % 6];
        if (ftruncate(memfd.Get(), size) == 0 && size < static_cast<off_t>(kMapping)) {
            // Cut-off pages lose their content, so every field counts as written. That includes
            // the heads and tails, so both rings are spoilt as well.
            for (unsigned field = 0; field < kFields; ++field) {
                Wrote(field, false);
            }
            // Touching a mapped page past the file's end raises SIGBUS, so the view goes at once.
            // With `page` null, Act skips whatever needs the shared memory.
            if (page != nullptr && size < static_cast<off_t>(mapped)) {
                munmap(page, mapped);
                page = nullptr;
                mapped = 0;
            }
        }
        return;
    }
    // Region 0 is the counters' page, 1 and 2 are the rings, and 3 is the whole mapping.
    // PunchesCounters decodes the choice the same way and must stay in step.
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
    // Region 0 has already spoilt both rings through the heads and tails counted above.
    if (region != 0) {
        for (const SharedState::Direction direction : kDirections) {
            if (region == 3 || region - 1 == direction) {
                Spoil(direction);
            }
        }
    }
}

// The counters need only a mapped page, but the rings need the whole mapping, so a short one still
// allows page writes and acknowledgements. Run handles kAwaitCall itself, which leaves
// kCloseControl to the default case.
void Peer::Act(const PeerAction& action) {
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
        // The action is `op` modulo 12 and the high bit adds a descriptor: op 4 sends bytes alone,
        // op 136 sends them with an eventfd.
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
                // No count moves here, only content, so the ring has to be spoilt by hand below.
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

void Peer::Run(const std::vector<PeerAction>& script, unsigned rounds) {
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
        changed.wait_for(lock, kPeerRoundWait, [&] { return serverDone || serverCalls != seen; });
        if (serverDone) {
            break;
        }
    }
    // Were the peer to close now, the call would fail for that reason and prove nothing about the
    // count. If the field was written again since the call began, the call is no longer bound to
    // fail and there is nothing to wait for.
    if (mustFailOpen && writes[mustFailField] == mustFailWrites) {
        Require(changed.wait_for(lock, kReturnBound, [&] { return !mustFailOpen; }),
                "a call on a forged ring count fails without waiting for its peer");
    }
    // The page stays mapped, because Look may still read it after this.
    data.Reset();
    control.Reset();
    memfd.Reset();
    others.clear();
    Require(changed.wait_for(lock, kReturnBound, [&] { return serverDone; }),
            "every call returns once the peer has gone");
}

// Only waits that run out use up the allowance, so a script full of these costs at most 20 times
// 10 ms in vain. After that they return at once.
void Peer::AwaitCall(std::unique_lock<std::mutex>& lock) {
    const unsigned seen = serverCalls;
    if (awaitTimeoutsLeft != 0 && !changed.wait_for(lock, kAwaitCallBound, [&] {
            return serverDone || serverCalls != seen;
        })) {
        --awaitTimeoutsLeft;
    }
}

// Judges again only when the write count has moved, so a verdict stays with the value it was made
// for. The ring of slack makes it lenient: a head at the server's tail + kRing + 1 passes here,
// though Call, with no slack, finds it impossible.
void Peer::Judge() {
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

Counts Peer::Look() {
    const std::lock_guard<std::mutex> lock(mutex);
    return CountsNow();
}

// Keeps the highest count, so the floor that later heads and tails are held to never drops.
void Peer::Saw(bool head, std::uint64_t count) {
    const std::lock_guard<std::mutex> lock(mutex);
    std::uint64_t& seen = head ? seenHead : seenTail;
    seen = std::max(seen, count);
}

// The caller holds the mutex. Without a whole mapping the four ring counts stay 0, so `mapped`
// must be checked before they are used.
Counts Peer::CountsNow() const {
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

// Wakes Run, which may be holding its descriptors open until the call is over.
void Peer::MustFail(bool open, unsigned field, std::uint32_t fieldWrites) {
    const std::lock_guard<std::mutex> lock(mutex);
    mustFailOpen = open;
    mustFailField = field;
    mustFailWrites = fieldWrites;
    changed.notify_all();
}

// `serverDone` stays set once the last call is reported, which is what lets Run finish.
void Peer::CallDone(bool last) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++serverCalls;
    serverDone = serverDone || last;
    changed.notify_all();
}
} // namespace handshakefuzz
