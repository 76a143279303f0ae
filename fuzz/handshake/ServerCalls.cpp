/*
 * Makes the server side's pipe calls and checks each result against what the peer did to the
 * shared counters. Call looks at the counts before and after a call, and only holds the call to a
 * count that the peer left alone in between. It collects the bytes read and the frames written in
 * the view, which RequireHonestRingsCarried later compares with the bytes the peer kept. The last
 * two functions check that the instance can still take a new client, after a disconnect or after a
 * bad hello.
 */
#include "ServerCalls.h"

#include "AllocationWatch.h"
#include "FuzzCheck.h"

#include <algorithm>
#include <cstddef>
#include <thread>

namespace handshakefuzz {

using fuzzcheck::Require;

namespace {

constexpr std::size_t kIncidental = 1024; // what a call may allocate whatever its size

// A frame is a four-byte length, low byte first, then the body: size 300 gives 44, 1, 0, 0 and 300
// fill bytes.
void AppendFrame(std::vector<unsigned char>& frames, std::uint16_t size, unsigned char fill) {
    const unsigned char length[4] = {static_cast<unsigned char>(size),
                                     static_cast<unsigned char>(size >> 8), 0, 0};
    frames.insert(frames.end(), length, length + 4);
    frames.insert(frames.end(), size, fill);
}

} // namespace

void Call(HANDLE pipe, const ServerCall& call, Peer& peer, ServerView& view) {
    // Static and made before the watch starts, so it never counts as the call's own allocation.
    // `call.size` must not exceed its 65536 bytes.
    static std::vector<unsigned char> buffer(1 << 16);
    std::fill_n(buffer.begin(), call.size, static_cast<unsigned char>(call.op));
    const unsigned op = call.op % 6;
    const bool reads = op == 1;
    const bool writes = op == 2;
    const bool connected = !view.disconnected;
    const Counts before = peer.Look();
    // Either the peer's own verdict or a fresh look without slack will do, since no call is under
    // way to move the server's counts. A read of no bytes is not held to the head.
    const bool forged =
        connected && before.mapped &&
        ((reads && call.size > 0 && (before.headForged || HeadImpossible(before, 0))) ||
         (writes && (before.tailForged || TailImpossible(before, 0))));
    if (forged) {
        // Announced before the call starts, with the write count from the first look: if the peer
        // has written the field since, the numbers differ and it does not wait.
        peer.MustFail(true, reads ? Peer::kHeadField : Peer::kTailField,
                      reads ? before.headWrites : before.tailWrites);
    }
    BOOL done = FALSE;
    DWORD error = ERROR_SUCCESS;
    // A value above any size, so a read that leaves the count unset fails the first check on it.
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
            // Op 4 asks for byte mode and op 10 for message mode. The view changes only if the
            // call succeeds.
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
    // Equal write counts mean the peer stored nothing between the two looks, so the server end can
    // have met only that one value.
    const bool headHeld = before.mapped && after.mapped && before.headWrites == after.headWrites;
    const bool tailHeld = before.mapped && after.mapped && before.tailWrites == after.tailWrites;
    if (reads) {
        Require(count <= call.size, "a read reports no more than it asked for");
        Require(done || error != ERROR_MORE_DATA || count == call.size,
                "a read that leaves part of a message fills the buffer");
        Require(done || error == ERROR_MORE_DATA || count == 0,
                "a read that fails returns nothing");
        // ERROR_MORE_DATA is a failure that still hands over `count` bytes, the first part of a
        // message.
        if (done || error == ERROR_MORE_DATA) {
            view.read.insert(view.read.end(), buffer.begin(), buffer.begin() + count);
            if (headHeld && count > 0) {
                peer.Saw(true, before.head);
            }
        }
    }
    if (writes) {
        // A failed write may have left part of a frame in the ring, so nothing is recorded from
        // then on.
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
    // A flush is checked only once the server end has given up, as `forged` is set just for reads
    // and writes.
    if (connected && (reads || writes || op == 3) &&
        (view.givenUp ||
         (forged && (reads ? headHeld && view.peerWrites : tailHeld && view.peerReads) &&
          !emptyMessageTaken))) {
        Require(!done && (error == ERROR_BROKEN_PIPE ||
                          (writes && !view.givenUp && error == ERROR_NO_DATA)),
                "a call on a forged ring count, and any after it gave up, fails with 109 (a "
                "write also 232)");
        // Only 109 counts as giving up. A write that fails with 232 leaves later calls free to
        // fare otherwise.
        view.givenUp = error == ERROR_BROKEN_PIPE;
    }
    // Updated after its use above, so that check sees the previous read. Calls other than reads
    // leave it as it was.
    view.readTookBytes = reads ? done && count > 0 && !view.messageMode : view.readTookBytes;
}

// Takes no lock, so the peer's thread must have ended. The server side may have read less than was
// put, so its bytes need only be a prefix of the bodies.
void RequireHonestRingsCarried(const Peer& peer, const ServerView& view) {
    if (peer.honest[SharedState::kToServer]) {
        std::vector<unsigned char> bodies;
        FrameFollower().Follow(peer.putBytes.data(), peer.putBytes.size(), &bodies);
        Require(view.read.size() <= bodies.size() &&
                    std::equal(view.read.begin(), view.read.end(), bodies.begin()),
                "the reads return the bodies the peer put, in order");
    }
    if (peer.honest[SharedState::kToClient]) {
        // After a failed write the peer may hold more than was recorded: with 30 bytes recorded
        // and 40 taken, only the first 30 are compared.
        const std::size_t compared = std::min(peer.takenBytes.size(), view.written.size());
        Require((view.writeFailed || peer.takenBytes.size() <= view.written.size()) &&
                    std::equal(peer.takenBytes.begin(),
                               peer.takenBytes.begin() + static_cast<std::ptrdiff_t>(compared),
                               view.written.begin()),
                "the peer takes the frames the writes wrote, in order");
    }
}

void RequireServesNext(HANDLE pipe, const std::wstring& path, bool disconnected) {
    Require(disconnected || DisconnectNamedPipe(pipe), "a connected end can be disconnected");
    // The client needs its own thread because it waits for an instance to listen, which happens
    // only in the ConnectNamedPipe call below. It may also be gone before that call looks, hence
    // ERROR_NO_DATA is accepted.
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

// Needs no thread, as the instance should be listening already. The client stays open across
// ConnectNamedPipe, so ERROR_NO_DATA is not accepted here.
void RequireStillServes(HANDLE pipe, const std::wstring& path) {
    const HANDLE client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    Require(client != INVALID_HANDLE_VALUE, "an instance that dropped a bad hello listens again");
    const BOOL connected = ConnectNamedPipe(pipe, nullptr);
    Require(connected || GetLastError() == ERROR_PIPE_CONNECTED,
            "an instance that dropped a bad hello serves the next client");
    CloseHandle(client);
}

} // namespace handshakefuzz
