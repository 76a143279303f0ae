/*
 * Answers the tests' questions about the host through libc calls and /proc, keeping no state of
 * its own. Changes to the environment or the descriptor limit last for the whole process, so a
 * caller restores a variable from the returned value. Failures surface only as empty results,
 * false or no change.
 */
#include "HostPlatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qrconf {

std::string HostName() {
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

std::string SetEnvironment(const char* variable, const std::string& value) {
    const char* old = std::getenv(variable);
    // Copied before the change, which may invalidate the pointer from getenv.
    const std::string previous = old != nullptr ? old : "";
    if (value.empty()) {
        unsetenv(variable);
    } else {
        setenv(variable, value.c_str(), 1);
    }
    return previous;
}

std::vector<Descriptor> OpenDescriptors() {
    std::vector<Descriptor> found;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return found;
    }
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
        const int fd = std::atoi(entry->d_name);
        // Skips "." and "..", and the descriptor that this listing itself holds open.
        if (entry->d_name[0] == '.' || fd == own) {
            continue;
        }
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminator; the zeroed array and the byte held back supply it.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
            found.push_back(Descriptor{fd, target});
        }
    }
    closedir(directory);
    return found;
}

bool ClosesOnExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

void AllowDescriptors(unsigned long count) {
    rlimit limit{};
    // Raises the soft limit only, never lowers it: asked for 4096 under a hard limit of 2048, it
    // sets 2048.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < count) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? count : std::min<rlim_t>(count, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::vector<unsigned char> OwnAccountSid() {
    // Revision 1, two sub-authorities, authority 22; then 1 and the uid,
    // least significant byte first.
    std::vector<unsigned char> sid = {1, 2, 0, 0, 0, 0, 0, 22};
    // Uid 1000 (0x3E8) ends the SID with E8 03 00 00, for 16 bytes in all.
    for (const std::uint32_t sub : {std::uint32_t{1}, static_cast<std::uint32_t>(geteuid())}) {
        for (int byte = 0; byte < 4; ++byte) {
            sid.push_back(static_cast<unsigned char>(sub >> (8 * byte)));
        }
    }
    return sid;
}

} // namespace qrconf
