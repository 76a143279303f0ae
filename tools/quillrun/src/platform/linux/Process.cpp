/*
 * Starts a child with posix_spawn, its standard output connected to a pipe that we read. The
 * constructor either leaves a running child and the pipe's read end in the object or closes both
 * ends and throws. Wait reaps the child and records that in m_waited, which tells the destructor
 * whether there is still a child to end.
 */
#include "platform/Process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillrun {

namespace {

class PosixChild : public ChildProcess {
public:
    PosixChild(const std::string& program, const std::vector<std::string>& args) {
        int fds[2];
        // Close-on-exec, so that the child holds only the copy of the write
        // end that becomes its standard output, and our reads see its end.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate does not inherit close-on-exec, so it alone survives into the new program.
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
        // Our copy of the write end has to go, or reads would never see the end of the output
        // while we hold it.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            // posix_spawn returns its error code, so the text comes from rc and not from errno.
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
        }
        m_output = fds[0];
    }

    // An unreaped child is asked to end and then waited for, so destruction blocks until it has
    // gone and leaves no zombie.
    ~PosixChild() override {
        if (!m_waited) {
            kill(m_pid, SIGTERM);
            Wait();
        }
        close(m_output);
    }

    int Wait() override {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the pid may be given to another process, so the destructor must not signal
        // it.
        m_waited = true;
        // A child ended by a signal reports 128 plus its number, as shells do: SIGTERM, 15, gives
        // 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

protected:
    // Retries when a signal interrupts the read; other errors return 0, the same as end of output.
    std::size_t ReadSome(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t got = read(m_output, buffer, size);
            if (got >= 0) {
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) {
                return 0;
            }
        }
    }

private:
    pid_t m_pid = 0;
    int m_output = -1;
    bool m_waited = false;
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
        throw std::runtime_error("cannot find the path of the running program");
    }
    // readlink writes no terminating NUL, so the length has to come from its result.
    return std::string(path, static_cast<std::size_t>(size));
}

unsigned long CurrentProcessId() {
    return static_cast<unsigned long>(getpid());
}

} // namespace quillrun
