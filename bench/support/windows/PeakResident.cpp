// Windows only: the peak working set from GetProcessMemoryInfo.
#include "support/PeakResident.h"

#include <windows.h>

#include <psapi.h>

namespace qrbench {

const char* PeakResidentSource() {
    return "PeakWorkingSetSize";
}

unsigned long long PeakResidentBytes() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return 0;
    }
    return counters.PeakWorkingSetSize;
}

} // namespace qrbench
