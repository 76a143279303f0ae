// What the benchmark programs need from the operating system besides the
// pipe calls: the peer process (this program again, in a peer mode), this
// program's id, and the process's peak resident memory, which has one source
// per system (BenchProcessPosix.cpp, BenchProcessWindows.cpp), chosen by CMake.
#ifndef QUILLRUN_BENCH_BENCHPROCESS_H
#define QUILLRUN_BENCH_BENCHPROCESS_H

#include "process/Process.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qrbench {

// The other side of an exchange: this program started again with
// "--bench-peer <mode> <args...>", sharing our standard output and error.
// While the benchmark runs a peer only ends when its connection closes, so a
// peer that ends before ExpectExit() has failed: the watcher says so on
// standard error and ends this program with exit code 3 rather than leave it
// blocked on a pipe nobody serves.
class PeerProcess {
public:
    static std::unique_ptr<PeerProcess> Start(const std::string& mode,
                                              const std::vector<std::string>& args) {
        return std::make_unique<PeerProcess>(mode, args);
    }
    PeerProcess(const std::string& mode, const std::vector<std::string>& args);
    ~PeerProcess();

    // From now on the peer may end: its connection is about to close.
    void ExpectExit() { m_exitExpected = true; }
    // Waits up to `seconds` for the peer to end (killing it after that) and
    // returns its exit code; a killed peer gives -1.
    int Finish(int seconds);

private:
    std::string m_description;
    std::atomic<bool> m_exitExpected{false};
    qrprocess::Process m_process;
    std::thread m_watcher;
};

// The flag that starts a peer mode, followed by the mode's name.
constexpr const char* kPeerFlag = "--bench-peer";

using qrprocess::CurrentProcessId;

// The peak resident memory of this process so far, in bytes: VmHWM on Linux,
// PeakWorkingSetSize on Windows.
unsigned long long PeakResidentBytes();
const char* PeakResidentSource(); // the figure's name on this system

} // namespace qrbench

#endif
