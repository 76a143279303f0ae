// --timeout: a run that may not take longer than the user allows.
#ifndef QUILLRUN_TOOL_TIMEOUT_H
#define QUILLRUN_TOOL_TIMEOUT_H

#include "Commands.h"
#include "Output.h"

#include <functional>

namespace quillrun {

// The run took longer than --timeout allows: "timed out after <text>".
class TimedOut : public Failure {
public:
    using Failure::Failure;
};

// Runs `run` on this thread and returns what it returns. When the timeout
// passes first, the pipe call it is blocked in (or makes next) is cancelled
// and the run ends with TimedOut; without a timeout
// it runs as long as it takes.
int RunWithin(const Timeout& timeout, const std::function<int()>& run);

} // namespace quillrun

#endif
