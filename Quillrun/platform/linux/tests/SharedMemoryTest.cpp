// What a server end takes as a connection's shared memory from a client.
// A huge-page memfd can lose its pages under a mapping: a hole punched in
// it frees them, and when the pool has none left the next touch is SIGBUS,
// which would end the server. Only ordinary shared memory is taken.
#include "Channel.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using qrlinux::SharedState;
using qrlinux::UniqueFd;

constexpr std::size_t kHugePage = 2 * 1024 * 1024;
const char* const kPoolSize = "/proc/sys/vm/nr_hugepages";

std::string ReadPoolSize() {
    std::ifstream pool(kPoolSize);
    std::string size;
    pool >> size;
    return size;
}

bool WritePoolSize(const std::string& size) {
    std::ofstream pool(kPoolSize);
    pool << size << '\n';
    pool.flush();
    return static_cast<bool>(pool);
}

// Gives the machine's huge-page pool two pages for the test's life (root
// only) and puts its size back afterwards.
class HugePagePool {
public:
    HugePagePool() : m_saved(ReadPoolSize()) {
        m_ready = geteuid() == 0 && !m_saved.empty() && WritePoolSize("2") && ReadPoolSize() == "2";
    }
    ~HugePagePool() {
        if (!m_saved.empty()) {
            WritePoolSize(m_saved);
        }
    }
    bool Ready() const { return m_ready; }

private:
    std::string m_saved;
    bool m_ready = false;
};

TEST(SharedMemory, AHugePageMemfdIsRefused) {
    const HugePagePool pool;
    if (!pool.Ready()) {
        GTEST_SKIP() << "needs root and a huge-page pool it can give two pages";
    }
    const UniqueFd memfd(memfd_create("huge", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB));
    ASSERT_TRUE(memfd.Valid()) << "huge-page memfds: " << errno;
    ASSERT_EQ(ftruncate(memfd.Get(), kHugePage), 0);
    // As a client would lay it out: the page's magic, then sealed.
    void* view = mmap(nullptr, kHugePage, PROT_READ | PROT_WRITE, MAP_SHARED, memfd.Get(), 0);
    ASSERT_NE(view, MAP_FAILED) << errno;
    static_cast<SharedState*>(view)->magic = SharedState::kMagic;
    ASSERT_EQ(fcntl(memfd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);

    SharedState* taken = qrlinux::MapSharedState(memfd.Get(), false);
    EXPECT_EQ(taken, nullptr);
    if (taken != nullptr) {
        munmap(taken, SharedState::kMappingSize);
    }
    munmap(view, kHugePage);
}

} // namespace
