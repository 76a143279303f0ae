#ifndef QUILLRUN_TRANSFER_READMESSAGE_H
#define QUILLRUN_TRANSFER_READMESSAGE_H

#include "model/PipeHandle.h"
#include "transfer/PartialFrame.h"

// Takes one frame (a 4-byte little-endian length, then that many body bytes)
// from the pipe, starting where `frame` says a cancelled Read stopped.
// Returns a buffer of exactly the announced length, allocated with new[],
// and stores the length at *size; returns null, with *size untouched, for a
// message longer than maxMessageSize, whose body is read and dropped.
// Throws CNamedPipeIOException when a read fails, ERROR_INVALID_DATA (13)
// for a frame that ends short in message read mode; a negative length fails
// as an allocation does (std::bad_alloc), state Reading.
unsigned char* ReadMessage(CPipeHandle& pipe, PartialFrame& frame, int maxMessageSize, int* size);

#endif
