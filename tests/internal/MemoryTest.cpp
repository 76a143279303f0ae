// What the library allocates, and what it does when an allocation fails or
// a release changes the thread's last error. This program replaces the
// global operator new and delete, the library's included (it is linked in).
#include "PipeTestKit.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

namespace {

// Bytes in blocks made here less bytes in blocks released here. Counted by
// the heap's own size of a block, with no header of ours in front: the C++
// runtime DLL of the Windows build frees some blocks made here, and makes
// some freed here, through the same C heap.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
// While set, every new[] fails.
std::atomic<bool> g_failArrays{false};
// While set, every release leaves this code as the thread's last error, as
// a heap that calls the system may do.
std::atomic<bool> g_poisonOnRelease{false};
constexpr DWORD kReleasePoison = 0xC0FFEE;

long long BlockSize(void* block) {
#if defined(_WIN32)
    return static_cast<long long>(_msize(block));
#else
    return static_cast<long long>(malloc_usable_size(block));
#endif
}

void* Allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    const long long live = g_live += BlockSize(block);
    long long peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return block;
}

void Release(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    g_live -= BlockSize(block);
    std::free(block);
    if (g_poisonOnRelease) {
        ::SetLastError(kReleasePoison);
    }
}

// Sets the flag for the life of the scope.
class Armed {
public:
    explicit Armed(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
    ~Armed() { m_flag = false; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

private:
    std::atomic<bool>& m_flag;
};

// The most memory the library held at once during `operation`, above what
// it held before.
template <class Operation> std::size_t PeakDuring(Operation&& operation) {
    const long long before = g_live.load();
    g_peak = before;
    operation();
    return static_cast<std::size_t>(g_peak.load() - before);
}

} // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    if (g_failArrays) {
        throw std::bad_alloc();
    }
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
    if (g_failArrays) {
        return nullptr;
    }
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

TEST(ReadMemory, FailedBodyReadReportsItsOwnCodeWhateverFreeingTheBufferLeaves) {
    const std::wstring name = qrtest::UniquePipeName("freed");
    ScopedServer server(name);
    // The peer announces ten bytes and goes: the read of the body fails.
    const HANDLE peer = ::CreateFileW(ServerPath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(peer, INVALID_HANDLE_VALUE);
    server->Connect();
    ASSERT_TRUE(WriteRawStep(peer, "l10"));
    ::CloseHandle(peer);

    unsigned char* buffer = nullptr;
    PipeFailure failure;
    {
        Armed poisoning(g_poisonOnRelease);
        failure = CatchPipeFailure([&] { server->Read(&buffer); });
    }
    ASSERT_TRUE(failure.thrown);
    EXPECT_EQ(failure.code, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(server->GetState(), Failed);
}

TEST(SecurityMemory, FailedAllocationForTheAccessListLeavesNothingOpen) {
    // A first instance with the library's list, so that what stays allocated
    // once (the layer's tables) is in place before the count.
    {
        ScopedServer warmUp(qrtest::UniquePipeName("warm"), 0, false);
        ASSERT_NE(warmUp.endpoint, nullptr);
    }
    // No instance is made, so the name need not be unique; it is short
    // enough to live inside the string itself. A longer one gets a block of
    // its own from the Windows C++ runtime DLL's operator new, which this
    // program does not replace, while its release may be inlined here and
    // counted: the count would then fall by a block it never saw made.
    const std::wstring name = L"qrnomem";
    const DWORD handlesBefore = OpenHandleCount();
    const long long liveBefore = g_live.load();
    bool refused = false;
    {
        Armed failing(g_failArrays);
        try {
            ServerPipeNew(name.c_str(), 4096, 4096, 0, false);
        } catch (const std::bad_alloc&) {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(g_live.load(), liveBefore); // on Linux the layer's token is one of ours
    EXPECT_EQ(OpenHandleCount(), handlesBefore);
}

} // namespace
