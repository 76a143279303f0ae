// What every fuzz target shares: the entry point libFuzzer (or the replay
// main) calls, and the one way a target reports a broken property.
#ifndef QUILLRUN_FUZZ_FUZZCHECK_H
#define QUILLRUN_FUZZ_FUZZCHECK_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzzcheck {

// Ends the process with the property's text when it does not hold, so that
// libFuzzer keeps the input as a finding and the replay fails.
void Require(bool holds, const char* property);

} // namespace fuzzcheck

#endif
