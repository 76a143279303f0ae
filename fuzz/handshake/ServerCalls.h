// The server side: its end's calls, each checked as it returns (what it
// may allocate, what a read returns, that a call on a forged ring count
// fails), and the checks once the peer has gone (what the honest rings
// carried, and that the instance serves the next client).
#ifndef QUILLRUN_FUZZ_HANDSHAKE_SERVERCALLS_H
#define QUILLRUN_FUZZ_HANDSHAKE_SERVERCALLS_H

#include "Peer.h"

#include <win32_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace handshakefuzz {

// One call of the server's script: what it does (op % 6) and its size.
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
    // The directions the hello asked for: the server takes from the ring to
    // it only what a peer that may write put there, and writes into the
    // ring to the peer only what a peer that may read can take.
    bool peerReads = true;
    bool peerWrites = true;
};

// One call of the script on a connected server end.
void Call(HANDLE pipe, const ServerCall& call, Peer& peer, ServerView& view);

// While the peer published only what it put, the reads returned the bodies
// of its frames, in order; while it took and acknowledged honestly, it took
// the frames the writes wrote.
void RequireHonestRingsCarried(const Peer& peer, const ServerView& view);

// Once its client is done with, the instance is disconnected and serves
// the next: a real one, which waits until the instance listens again.
void RequireServesNext(HANDLE pipe, const std::wstring& path, bool disconnected);

// After a bad hello the instance listens again: a real client gets in.
void RequireStillServes(HANDLE pipe, const std::wstring& path);

} // namespace handshakefuzz

#endif
