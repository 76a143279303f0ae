// The part of PeerProcess that is the same on every system.
#include "BenchProcess.h"

#include <cstdio>
#include <cstdlib>

namespace qrbench {

void PeerProcess::Ended(int exitCode) {
    if (m_exitExpected) {
        return;
    }
    std::fprintf(stderr, "bench: the peer '%s' ended during the run (exit code %d)\n",
                 m_description.c_str(), exitCode);
    std::fflush(stderr);
    std::_Exit(3);
}

} // namespace qrbench
