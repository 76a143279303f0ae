// The peer: a client played by hand on the data socket, the control
// socketpair and the shared memory it sent with its hello, on a thread of
// its own. It runs its script round after round, writing and reading both
// rings honestly or not and judging each head and tail it publishes, while
// the server side makes its calls; then it closes everything.
#ifndef QUILLRUN_FUZZ_HANDSHAKE_PEER_H
#define QUILLRUN_FUZZ_HANDSHAKE_PEER_H

#include "FrameFollower.h"
#include "InputParts.h"
#include "PeerScript.h"
#include "RingCounts.h"

#include "Channel.h"
#include "UniqueFd.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace handshakefuzz {

using qrlinux::UniqueFd;

// How often the peer may wait in vain for the server side's next call.
constexpr unsigned kAwaitCallTimeouts = 20;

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

    // Whether it ever sent a byte on its data or control socket besides the
    // hello: a hello with anything queued after it, or a control socket that
    // arrives with anything queued on it, is no client's.
    bool spoke = false;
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

    // The peer's life: its script, round after round while the server side
    // still makes calls, then everything closed; after that every call the
    // server side makes must return.
    void Run(const std::vector<PeerAction>& script, unsigned rounds);

    // The server side's, each under the mutex: the counts now; what a call
    // that took bytes, or one that wrote, saw while the count stayed as it
    // was when the call started; a call under way that must fail on
    // `field` while it has had `fieldWrites` writes (`open`), or no longer;
    // and a call done, the last one or not.
    Counts Look();
    void Saw(bool head, std::uint64_t count);
    void MustFail(bool open, unsigned field, std::uint32_t fieldWrites);
    void CallDone(bool last);

    // Counts a write to a field; one to a head or tail the ring's writer
    // and reader did not agree on spoils the ring's content.
    void Wrote(unsigned field, bool agreed);

    // The peer's actions, under the mutex.
    void Act(const PeerAction& action);
    void Spoil(SharedState::Direction direction);
    void SendBytes(const std::vector<unsigned char>& bytes, bool withDescriptor);
    void Doorbell(int fd);
    // The stream's next bytes into the to-server ring, as far as the tail
    // the server published leaves room, then a head.
    void Put(const PeerAction& action);
    // Bytes off the to-client ring, as far as the head the server published
    // says, then a tail.
    void Take(const PeerAction& action);
    void WakeWriter();
    void ResizeOrPunch(std::uint8_t choice);
    void AwaitCall(std::unique_lock<std::mutex>& lock);
    // Judges a head or tail the last action wrote. A call under way may have
    // taken, or put, up to a ring more than the count the server published.
    void Judge();
    Counts CountsNow() const;
};

} // namespace handshakefuzz

#endif
