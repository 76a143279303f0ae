#ifndef QUILLRUN_TRANSFER_READMESSAGE_H
#define QUILLRUN_TRANSFER_READMESSAGE_H

#include "model/PipeHandle.h"

// Takes one frame (a 4-byte little-endian length message, then the body
// message) from the pipe. Returns a buffer of exactly the announced length,
// allocated with new[], and stores the length at *size; returns null, with
// *size untouched, for a message longer than maxMessageSize. Throws
// CNamedPipeIOException when a read fails; a negative length fails as an
// allocation does.
unsigned char* ReadMessage(CPipeHandle& pipe, int maxMessageSize, int* size);

#endif
