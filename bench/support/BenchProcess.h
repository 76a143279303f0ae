// The peer of a benchmark: this program again, in a helper mode of the
// second-process kit, watched so that a peer that dies ends the run.
#ifndef QUILLRUN_BENCH_BENCHPROCESS_H
#define QUILLRUN_BENCH_BENCHPROCESS_H

#include "process/Process.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qrbench {

// The other side of an exchange: this program started again in the helper
// mode `mode`, sharing our standard output and error.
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
    unsigned long Pid() const { return m_process.Pid(); }

private:
    std::string m_description;
    std::atomic<bool> m_exitExpected{false};
    qrprocess::Process m_process;
    std::thread m_watcher;
};

using qrprocess::CurrentProcessId;

} // namespace qrbench

#endif
