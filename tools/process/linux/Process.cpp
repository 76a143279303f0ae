// Linux: children started with posix_spawn, their output on a close-on-exec
// pipe, and a thread per child that waits for it so that waits can be bounded.
#include "process/Process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qrprocess {

struct Process::State {
    pid_t pid = 0;
    int output = -1;
    std::thread waiter;
    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false; // reaped: from then on the pid may name another process
    int exitCode = -1;
};

Process::Process(const std::string& program, const std::vector<std::string>& args, Output output)
    : m_state(std::make_unique<State>()) {
    // Close-on-exec, so that the child holds only the copy of the write end
    // that becomes its standard output (and no other child holds one), and
    // our reads see the end of its output when it ends.
    int fds[2] = {-1, -1};
    if (output == Output::Captured && pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fds[1] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int rc =
        posix_spawn(&m_state->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0) {
        close(fds[1]);
    }
    if (rc != 0) {
        if (fds[0] >= 0) {
            close(fds[0]);
        }
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    m_state->output = fds[0];
    m_state->waiter = std::thread([state = m_state.get()] {
        // Waits without reaping, then reaps under the lock: Kill never
        // signals a pid that may already belong to some other process.
        siginfo_t info;
        while (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        int status = 0;
        waitpid(state->pid, &status, 0);
        state->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        state->exited = true;
        state->changed.notify_all();
    });
}

Process::~Process() {
    Kill();
    m_state->waiter.join();
    if (m_state->output >= 0) {
        close(m_state->output);
    }
}

std::size_t Process::Read(char* buffer, std::size_t size) {
    while (m_state->output >= 0) {
        const ssize_t got = read(m_state->output, buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            break;
        }
    }
    return 0;
}

bool Process::Wait(int& exitCode, std::optional<std::chrono::milliseconds> bound) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    const auto exited = [this] { return m_state->exited; };
    if (!bound) {
        m_state->changed.wait(lock, exited);
    } else if (!m_state->changed.wait_for(lock, *bound, exited)) {
        return false;
    }
    exitCode = m_state->exitCode;
    return true;
}

void Process::Kill() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->exited) {
        kill(m_state->pid, SIGKILL);
    }
}

unsigned long Process::Pid() const {
    return static_cast<unsigned long>(m_state->pid);
}

std::string SelfPath() {
    char path[4096];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) {
        throw std::runtime_error("cannot find the path of the running program");
    }
    return std::string(path, static_cast<std::size_t>(size));
}

unsigned long CurrentProcessId() {
    return static_cast<unsigned long>(getpid());
}

} // namespace qrprocess
