// One instance of `quillrun serve`: on a thread of its own, it serves one
// client after another until the run stops.
#ifndef QUILLRUN_TOOL_SERVEINSTANCE_H
#define QUILLRUN_TOOL_SERVEINSTANCE_H

#include "ServeRun.h"

#include <QuillrunOwned.h>

#include <cstddef>

namespace quillrun {

// Serves clients on `server`, the run's instance number `instance` (from 1),
// until the run is asked to stop, --clients have been served, or Connect
// fails three times in a row for a reason of our own (then it stops the
// whole run and returns kExitPipeError). Leaves the endpoint disconnected.
int ServeInstance(IProcessConnection& server, std::size_t instance, ServeRun& run);

} // namespace quillrun

#endif
