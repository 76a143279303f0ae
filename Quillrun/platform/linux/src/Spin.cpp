#include "Spin.h"

#include <sched.h>

namespace qrlinux {

std::uint32_t CurrentCpu() {
    const int cpu = sched_getcpu(); // glibc reads it from the thread's rseq area: no system call
    return cpu < 0 ? 0 : static_cast<std::uint32_t>(cpu) + 1;
}

void YieldCpu() {
    sched_yield();
}

} // namespace qrlinux
