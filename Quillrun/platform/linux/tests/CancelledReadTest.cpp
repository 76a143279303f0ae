// A read cancelled while it waits inside a message (its writer has sent
// only part of it so far) gives back what it took: the next read gets the
// whole message, and what it took is held once only. A peer of the layer's
// own writes here only whole messages at once, so the half message is put
// into the ring by hand.
#include "BoundedCall.h"
#include "Cancel.h"
#include "HandServedClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

// A read of the client's on a thread of its own, which the test cancels.
// What the thread uses is shared with it, in case it hangs.
class CancelledRead {
public:
    CancelledRead(std::shared_ptr<qrlinux::Channel> reader, std::shared_ptr<void> buffer,
                  DWORD size)
        : m_call([tid = m_tid, code = m_code, reader, buffer, size] {
              const qrlinux::CancellableCall call;
              *tid = GetCurrentThreadId();
              DWORD count = 0;
              *code = reader->Read(buffer.get(), size, true, count);
          }) {}
    // Cancels it once `taken` holds: what it returned, or 0 if it hung.
    template <class Taken> DWORD CancelOnce(const Taken& taken) {
        while (*m_tid == 0 || !taken()) {
            std::this_thread::yield();
        }
        return qrtest::CancelCallOf(*m_tid) && m_call.EndsWithinTheBound() ? m_code->load() : 0;
    }

private:
    std::shared_ptr<std::atomic<DWORD>> m_tid = std::make_shared<std::atomic<DWORD>>(0);
    std::shared_ptr<std::atomic<DWORD>> m_code = std::make_shared<std::atomic<DWORD>>(0);
    qrtest::BoundedCall m_call;
};

TEST(CancelledRead, GivesBackThePartOfTheMessageItTook) {
    qrtest::HandServedClient pair;
    ASSERT_TRUE(pair.client);
    const std::uint32_t length = 8;
    ASSERT_TRUE(pair.Write(&length, sizeof length));
    ASSERT_TRUE(pair.Write("abcd", 4));

    CancelledRead read(pair.client, std::make_shared<std::array<char, 16>>(), 16);
    EXPECT_EQ(read.CancelOnce([] { return true; }), ERROR_OPERATION_ABORTED);

    ASSERT_TRUE(pair.Write("efgh", 4));
    char again[16] = {};
    DWORD count = 0;
    EXPECT_EQ(pair.client->Read(again, sizeof again, true, count), ERROR_SUCCESS);
    EXPECT_EQ(std::string(again, count), "abcdefgh");
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kShadowsMemory = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kShadowsMemory = true;
#else
constexpr bool kShadowsMemory = false;
#endif
#else
constexpr bool kShadowsMemory = false;
#endif

// A figure of /proc/self/status, in kB.
std::size_t StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::stoul(line.substr(std::strlen(field)));
        }
    }
    return 0;
}

// A message far larger than the ring, cancelled after most of it: what the
// read took is held once, not in its buffer and again where it is kept.
TEST(CancelledRead, HoldsWhatItGivesBackOnce) {
    if (kShadowsMemory) {
        GTEST_SKIP() << "the sanitizer's shadow of every byte counts in the figures";
    }
    constexpr std::size_t kMessage = 64 << 20;
    constexpr std::size_t kSent = 48 << 20;
    qrtest::HandServedClient pair;
    ASSERT_TRUE(pair.client);
    const auto byteAt = [](std::size_t at) {
        return static_cast<unsigned char>(at * 7 + at / 4096);
    };
    // Puts the message's bytes [from, to) into the ring as the reader takes them.
    const auto send = [&](std::size_t from, std::size_t to) {
        unsigned char piece[16384];
        while (from < to) {
            std::size_t room = 0;
            ASSERT_TRUE(pair.ring->Room(room));
            const std::size_t count = std::min({room, sizeof piece, to - from});
            for (std::size_t i = 0; i < count; ++i) {
                piece[i] = byteAt(from + i);
            }
            if (count == 0) {
                std::this_thread::yield();
            } else {
                ASSERT_TRUE(pair.Write(piece, count));
            }
            from += count;
        }
    };
    const std::uint32_t length = kMessage;
    ASSERT_TRUE(pair.Write(&length, sizeof length));

    std::shared_ptr<unsigned char> buffer(new unsigned char[kMessage], // not touched yet
                                          std::default_delete<unsigned char[]>());
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts here
    const std::size_t residentKb = StatusKb("VmRSS:");
    {
        CancelledRead read(pair.client, buffer, kMessage);
        send(0, kSent);
        const auto allTaken = [&] {
            return pair.toClient->tail.load() == pair.toClient->head.load();
        };
        EXPECT_EQ(read.CancelOnce(allTaken), ERROR_OPERATION_ABORTED);
    }
    const std::size_t peakKb = StatusKb("VmHWM:") - residentKb;
    const std::size_t heldKb = StatusKb("VmRSS:") - residentKb;
    RecordProperty("peak_kb_over_start", std::to_string(peakKb));
    RecordProperty("held_kb_after", std::to_string(heldKb));
    const std::size_t sentKb = kSent / 1024;
    EXPECT_LT(peakKb, sentKb + sentKb / 4) << "held twice on the way";
    EXPECT_LT(heldKb, sentKb + sentKb / 8) << "held beyond what it gives back";

    // The next read gets the whole message.
    buffer.reset();
    std::unique_ptr<unsigned char[]> again(new unsigned char[kMessage]);
    std::thread rest([&] { send(kSent, kMessage); });
    DWORD count = 0;
    EXPECT_EQ(pair.client->Read(again.get(), kMessage, true, count), ERROR_SUCCESS);
    rest.join();
    ASSERT_EQ(count, kMessage);
    std::size_t wrong = 0;
    for (std::size_t at = 0; at < kMessage; ++at) {
        wrong += again[at] != byteAt(at) ? 1u : 0u;
    }
    EXPECT_EQ(wrong, 0u);
}

} // namespace
