// Pipe and server names from the command line: what the tool takes as a
// name, how long a path the system takes, and whether a name is in use.
#ifndef QUILLRUN_TOOL_NAMEARGUMENTS_H
#define QUILLRUN_TOOL_NAMEARGUMENTS_H

#include "Commands.h"

#include <string>

namespace quillrun {

// `text` as a pipe name. The full local path "\\.\pipe\NAME" is taken as
// NAME; any other backslash, an empty name and text that is not UTF-8 are
// usage errors. `what` names the argument in the message: "NAME".
Name PipeNameOf(const std::string& text, const char* what);

// `text` as a server's name (--server): not empty, no backslash, UTF-8.
Name ServerNameOf(const std::string& text);

// The path's length as the system counts it: UTF-16 units, whatever the
// platform's wchar_t.
std::size_t PathLength(const Name& name, const Name& server);

// Refuses a name whose path "\\SERVER\pipe\NAME" the system would not take,
// with the limit, before either side makes a call: so that a server and its
// clients fail alike, and not with a code that reads as "no such pipe".
void CheckPathLength(const Name& name, const Name& server);

// Whether a server on this machine has a pipe of that name already, busy or
// listening: a new server of the name becomes one more instance of it.
bool LocalPipeExists(const Name& name);

} // namespace quillrun

#endif
