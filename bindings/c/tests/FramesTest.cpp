// What quillrun_read makes of frames a peer sends wrong, and of a read limit
// the host sets: the codes and texts, and that the messages after them
// arrive whole. The peer is a server end the test writes directly.
#include "TestSupport.h"

#include <quillrun_c.h>
#include <win32_api.h>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A server end written directly, with room for every frame here, and a C
// client connected to it.
class RawPeer {
public:
    RawPeer() {
        const std::wstring name = qrtest::UniquePipeName("c-frames");
        m_server = ::CreateNamedPipeW((L"\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                      PIPE_UNLIMITED_INSTANCES, 1 << 20, 1 << 20, 0, nullptr);
        EXPECT_NE(m_server, INVALID_HANDLE_VALUE);
        EXPECT_EQ(quillrun_client_new(qrtest::Narrow(name).c_str(), nullptr, &m_client, nullptr),
                  0u);
        EXPECT_EQ(quillrun_connect(m_client, nullptr), 0u);
    }
    ~RawPeer() {
        quillrun_delete(&m_client);
        ::CloseHandle(m_server);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    quillrun_endpoint* Client() const { return m_client; }
    void Send(const void* data, std::size_t size) const {
        DWORD count = 0;
        EXPECT_TRUE(::WriteFile(m_server, data, static_cast<DWORD>(size), &count, nullptr));
    }
    void SendLength(std::int32_t length) const { Send(&length, sizeof length); }
    void SendFrame(const std::string& body) const {
        SendLength(static_cast<std::int32_t>(body.size()));
        Send(body.data(), body.size());
    }
    // What the client's next read gives: "<code> <bytes or NULL> <state>".
    std::string Read() const {
        unsigned char* data = nullptr;
        int size = -1;
        quillrun_error error{};
        const unsigned long code = quillrun_read(m_client, &data, &size, &error);
        std::string outcome = std::to_string(code) + " ";
        outcome += data == nullptr
                       ? "NULL"
                       : std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(size));
        outcome += " " + std::to_string(quillrun_state(m_client));
        quillrun_free_buffer(m_client, &data);
        if (code != 0) {
            m_lastText = error.message;
        }
        return outcome;
    }
    const std::string& LastText() const { return m_lastText; }

private:
    HANDLE m_server = INVALID_HANDLE_VALUE;
    quillrun_endpoint* m_client = nullptr;
    mutable std::string m_lastText;
};

// A negative length is the frame's fault (13, not 8 as for memory); the
// state stays Reading and its body stays in the pipe. A frame that ends
// short is 13 as well, state Failed, and the next frame arrives whole.
TEST(CInterfaceFrames, ANegativeLengthAndAShortFrameAre13) {
    RawPeer peer;
    peer.SendLength(-1);
    peer.SendLength(3); // its "body": what a server loop should not read on into
    EXPECT_EQ(peer.Read(), "13 NULL 8");
    EXPECT_EQ(peer.LastText(), "Error reading from pipe: a negative message length");

    RawPeer shortFrame;
    shortFrame.SendLength(100);
    shortFrame.Send("0123456789", 10);
    shortFrame.SendFrame("abc");
    EXPECT_EQ(shortFrame.Read(), "13 NULL 1");
    EXPECT_EQ(shortFrame.LastText(), "Error reading from pipe. Internal error: 0XD");
    EXPECT_EQ(shortFrame.Read(), "0 abc 9");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorEndsTheProcess = true; // rather than fail one allocation
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAllocatorEndsTheProcess = true;
#else
constexpr bool kAllocatorEndsTheProcess = false;
#endif
#else
constexpr bool kAllocatorEndsTheProcess = false;
#endif

// A length that memory cannot hold, with enough of its body sent for the
// reader to allocate for it, is 8, as for any allocation that fails.
TEST(CInterfaceFrames, ALengthMemoryCannotHoldIs8) {
    if (kAllocatorEndsTheProcess) {
        GTEST_SKIP() << "the sanitizer's allocator ends the process instead of failing";
    }
#if defined(_WIN32)
    if (sizeof(void*) == 8) {
        GTEST_SKIP() << "a 64-bit process can hold 2 GiB";
    }
#else
    // Address space for what the process has now and a little more.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    rlimit lower = before;
    lower.rlim_cur = 0;
    for (std::ifstream status("/proc/self/status"); status;) {
        std::string field;
        status >> field;
        if (field == "VmSize:") {
            status >> lower.rlim_cur;
            lower.rlim_cur = (lower.rlim_cur << 10) + (256u << 20);
            break;
        }
    }
    ASSERT_NE(lower.rlim_cur, 0u);
#endif
    RawPeer peer;
    peer.SendLength(0x7FFFFFFF);
    peer.Send(std::string(100 * 1024, 'z').data(), 100 * 1024); // fits the pipe at once
#if !defined(_WIN32)
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lower), 0);
#endif
    const std::string outcome = peer.Read();
#if !defined(_WIN32)
    setrlimit(RLIMIT_AS, &before);
#endif
    EXPECT_EQ(outcome, "8 NULL 8");
    EXPECT_NE(peer.LastText().find("memory"), std::string::npos) << peer.LastText();
}

// A client's reads within a limit of the host's: a longer message is
// dropped whole (NULL, size 0) and the next one arrives; one within it is
// delivered as ever.
TEST(CInterfaceFrames, AReadLimitDropsLongerMessagesAndTheNextArrives) {
    RawPeer peer;
    ASSERT_EQ(quillrun_set_read_limit(peer.Client(), 1000, nullptr), 0u);
    const std::string longer(300000, 'x');
    std::thread writer([&] {
        peer.SendFrame(longer);
        peer.SendFrame(std::string(1000, 'y'));
        peer.SendFrame("abc");
    });
    EXPECT_EQ(peer.Read().substr(0, 7), "0 NULL ");
    EXPECT_EQ(peer.Read().substr(0, 7), "0 yyyyy");
    EXPECT_EQ(peer.Read().substr(0, 5), "0 abc");
    writer.join();
    EXPECT_EQ(quillrun_set_read_limit(nullptr, 1000, nullptr), 87u);
}

// Runs `call` while another thread cancels it again and again until it
// returns; gives what it returned.
unsigned long CancelledUntilItReturns(const std::function<unsigned long()>& call) {
    const HANDLE self = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        while (!returned) {
            ::CancelSynchronousIo(self);
            std::this_thread::yield();
        }
    });
    const unsigned long code = call();
    returned = true;
    canceller.join();
    ::CloseHandle(self);
    return code;
}

// A server with a read limit: a frame that a cancelled read left half taken
// goes with its client. The next client's first read starts with that
// client's first frame, not with the rest of the last one's.
TEST(CInterfaceFrames, AReadLimitsFrameGoesWithItsConnection) {
    const std::wstring name = qrtest::UniquePipeName("c-limit-reconnect");
    const std::wstring path = L"\\\\.\\pipe\\" + name;
    quillrun_endpoint* server = nullptr;
    ASSERT_EQ(quillrun_server_new(qrtest::Narrow(name).c_str(), 1 << 20, 1 << 20, 1 << 20, 1,
                                  &server, nullptr),
              0u);
    ASSERT_EQ(quillrun_set_read_limit(server, 1 << 20, nullptr), 0u);
    const HANDLE first = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_EQ(quillrun_connect(server, nullptr), 0u);
    const std::int32_t announced = 3000;
    DWORD count = 0;
    ASSERT_TRUE(::WriteFile(first, &announced, sizeof announced, &count, nullptr));
    unsigned char* data = nullptr;
    int size = 0;
    EXPECT_EQ(CancelledUntilItReturns([&] { return quillrun_read(server, &data, &size, nullptr); }),
              995u);
    EXPECT_EQ(quillrun_disconnect(server, nullptr), 0u);
    ::CloseHandle(first);

    // The instance listens again once the server connects.
    unsigned long connected = 1;
    std::thread connecting([&] { connected = quillrun_connect(server, nullptr); });
    ASSERT_TRUE(::WaitNamedPipeW(path.c_str(), 20000));
    const HANDLE second = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
    connecting.join();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_EQ(connected, 0u);
    const std::int32_t three = 3;
    ASSERT_TRUE(::WriteFile(second, &three, sizeof three, &count, nullptr));
    ASSERT_TRUE(::WriteFile(second, "abc", 3, &count, nullptr));
    EXPECT_EQ(quillrun_read(server, &data, &size, nullptr), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), data == nullptr ? 0 : 3), "abc");
    EXPECT_EQ(size, 3);
    quillrun_free_buffer(server, &data);
    ::CloseHandle(second);
    quillrun_delete(&server);
}

} // namespace
