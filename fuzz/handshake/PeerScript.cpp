/*
 * Decodes the input into the peer's actions, one operation byte followed by just the operands that
 * operation uses, until nothing is left.
 */
#include "PeerScript.h"

#include <utility>

namespace handshakefuzz {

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

// Mirrors the regions in Peer::ResizeOrPunch: choice 1 gives region 0, the page, and choice 7
// gives region 3, the whole mapping, while 3 and 5 hit only a ring.
bool PunchesCounters(const PeerAction& action) {
    return action.Op() == kResizeOrPunch && action.choice % 2 == 1 &&
           (action.choice / 2 % 4 == 0 || action.choice / 2 % 4 == 3);
}

} // namespace handshakefuzz
