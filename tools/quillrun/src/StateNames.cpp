/*
 * Maps a state code to a fixed name and, for display, puts the number in front of it. The names
 * are string literals, so a returned pointer stays valid and is not to be freed.
 */
#include "StateNames.h"

#include <Quillrun.h>

namespace quillrun {

const char* StateName(int state) {
    switch (state) {
    case Idle:
        return "Idle";
    case Failed:
        return "Failed";
    case Creating:
        return "Creating";
    case Created:
        return "Created";
    case Connecting:
        return "Connecting";
    case Connected:
        return "Connected";
    case Opening:
        return "Opening";
    case Opened:
        return "Opened";
    case Reading:
        return "Reading";
    case ReadDone:
        return "ReadDone";
    case Writing:
        return "Writing";
    case Flushing:
        return "Flushing";
    case Flushed:
        return "Flushed";
    case Disconnecting:
        return "Disconnecting";
    case Disconnected:
        return "Disconnected";
    case Closing:
        return "Closing";
    case Closed:
        return "Closed";
    default:
        return "unknown";
    }
}

std::string StateText(int state) {
    const std::string number = std::to_string(state);
    // Pads to two characters: 5 gets one space, 13 none. The size is unsigned, so without the test
    // a three-character number would wrap 2 - size to a huge count.
    return std::string(number.size() < 2 ? 2 - number.size() : 0, ' ') + number + " " +
           StateName(state);
}

} // namespace quillrun
