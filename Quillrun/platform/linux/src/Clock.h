// The monotonic clock every deadline and spin of the layer reads.
#ifndef QUILLRUN_LINUX_CLOCK_H
#define QUILLRUN_LINUX_CLOCK_H

#include <cstdint>
#include <ctime>

namespace qrlinux {

inline std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline std::int64_t MonotonicMs() {
    return MonotonicNs() / 1000000;
}

} // namespace qrlinux

#endif
