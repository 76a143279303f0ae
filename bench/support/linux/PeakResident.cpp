// Linux only: the peak resident memory from /proc/self/status.
#include "support/PeakResident.h"

#include <cstdlib>
#include <fstream>

namespace qrbench {

const char* PeakResidentSource() {
    return "VmHWM";
}

unsigned long long PeakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024ull;
        }
    }
    return 0;
}

} // namespace qrbench
