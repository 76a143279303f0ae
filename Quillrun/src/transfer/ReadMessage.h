#ifndef QUILLRUN_TRANSFER_READMESSAGE_H
#define QUILLRUN_TRANSFER_READMESSAGE_H

#include "model/PipeHandle.h"

#include <QuillrunFrames.h>

// What an endpoint's Read has taken of the frame at the front of its pipe,
// and the connection it was taken on.
struct EndpointFrame {
    quillrun::PartialFrame frame;
    unsigned connection = 0; // the pipe record's m_connection
};

// Takes one frame from the pipe with the frame reader of QuillrunFrames.h,
// going on from where `partial` says a cancelled Read stopped. Returns a
// buffer of exactly the announced length, allocated with new[], and stores
// the length at *size; returns null, with *size untouched, for a message
// longer than maxMessageSize. Throws CNamedPipeIOException when a read fails
// (13 for a frame that ends short in message read mode), state Failed; a
// negative length fails as an allocation does (std::bad_array_new_length),
// state Reading.
unsigned char* ReadMessage(CPipeHandle& pipe, EndpointFrame& partial, int maxMessageSize,
                           int* size);

#endif
