// The peer's script, as the input gives it: actions on the shared memory
// (page writes, puts, takes, acknowledgements, garbage, resizes and
// punches), on its sockets, and waits for the server side's next call.
#ifndef QUILLRUN_FUZZ_HANDSHAKE_PEERSCRIPT_H
#define QUILLRUN_FUZZ_HANDSHAKE_PEERSCRIPT_H

#include "FuzzInput.h"
#include "InputParts.h"

#include <cstdint>
#include <vector>

namespace handshakefuzz {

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

// Actions to the input's end.
std::vector<PeerAction> ReadPeerScript(FuzzInput& input);

// Whether an action punches a hole in the counters' page, which may zero
// its magic before the server looks.
bool PunchesCounters(const PeerAction& action);

} // namespace handshakefuzz

#endif
