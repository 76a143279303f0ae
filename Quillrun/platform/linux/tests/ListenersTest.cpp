// The listing of abstract listeners while other sockets come and go. The
// kernel hands a long listing over in parts and resumes each part by
// position in a hash bucket, so a socket that closes meanwhile can shift
// another out of the listing: a pipe would seem to be missing, or busy.
#include "Listeners.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using qrlinux::UniqueFd;

UniqueFd Listen(const std::string& name) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd.Get(), 1) != 0) {
        fd.Reset();
    }
    return fd;
}

TEST(Listeners, NoneGoesMissingWhileOthersComeAndGo) {
    const std::string base = "quillrun-listeners-test-" + std::to_string(getpid()) + "-";
    // Enough listeners that the listing comes in several parts, spread over
    // the kernel's buckets by their names.
    std::vector<UniqueFd> steady;
    for (int i = 0; i < 64; ++i) {
        steady.push_back(Listen(base + "steady-" + std::to_string(i)));
        ASSERT_TRUE(steady.back().Valid());
    }
    // About 270 listeners fill one part; the crowd takes what descriptors
    // this process may have.
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t crowdSize = std::min<rlim_t>(3000, files.rlim_cur - 256);
    ASSERT_GE(crowdSize, 1000u) << "too few descriptors for a listing in several parts";
    std::vector<UniqueFd> crowd;
    for (rlim_t i = 0; i < crowdSize; ++i) {
        crowd.push_back(Listen(base + "crowd-" + std::to_string(i)));
        ASSERT_TRUE(crowd.back().Valid());
    }
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (unsigned i = 0; !stop; ++i) {
            crowd[i % crowd.size()] = Listen(base + "crowd-" + std::to_string(i % crowd.size()));
        }
    });
    int incomplete = 0;
    for (int look = 0; look < 300; ++look) {
        std::vector<qrlinux::AbstractListener> found;
        ASSERT_EQ(qrlinux::ListAbstractListeners(base + "steady-", found), ERROR_SUCCESS);
        incomplete += found.size() == steady.size() ? 0 : 1;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(incomplete, 0) << "listings that missed a listener that was there all along";
}

} // namespace
