// What a Read allocates for a message over the limit: nothing that follows
// the announced length. This program counts every allocation made through
// the global operator new, the library's included (it is linked in).
#include "PipeTestKit.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// Each block carries its size in front, so that delete can count it off.
constexpr std::size_t kHeader = 16;

void* Allocate(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    const std::size_t live = g_live += size;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<unsigned char*>(block) + kHeader;
}

void Release(void* memory) noexcept {
    if (memory == nullptr) {
        return;
    }
    void* block = static_cast<unsigned char*>(memory) - kHeader;
    g_live -= *static_cast<std::size_t*>(block);
    std::free(block);
}

// The most memory the library held at once during `operation`, above what
// it held before.
template <class Operation> std::size_t PeakDuring(Operation&& operation) {
    const std::size_t before = g_live.load();
    g_peak = before;
    operation();
    return g_peak.load() - before;
}

} // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* memory) noexcept {
    Release(memory);
}
void operator delete[](void* memory) noexcept {
    Release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    Release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    Release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    Release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    Release(memory);
}

namespace {

using namespace qrkit;

// A client that writes the pipe directly (args: NAME, then the steps of
// WriteRawStep), then waits until the server closes its end.
QR_TEST_HELPER(RawClient) {
    const std::wstring path = ServerPath(qrtest::Widen(args.at(0)));
    const HANDLE pipe = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return 2;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        WriteRawStep(pipe, args[i]);
    }
    unsigned char byte = 0;
    DWORD count = 0;
    while (::ReadFile(pipe, &byte, 1, &count, nullptr)) {
    }
    ::CloseHandle(pipe);
    return 0;
}

TEST(ReadMemory, LengthOverTheLimitIsNeverAllocated) {
    const int kLimit = 1 << 20;
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"a 3 MiB body", "m3145728:9"},
        {"a short body", "m10:9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = qrtest::UniquePipeName("memory");
        ScopedServer server(name, kLimit);
        // Announces 2 000 000 000 bytes, then a frame within the limit.
        auto peer = qrtest::ChildProcess::StartHelper(
            "RawClient", {qrtest::Narrow(name), "l2000000000", c.body, "l1048576", "m1048576:4"});
        server->Connect();

        unsigned char sentinel = 0;
        unsigned char* buffer = &sentinel;
        int size = -1;
        const std::size_t dropping = PeakDuring([&] { size = server->Read(&buffer); });
        EXPECT_EQ(size, 0);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(server->GetState(), ReadDone);
        EXPECT_LE(dropping, static_cast<std::size_t>(kLimit));

        // The frame after it is whole, and its buffer is counted here too.
        const std::size_t delivering = PeakDuring([&] { size = server->Read(&buffer); });
        ASSERT_EQ(size, kLimit);
        EXPECT_GE(delivering, static_cast<std::size_t>(kLimit));
        EXPECT_EQ(buffer[0], 4);
        EXPECT_EQ(buffer[kLimit - 1], 4);
        server->FreeBuffer(&buffer);

        server->Close();
        int exitCode = -1;
        ASSERT_TRUE(peer->Wait(exitCode));
        EXPECT_EQ(exitCode, 0);
    }
}

} // namespace
