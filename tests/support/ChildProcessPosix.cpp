// Child processes on Linux: posix_spawn with the child's standard output on
// a pipe that a reader thread drains.
#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qrtest {

namespace {

// Two threads serve each child: one drains its output, the other collects its exit status. The
// status fields pass to Wait and Kill under m_mutex. The threads start in the constructor's body,
// when all members are already built.
class PosixChild : public ChildProcess {
public:
    PosixChild(const std::string& program, const std::vector<std::string>& args) {
        int fds[2];
        // Close-on-exec keeps both ends out of spawned programs; the copy that adddup2 makes as
        // standard output does not carry the flag and stays open in the child.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        const int rc =
            posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write end has to go, or the reader would never see the end of the output
        // after the child is gone.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("posix_spawn failed for " + program);
        }
        // Started only after a successful spawn, so the throw above leaves no running thread
        // behind.
        m_reader = std::thread([this, fd = fds[0]] {
            char buffer[4096];
            for (;;) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    break;
                }
                Append(buffer, static_cast<std::size_t>(got));
            }
            close(fd);
            EndOfOutput();
        });
        m_waiter = std::thread([this] {
            int status = 0;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            // A child ended by a signal gets 128 plus its number, as in a shell: SIGKILL is 9, so
            // Kill leads to 137.
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_exited = true;
            m_changed.notify_all();
        });
    }

    ~PosixChild() override {
        // Kill comes first, since both joins would otherwise last as long as the child chooses to
        // run.
        Kill();
        m_waiter.join();
        m_reader.join();
    }

    bool Wait(int& exitCode, std::chrono::milliseconds bound) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is checked before waiting, so a child that has already ended is reported
        // at once, and repeated calls give the same code.
        if (!m_changed.wait_for(lock, bound, [this] { return m_exited; })) {
            return false;
        }
        exitCode = m_exitCode;
        return true;
    }

    void Kill() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_exited) {
            ::kill(m_pid, SIGKILL);
        }
    }

    unsigned long Pid() const override { return static_cast<unsigned long>(m_pid); }

private:
    pid_t m_pid = 0;
    std::thread m_reader;
    std::thread m_waiter;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_exited = false;
    int m_exitCode = -1;
};

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args) {
    return std::make_unique<PosixChild>(program, args);
}

std::string SelfPath() {
    char path[4096];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) {
        throw std::runtime_error("cannot find the test program's own path");
    }
    // readlink adds no terminator, so the string is built from the returned size.
    return std::string(path, static_cast<std::size_t>(size));
}

} // namespace qrtest
