// Linux only: peers started with posix_spawn and watched with waitpid, and the
// peak resident memory from /proc/self/status.
#include "BenchProcess.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qrbench {

namespace {

std::string SelfPath() {
    char path[4096];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) {
        throw std::runtime_error("cannot find this program's own path");
    }
    // readlink adds no terminating null, so the returned size sets the string's length.
    return std::string(path, static_cast<std::size_t>(size));
}

// The watcher thread is the one place that calls waitpid, since a child can be reaped only once.
// Finish() learns of the end through m_exited and m_exitCode, which m_mutex guards.
class PosixPeer : public PeerProcess {
public:
    PosixPeer(const std::string& mode, const std::vector<std::string>& args) {
        m_description = mode;
        const std::string self = SelfPath();
        // For mode "socket-echo" and one path argument the peer gets four entries: self,
        // kPeerFlag, "socket-echo" and the path.
        std::vector<std::string> all{self, kPeerFlag, mode};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) {
            // These pointers lead into the strings of `all`, which must stay unchanged and alive
            // until posix_spawn returns.
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // With no file actions the peer inherits our standard streams. A failure comes back as the
        // return value, not through errno.
        const int rc = posix_spawn(&m_pid, self.c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != 0) {
            throw std::runtime_error("posix_spawn failed for the peer " + mode);
        }
        m_watcher = std::thread([this] {
            int status = 0;
            // A signal handled by this thread can interrupt the wait without the peer having
            // ended.
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            // A peer ended by a signal has no exit status and is recorded as -1.
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_exitCode = code;
                m_exited = true;
            }
            m_changed.notify_all();
            Ended(code);
        });
    }

    ~PosixPeer() override {
        // After an explicit Finish() the thread is joined already, and there is nothing left to
        // do. A std::thread destroyed while joinable would end the program.
        if (m_watcher.joinable()) {
            Finish(0);
        }
    }

    int Finish(int seconds) override {
        ExpectExit();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate covers a peer that ended before this call, whose notification nobody
            // was waiting for.
            if (!m_changed.wait_for(lock, std::chrono::seconds(seconds),
                                    [this] { return m_exited; })) {
                ::kill(m_pid, SIGKILL);
                // The watcher has to store its code first, or it could overwrite the -1 set below.
                m_changed.wait(lock, [this] { return m_exited; });
                m_exitCode = -1;
            }
        }
        m_watcher.join();
        return m_exitCode;
    }

private:
    pid_t m_pid = 0;
    std::thread m_watcher;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_exited = false;
    int m_exitCode = -1;
};

} // namespace

std::unique_ptr<PeerProcess> PeerProcess::Start(const std::string& mode,
                                                const std::vector<std::string>& args) {
    return std::make_unique<PosixPeer>(mode, args);
}

unsigned long CurrentProcessId() {
    return static_cast<unsigned long>(getpid());
}

const char* PeakResidentSource() {
    return "VmHWM";
}

unsigned long long PeakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // strtoull skips the blanks after the colon and stops at the unit: "VmHWM: 2048 kB"
            // gives 2048 * 1024 = 2097152 bytes.
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024ull;
        }
    }
    return 0;
}

} // namespace qrbench
