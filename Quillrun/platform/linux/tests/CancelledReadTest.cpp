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
#include <chrono>
#include <cstdint>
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

namespace {

// A cancel that is already there when the ring holds what the read wants:
// the read never waits, so the cancel is seen between its pieces or never.
TEST(CancelledRead, ACancelIsSeenThoughTheDataIsThere) {
    qrtest::HandServedClient pair;
    ASSERT_TRUE(pair.client);
    const std::uint32_t length = 8;
    ASSERT_TRUE(pair.Write(&length, sizeof length));
    ASSERT_TRUE(pair.Write("abcdefgh", 8));
    char buffer[16] = {};
    DWORD count = 0;
    {
        const qrlinux::CancellableCall call;
        const HANDLE self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
        ASSERT_TRUE(CancelSynchronousIo(self));
        CloseHandle(self);
        ASSERT_EQ(pair.client->Read(buffer, sizeof buffer, true, count), ERROR_OPERATION_ABORTED);
    }
    EXPECT_EQ(pair.client->Read(buffer, sizeof buffer, true, count), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, count), "abcdefgh") << "the cancelled read took nothing";
}

// A cancel that CancelSynchronousIo reports is never lost to a read that then
// succeeds: a read about to succeed commits first, and a cancel that came
// before fails it; one that comes after finds nothing to cancel (1168), as
// on Windows for an I/O that has completed.
TEST(CancelledRead, ACancelReportedIsNeverLostToASuccess) {
    const HANDLE self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    {
        const qrlinux::CancellableCall call;
        EXPECT_TRUE(qrlinux::CommitCall());
        SetLastError(0);
        EXPECT_FALSE(CancelSynchronousIo(self));
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    }
    {
        const qrlinux::CancellableCall call;
        EXPECT_TRUE(CancelSynchronousIo(self));
        EXPECT_FALSE(qrlinux::CommitCall());
    }
    CloseHandle(self);
}

// The same for a write that finds room in the ring: it sends nothing, and
// the next write goes out whole.
TEST(CancelledRead, ACancelIsSeenThoughAWriteHasRoom) {
    qrtest::HandServedClient pair;
    ASSERT_TRUE(pair.client);
    qrlinux::SharedState::Stream& toServer = pair.shared->streams[qrlinux::SharedState::kToServer];
    toServer.quota.store(1 << 20); // a write need not wait for its reader
    {
        const qrlinux::CancellableCall call;
        const HANDLE self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
        ASSERT_TRUE(CancelSynchronousIo(self));
        CloseHandle(self);
        EXPECT_EQ(pair.client->Write("abcdefgh", 8), ERROR_OPERATION_ABORTED);
    }
    EXPECT_EQ(toServer.head.load(), 0u) << "the cancelled write sent nothing";
    EXPECT_EQ(pair.client->Write("abcdefgh", 8), ERROR_SUCCESS);
    EXPECT_EQ(toServer.head.load(), 12u) << "a length and its body";
}

// Whether thread `tid` of this process sleeps in the kernel.
bool Sleeps(DWORD tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
}

// A read asleep for the rest of its message is woken by this end's close
// just as the rest arrives: it fails with the close's code, not as if the
// peer's bytes had ended its wait.
TEST(CancelledRead, AWaitThatTheCloseEndedIsNoSuccess) {
    qrtest::HandServedClient pair;
    ASSERT_TRUE(pair.client);
    const std::uint32_t length = 8;
    ASSERT_TRUE(pair.Write(&length, sizeof length));
    ASSERT_TRUE(pair.Write("abcd", 4));
    const auto tid = std::make_shared<std::atomic<DWORD>>(0);
    const auto code = std::make_shared<std::atomic<DWORD>>(0);
    qrtest::BoundedCall read([reader = pair.client, tid, code] {
        *tid = GetCurrentThreadId();
        char buffer[16];
        DWORD count = 0;
        *code = reader->Read(buffer, sizeof buffer, true, count);
    });
    while (*tid == 0 || pair.toClient->readerWaiting.load() == 0 || !Sleeps(*tid)) {
        std::this_thread::yield();
    }
    // The rest, with no wake-up: only the close wakes the reader.
    pair.ring->Put(reinterpret_cast<const unsigned char*>("efgh"), 4);
    pair.ring->Publish();
    pair.client->Sever(qrlinux::SharedState::kClientClosed, ERROR_BROKEN_PIPE);
    ASSERT_TRUE(read.EndsWithinTheBound());
    EXPECT_EQ(code->load(), ERROR_BROKEN_PIPE);
}

// A peer that keeps the ring full of one endless message: a long read never
// waits, and still ends within moments of a cancel (995) or of this end's
// close (109). Records how long after.
TEST(CancelledRead, ACancelOrACloseEndsAReadThatDataKeepsComingFor) {
    constexpr DWORD kBuffer = 512u << 20; // far more than the ring, touched only as it fills
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "cancelled");
        qrtest::HandServedClient pair;
        ASSERT_TRUE(pair.client);
        const std::uint32_t length = 0x7FFFFFFF;
        ASSERT_TRUE(pair.Write(&length, sizeof length));
        // Short of filling the read until it is stopped, so that it cannot
        // end on its own however the threads are scheduled.
        const auto stop = std::make_shared<std::atomic<bool>>(false);
        const auto stopping = std::make_shared<std::atomic<bool>>(false);
        std::thread feeder([&pair, stop, stopping] {
            static const unsigned char piece[16384] = {};
            std::size_t fed = 0;
            while (!*stop) {
                std::size_t room = 0;
                if (!pair.ring->Room(room) || room == 0 ||
                    (!*stopping && fed + sizeof piece > kBuffer / 2)) {
                    std::this_thread::yield();
                } else {
                    const std::size_t now = std::min(room, sizeof piece);
                    pair.Write(piece, now);
                    fed += now;
                }
            }
        });
        const auto tid = std::make_shared<std::atomic<DWORD>>(0);
        const auto code = std::make_shared<std::atomic<DWORD>>(0);
        const auto endedNs = std::make_shared<std::atomic<std::int64_t>>(0);
        std::shared_ptr<unsigned char> buffer(new unsigned char[kBuffer],
                                              std::default_delete<unsigned char[]>());
        qrtest::BoundedCall read([reader = pair.client, buffer, tid, code, endedNs] {
            const qrlinux::CancellableCall call;
            *tid = GetCurrentThreadId();
            DWORD count = 0;
            *code = reader->Read(buffer.get(), kBuffer, true, count);
            *endedNs = std::chrono::steady_clock::now().time_since_epoch().count();
        });
        // Once the read has taken a few rings' worth, well before its end.
        while (*tid == 0 || pair.toClient->tail.load() < 8 * qrlinux::SharedState::kRingSize) {
            std::this_thread::yield();
        }
        const auto stoppedAt = std::chrono::steady_clock::now();
        *stopping = true;
        if (close) {
            pair.client->Sever(qrlinux::SharedState::kClientClosed, ERROR_BROKEN_PIPE);
        } else {
            ASSERT_TRUE(qrtest::CancelCallOf(*tid));
        }
        ASSERT_TRUE(read.EndsWithinTheBound());
        *stop = true;
        feeder.join();
        const auto lateNs = *endedNs - stoppedAt.time_since_epoch().count();
        RecordProperty(close ? "close_to_end_us" : "cancel_to_end_us",
                       std::to_string(lateNs / 1000));
        EXPECT_EQ(code->load(), close ? ERROR_BROKEN_PIPE : ERROR_OPERATION_ABORTED);
    }
}

} // namespace
