// Filling in a host's quillrun_error, which may be NULL, for one call.
#ifndef QUILLRUN_C_ERRORREPORT_H
#define QUILLRUN_C_ERRORREPORT_H

#include "quillrun_c.h"

namespace quillrun_c {

// Stores "no error" and returns 0.
unsigned long Succeed(quillrun_error* error) noexcept;

// Stores the code, its flag and the text (cut to fit at a UTF-8 character's
// boundary) and returns the code.
unsigned long Fail(quillrun_error* error, unsigned long code, const char* text) noexcept;

} // namespace quillrun_c

#endif
