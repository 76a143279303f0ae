// What the C interface hands back when memory runs out at any allocation of
// a factory: code 8 with a text saying so, a NULL endpoint, and nothing left
// allocated. This program replaces the global operator new, which on Linux
// the shared libraries use too; on Windows each DLL keeps the one its
// runtime has, so the cases skip there.
#include "TestSupport.h"

#include <quillrun_c.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Allocations still to succeed before one fails; negative: none fails.
std::atomic<long> g_succeedFirst{-1};
std::atomic<long> g_liveBlocks{0};

void* Allocate(std::size_t size) noexcept {
    if (g_succeedFirst.load() == 0) {
        g_succeedFirst = -1;
        return nullptr;
    }
    if (g_succeedFirst.load() > 0) {
        --g_succeedFirst;
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) {
        ++g_liveBlocks;
    }
    return block;
}

void Release(void* block) noexcept {
    if (block != nullptr) {
        --g_liveBlocks;
        std::free(block);
    }
}

void* AllocateOrThrow(std::size_t size) {
    void* block = Allocate(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

void* operator new(std::size_t size) {
    return AllocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void operator delete(void* block) noexcept {
    Release(block);
}
void operator delete[](void* block) noexcept {
    Release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    Release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    Release(block);
}

namespace {

// Fails the first, the second, ... allocation of `make` in turn, until it
// makes its endpoint with none failing; each failure must be code 8 and
// leave nothing behind. Returns how many allocations it failed.
template <class Make> long FailEachAllocation(Make&& make) {
    // Once first: the layer makes what it keeps per process (its table of
    // handles) at its first use, and keeps it.
    quillrun_endpoint* first = nullptr;
    EXPECT_EQ(make(&first, nullptr), 0u);
    quillrun_delete(&first);
    long failed = 0;
    for (long succeedFirst = 0;; ++succeedFirst) {
        quillrun_endpoint* endpoint = nullptr;
        quillrun_error error;
        std::memset(&error, 0xA5, sizeof error);
        const long before = g_liveBlocks.load();
        g_succeedFirst = succeedFirst;
        const unsigned long code = make(&endpoint, &error);
        const bool oneFailed = g_succeedFirst.load() < 0;
        g_succeedFirst = -1;
        if (!oneFailed) {
            EXPECT_EQ(code, 0u) << error.message;
            quillrun_delete(&endpoint);
            return failed;
        }
        ++failed;
        EXPECT_EQ(code, 8u) << "allocation " << succeedFirst << ": " << error.message;
        EXPECT_EQ(error.code, 8u);
        EXPECT_EQ(error.pipe_exists, 1);
        EXPECT_NE(std::strstr(error.message, "memory"), nullptr) << error.message;
        EXPECT_EQ(endpoint, nullptr);
        quillrun_delete(&endpoint);
        EXPECT_EQ(g_liveBlocks.load(), before) << "allocation " << succeedFirst << " leaked";
    }
}

// On Windows each DLL allocates through its own runtime, which this program
// cannot replace.
constexpr bool kLibrariesUseThisProgramsAllocator =
#if defined(_WIN32)
    false;
#else
    true;
#endif
constexpr const char* kOwnAllocators = "each DLL allocates through its own runtime here";

TEST(CInterfaceMemory, EveryAllocationOfAClientThatFailsIsCode8) {
    if (!kLibrariesUseThisProgramsAllocator) {
        GTEST_SKIP() << kOwnAllocators;
    }
    const std::string name = qrtest::Narrow(qrtest::UniquePipeName("c-memory-client"));
    const long failed =
        FailEachAllocation([&](quillrun_endpoint** endpoint, quillrun_error* error) {
            return quillrun_client_new(name.c_str(), "localhost", endpoint, error);
        });
    EXPECT_GE(failed, 3); // the two names and the endpoints, at the least
}

TEST(CInterfaceMemory, EveryAllocationOfAServerThatFailsIsCode8) {
    if (!kLibrariesUseThisProgramsAllocator) {
        GTEST_SKIP() << kOwnAllocators;
    }
    const std::string name = qrtest::Narrow(qrtest::UniquePipeName("c-memory-server"));
    const long failed =
        FailEachAllocation([&](quillrun_endpoint** endpoint, quillrun_error* error) {
            return quillrun_server_new(name.c_str(), 4096, 4096, 1024, 0, endpoint, error);
        });
    EXPECT_GE(failed, 3);
}

} // namespace
