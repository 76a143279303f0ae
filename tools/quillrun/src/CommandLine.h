// The command line: what each subcommand takes, and how the tool ends.
#ifndef QUILLRUN_TOOL_COMMANDLINE_H
#define QUILLRUN_TOOL_COMMANDLINE_H

#include <string>
#include <vector>

namespace quillrun {

// Parses `args` (UTF-8, the program's name first), runs the subcommand and
// returns the exit status: 0 done, 1 a pipe error, 2 a usage error.
int RunCommandLine(const std::vector<std::string>& args);

} // namespace quillrun

#endif
