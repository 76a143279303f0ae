// The one place where the library's exceptions stop: runs a call and turns
// whatever it throws into the code the C function returns.
#ifndef QUILLRUN_C_GUARDED_H
#define QUILLRUN_C_GUARDED_H

#include "ErrorCodes.h"
#include "ErrorReport.h"

#include <Quillrun.h>

#include <exception>
#include <new>

namespace quillrun_c {

template <class Call> unsigned long Guarded(quillrun_error* error, Call&& call) noexcept {
    try {
        call();
        return Succeed(error);
    } catch (const CNamedPipeIOException& e) {
        return Fail(error, e.GetErrorCode(), e.what());
    } catch (const std::bad_array_new_length&) {
        // Only a frame's negative length makes the library throw this: no
        // peer of ours sends one, so it is the frame's fault, not memory's.
        return Fail(error, kInvalidData, "Error reading from pipe: a negative message length");
    } catch (const std::bad_alloc&) {
        return Fail(error, kNotEnoughMemory, "Not enough memory for the call");
    } catch (const std::exception& e) {
        // Nothing else is thrown today; a host still gets a code, not an end.
        return Fail(error, kInternalError, e.what());
    } catch (...) {
        return Fail(error, kInternalError, "The library failed with an unknown exception");
    }
}

} // namespace quillrun_c

#endif
