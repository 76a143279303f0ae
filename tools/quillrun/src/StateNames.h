// The state codes that GetState reports, by name.
#ifndef QUILLRUN_TOOL_STATENAMES_H
#define QUILLRUN_TOOL_STATENAMES_H

#include <string>

namespace quillrun {

// "Flushed" for 13; "unknown" for a number the library does not use.
const char* StateName(int state);

// "13 Flushed", right-aligned on the number so that columns of states line up.
std::string StateText(int state);

} // namespace quillrun

#endif
