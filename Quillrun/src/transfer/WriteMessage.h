#ifndef QUILLRUN_TRANSFER_WRITEMESSAGE_H
#define QUILLRUN_TRANSFER_WRITEMESSAGE_H

#include "model/PipeHandle.h"

// Sends one frame: the length as a 4-byte message, the body as a second
// message, then flushes, which returns once the peer has read both. Throws
// CNamedPipeIOException when a write fails; a failed flush is not reported.
void WriteMessage(CPipeHandle& pipe, const unsigned char* data, int size);

#endif
