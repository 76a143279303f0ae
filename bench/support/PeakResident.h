// The process's peak resident memory, which each system counts in its own
// way (linux/PeakResident.cpp, windows/PeakResident.cpp, chosen by CMake).
#ifndef QUILLRUN_BENCH_PEAKRESIDENT_H
#define QUILLRUN_BENCH_PEAKRESIDENT_H

namespace qrbench {

// The peak resident memory of this process so far, in bytes: VmHWM on Linux,
// PeakWorkingSetSize on Windows.
unsigned long long PeakResidentBytes();
const char* PeakResidentSource(); // the figure's name on this system

} // namespace qrbench

#endif
