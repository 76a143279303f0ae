#include "Timeout.h"

#include "Output.h"

#include <Quillrun.h>

namespace quillrun {

Deadline::Deadline(const Timeout& timeout) : m_text(timeout.text) {
    if (timeout.duration.count() > 0) {
        m_at = Clock::now() + timeout.duration;
    }
}

void Deadline::Check() const {
    if (Passed()) {
        throw Failure();
    }
}

TimedOut Deadline::Failure() const {
    return TimedOut("timed out after " + m_text);
}

Watchdog::Watchdog(CallCanceller& canceller, const Deadline& deadline) : m_canceller(canceller) {
    if (!deadline.IsSet()) {
        return;
    }
    m_thread = std::thread([this, at = deadline.At()] {
        if (!m_canceller.WaitUntilSeen(at)) {
            m_canceller.CancelUntilSeen();
        }
    });
}

Watchdog::~Watchdog() {
    m_canceller.Acknowledge();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

int RunWithin(const Timeout& timeout, const std::function<int(const Deadline&)>& run) {
    const Deadline deadline(timeout);
    if (!deadline.IsSet()) {
        return run(deadline);
    }
    CallCanceller canceller;
    Watchdog watchdog(canceller, deadline);
    int status = kExitSuccess;
    try {
        status = run(deadline);
    } catch (const CNamedPipeIOException&) {
        // Mostly 995, the cancelled call's code; but a client's Connect that
        // is cancelled while it waits for a busy pipe tries once more and
        // reports the busy pipe (231). Whatever failed after the deadline, the
        // deadline is why.
        canceller.Acknowledge();
        if (canceller.Requested() || deadline.Passed()) {
            throw deadline.Failure();
        }
        throw;
    }
    // The deadline passed while the run was outside a pipe call and it made
    // none after: it still took too long, and Windows may have cancelled a
    // write to our standard output on the way.
    canceller.Acknowledge();
    if (canceller.Requested()) {
        throw deadline.Failure();
    }
    return status;
}

} // namespace quillrun
