// How far an endpoint's Read has got in the frame at the front of its pipe:
// what a Read that was cancelled had taken, for the next Read to go on from.
#ifndef QUILLRUN_TRANSFER_PARTIALFRAME_H
#define QUILLRUN_TRANSFER_PARTIALFRAME_H

#include <win32_api.h>

#include <memory>

// Empty between frames. A cancel leaves it as the cancelled read found it;
// every other failure, a delivery, a drop and a new connection empty it.
struct PartialFrame {
    unsigned char lengthBytes[4] = {};
    DWORD lengthHave = 0; // a byte-mode read may bring the length in parts
    bool lengthTaken = false;
    int length = 0;
    // The body's bytes so far: in the message's own buffer, or, for a long
    // message, in a first piece until the peer has sent that much of it.
    std::unique_ptr<unsigned char[]> buffer;
    DWORD bufferSize = 0;
    DWORD have = 0;          // bytes of the body taken: read into the buffer, or dropped
    unsigned connection = 0; // the pipe record's m_connection it belongs to

    void Forget() { *this = PartialFrame(); }
};

#endif
