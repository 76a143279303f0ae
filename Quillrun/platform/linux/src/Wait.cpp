// WaitNamedPipeW: sleeping until an instance of a pipe listens. Waiters
// watch the root and the pipe's account directories with inotify (a new
// account directory, a new instance, or a server that lets its instance
// listen again, changes one of them) and ask the kernel, through sock_diag,
// which listeners have nothing queued.
#include "Errors.h"
#include "Handles.h"
#include "Namespace.h"
#include "PipePath.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace {

using qrlinux::RetryOnInterrupt;
using qrlinux::UniqueFd;

constexpr int kListenState = 10;            // TCP_LISTEN, as the unix diag states count
constexpr DWORD kZeroDefaultTimeOutMs = 50; // what a server's default of 0 stands for

struct SocketId {
    std::uint32_t inode;
    std::uint32_t device; // the kernel's own encoding: major << 20 | minor
    bool operator==(const SocketId& other) const {
        return inode == other.inode && device == other.device;
    }
};

std::size_t Align4(std::size_t size) {
    return (size + 3) & ~std::size_t{3};
}

// The listeners bound to a path that have no connection queued, which is
// exactly the listening instances. False when the kernel will not tell
// (no sock_diag in this network namespace, say).
bool IdleListeners(std::vector<SocketId>& idle) {
    idle.clear();
    const UniqueFd netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.Valid()) {
        return false;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = 1u << kListenState;
    query.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN;
    if (RetryOnInterrupt([&] { return send(netlink.Get(), &query, sizeof query, 0); }) !=
        static_cast<ssize_t>(sizeof query)) {
        return false;
    }
    alignas(nlmsghdr) static thread_local unsigned char buffer[32768];
    for (;;) {
        const ssize_t received =
            RetryOnInterrupt([&] { return recv(netlink.Get(), buffer, sizeof buffer, 0); });
        if (received <= 0) {
            return false;
        }
        std::size_t offset = 0;
        const std::size_t total = static_cast<std::size_t>(received);
        while (offset + sizeof(nlmsghdr) <= total) {
            nlmsghdr header;
            std::memcpy(&header, buffer + offset, sizeof header);
            if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > total) {
                return false;
            }
            if (header.nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                return false;
            }
            const std::size_t body = offset + Align4(sizeof header);
            const std::size_t end = offset + header.nlmsg_len;
            std::size_t attribute = body + Align4(sizeof(unix_diag_msg));
            bool haveId = false;
            bool queueEmpty = false;
            SocketId id{};
            while (attribute + 4 <= end) {
                std::uint16_t length = 0;
                std::uint16_t type = 0;
                std::memcpy(&length, buffer + attribute, sizeof length);
                std::memcpy(&type, buffer + attribute + 2, sizeof type);
                if (length < 4 || attribute + length > end) {
                    break;
                }
                const unsigned char* payload = buffer + attribute + 4;
                if (type == UNIX_DIAG_VFS && length >= 4 + sizeof(unix_diag_vfs)) {
                    unix_diag_vfs vfs;
                    std::memcpy(&vfs, payload, sizeof vfs);
                    id = {vfs.udiag_vfs_ino, vfs.udiag_vfs_dev};
                    haveId = true;
                } else if (type == UNIX_DIAG_RQLEN && length >= 4 + sizeof(unix_diag_rqlen)) {
                    unix_diag_rqlen queue;
                    std::memcpy(&queue, payload, sizeof queue);
                    queueEmpty = queue.udiag_rqueue == 0;
                }
                attribute += Align4(length);
            }
            if (haveId && queueEmpty) {
                idle.push_back(id);
            }
            offset += Align4(header.nlmsg_len);
        }
    }
}

struct Probe {
    bool anyLive = false;
    bool anyListening = false;
    DWORD defaultTimeOut = 0; // the oldest live instance's
};

Probe ProbePipe(const std::string& digest) {
    Probe probe;
    std::vector<qrlinux::Candidate> candidates;
    if (qrlinux::ListCandidates(digest, candidates) != ERROR_SUCCESS) {
        return probe;
    }
    std::vector<SocketId> idle;
    const bool kernelTells = IdleListeners(idle);
    for (const qrlinux::Candidate& candidate : candidates) {
        UniqueFd infoFd;
        qrlinux::InstanceInfo info{};
        qrlinux::AccessPolicy policy;
        if (!qrlinux::OpenInfo(candidate, infoFd) || !qrlinux::InstanceIsLive(infoFd.Get()) ||
            !qrlinux::ReadInfo(infoFd.Get(), info, policy)) {
            continue;
        }
        if (!probe.anyLive) {
            probe.anyLive = true;
            probe.defaultTimeOut = info.defaultTimeOut;
        }
        struct stat status {};
        if (fstatat(candidate.directory->Get(), (candidate.stamp + ".s").c_str(), &status,
                    AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const SocketId id{static_cast<std::uint32_t>(status.st_ino),
                          (major(status.st_dev) << 20) | minor(status.st_dev)};
        // Without the kernel's word a live instance counts as listening: the
        // open that follows a wait says busy if it is not.
        if (!kernelTells || std::find(idle.begin(), idle.end(), id) != idle.end()) {
            probe.anyListening = true;
        }
    }
    return probe;
}

// Reads what the watches saw; true when any of it may concern the pipe. In
// the root, which every pipe shares, only its own entries do.
bool DrainEvents(int watcher, int rootWatch, const std::string& prefix) {
    bool relevant = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = read(watcher, buffer, sizeof buffer);
        if (got <= 0) {
            return relevant;
        }
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* name = buffer + offset + sizeof(inotify_event);
            if (event.wd != rootWatch || event.len == 0 ||
                std::strncmp(name, prefix.c_str(), prefix.size()) == 0) {
                relevant = true;
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
}

std::int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

QR_PLATFORM_API BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeOut) {
    std::string key;
    const DWORD code = qrlinux::ParsePipePath(name, qrlinux::PathUse::Wait, key);
    if (code != ERROR_SUCCESS) {
        return qrlinux::Fail(code);
    }
    if (key.empty()) {
        return FALSE; // "" is refused without a code, as Windows does
    }
    const std::string digest = qrlinux::KeyDigest(key);
    const UniqueFd watcher(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watcher.Valid()) {
        return qrlinux::Fail(qrlinux::Win32FromErrno(errno));
    }
    constexpr std::uint32_t kEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_DELETE_SELF;
    bool first = true;
    std::int64_t deadline = -1; // none: wait for ever
    for (;;) {
        // Watch first, then look: whatever changes after the look wakes us.
        int rootWatch = -1;
        const std::vector<std::string> paths = qrlinux::WatchedDirectories(digest);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const int watch = inotify_add_watch(watcher.Get(), paths[i].c_str(), kEvents);
            if (i == 0) {
                rootWatch = watch; // the root comes first
            }
        }
        const Probe probe = ProbePipe(digest);
        if (!probe.anyLive) {
            // Missing from the start, or gone while we waited.
            return qrlinux::Fail(first ? ERROR_FILE_NOT_FOUND : ERROR_HANDLES_CLOSED);
        }
        if (probe.anyListening) {
            return TRUE;
        }
        if (first) {
            DWORD limit = timeOut == NMPWAIT_USE_DEFAULT_WAIT ? probe.defaultTimeOut : timeOut;
            if (timeOut == NMPWAIT_USE_DEFAULT_WAIT && limit == 0) {
                limit = kZeroDefaultTimeOutMs;
            }
            if (limit != NMPWAIT_WAIT_FOREVER) {
                deadline = NowMs() + limit;
            }
            first = false;
        }
        // Other pipes' entries in the root do not make us look again.
        bool relevant = false;
        while (!relevant) {
            int wait = -1;
            if (deadline >= 0) {
                const std::int64_t left = deadline - NowMs();
                if (left <= 0) {
                    return qrlinux::Fail(ERROR_SEM_TIMEOUT);
                }
                wait = static_cast<int>(std::min<std::int64_t>(left, 0x7FFFFFFF));
            }
            pollfd events{watcher.Get(), POLLIN, 0};
            if (RetryOnInterrupt([&] { return poll(&events, 1, wait); }) == 0) {
                return qrlinux::Fail(ERROR_SEM_TIMEOUT);
            }
            relevant = DrainEvents(watcher.Get(), rootWatch, digest + ".");
        }
    }
}
