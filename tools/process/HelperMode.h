// Running this program again in a helper mode: the same executable, asked by
// its first two arguments to run one function of its own instead of its
// ordinary work. The tests' second processes and the benchmarks' peers are
// started so.
#ifndef QUILLRUN_PROCESS_HELPERMODE_H
#define QUILLRUN_PROCESS_HELPERMODE_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qrprocess {

using HelperFunction = std::function<int(const std::vector<std::string>& args)>;
using Helpers = std::map<std::string, HelperFunction>;

// The arguments that start `helper` with `args`; the program is SelfPath().
std::vector<std::string> HelperArguments(const std::string& helper,
                                         const std::vector<std::string>& args);

// The helper that argv asks for, or null when it asks for none.
const char* AskedHelper(int argc, char** argv);

// When argv asks for a helper: runs it with the arguments after its name and
// returns its exit code, or 99 for a helper not in `helpers` (said on
// standard error). Nothing when argv asks for none.
std::optional<int> RunHelperIfAsked(int argc, char** argv, const Helpers& helpers);

} // namespace qrprocess

#endif
