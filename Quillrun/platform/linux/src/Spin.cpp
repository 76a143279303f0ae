#include "Spin.h"

#include <sched.h>

namespace qrlinux {

bool MaySpin() {
    thread_local const bool several = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    }();
    return several;
}

} // namespace qrlinux
