// The hint under a failed pipe call, for the codes a user can act on.
#ifndef QUILLRUN_TOOL_HINTS_H
#define QUILLRUN_TOOL_HINTS_H

#include <string>

namespace quillrun {

// The hint for a system error code, or an empty string. It says what the
// platform this build runs on does.
std::string HintFor(unsigned long code);

} // namespace quillrun

#endif
