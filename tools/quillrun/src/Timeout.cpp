#include "Timeout.h"

#include "Output.h"
#include "Watchdog.h"

#include <Quillrun.h>

namespace quillrun {

int RunWithin(const Timeout& timeout, const std::function<int()>& run) {
    if (timeout.duration.count() == 0) {
        return run();
    }
    Watchdog watchdog(Watchdog::Clock::now() + timeout.duration);
    const Failure timedOut("timed out after " + timeout.text);
    int status = kExitSuccess;
    try {
        status = run();
    } catch (const CNamedPipeIOException& error) {
        watchdog.Acknowledge();
        if (watchdog.Fired() && error.GetErrorCode() == kCancelledCall) {
            throw timedOut;
        }
        throw;
    }
    watchdog.Acknowledge();
    // The deadline passed while the run was outside a pipe call and it made
    // none after: it still took too long, and Windows may have cancelled a
    // write to our standard output on the way.
    if (watchdog.Fired()) {
        throw timedOut;
    }
    return status;
}

} // namespace quillrun
