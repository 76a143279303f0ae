/*
 * Turns a failed check into one line on stderr and a SIGABRT.
 */
#include "FuzzCheck.h"

#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {

void Require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property broken: %s\n", property);
        std::abort();
    }
}

} // namespace fuzzcheck
