// The peer process, the same on every system.
#include "BenchProcess.h"

#include "process/HelperMode.h"

#include <cstdio>
#include <cstdlib>

namespace qrbench {

// Process itself starts the peer, and mode and args reach it through HelperArguments.
PeerProcess::PeerProcess(const std::string& mode, const std::vector<std::string>& args)
    : m_description(mode), m_process(qrprocess::SelfPath(), qrprocess::HelperArguments(mode, args),
                                     qrprocess::Process::Output::Shared) {
    // m_exitExpected is read only once Wait() has returned, so ExpectExit() must come before
    // whatever lets the peer go, such as closing its pipe.
    m_watcher = std::thread([this] {
        int exitCode = 0;
        m_process.Wait(exitCode);
        if (m_exitExpected) {
            return;
        }
        std::fprintf(stderr, "bench: the peer '%s' ended during the run (exit code %d)\n",
                     m_description.c_str(), exitCode);
        std::fflush(stderr);
        std::_Exit(3);
    });
}

PeerProcess::~PeerProcess() {
    if (m_watcher.joinable()) {
        Finish(0);
    }
}

int PeerProcess::Finish(int seconds) {
    // Set before the wait, so that a peer ended by Kill() does not make the watcher end the whole
    // program.
    ExpectExit();
    int exitCode = 0;
    if (!m_process.Wait(exitCode, std::chrono::seconds(seconds))) {
        m_process.Kill();
        exitCode = -1;
    }
    m_watcher.join();
    return exitCode;
}

} // namespace qrbench
