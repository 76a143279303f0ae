/*
 * Reads nothing from the handle and returns a list whose notKept holds the reason.
 */
#include "AccessList.h"

namespace qrkit {

AccessList ReadAccessList(HANDLE) {
    AccessList list;
    list.notKept = "Windows access lists: our Linux layer turns them into its own access "
                   "rules, which the access table checks by opening the pipe";
    return list;
}

} // namespace qrkit
