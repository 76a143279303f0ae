// Usage errors in the tool's own words: the checks of option values, and
// one line for whatever the command-line parser refuses.
#ifndef QUILLRUN_TOOL_USAGEERRORS_H
#define QUILLRUN_TOOL_USAGEERRORS_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quillrun {

// Checks of a value, each refusing it with a message of ours that the
// parser puts after the option's name ("--clients: ...").
CLI::Validator SizeBetween(std::uint64_t smallest, std::uint64_t largest);
CLI::Validator CountBetween(std::uint64_t smallest, std::uint64_t largest);
CLI::Validator IsDuration();
CLI::Validator OneOf(std::vector<std::string> choices);

// One line for a refusal of the parser: it names the option (or argument)
// and what it takes. `app` is the whole command line, parsed as far as it
// went.
std::string UsageMessage(const CLI::ParseError& error, const CLI::App& app);

} // namespace quillrun

#endif
