// A read cancelled while it waits inside a message (its writer has sent
// only part of it so far) gives back what it took: the next read gets the
// whole message. A peer of the layer's own writes here only whole messages
// at once, so the half message is put into the ring by hand.
#include "Cancel.h"
#include "Channel.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using qrlinux::Channel;
using qrlinux::UniqueFd;

// Puts bytes into the ring the reader reads, and wakes it if it sleeps.
void WriteRaw(qrlinux::RingWriter& ring, qrlinux::SharedState::Stream& stream, int data,
              const void* bytes, std::size_t size) {
    ring.Put(static_cast<const unsigned char*>(bytes), size);
    ring.Publish();
    if (stream.readerWaiting.exchange(0) != 0) {
        ASSERT_EQ(write(data, "", 1), 1);
    }
}

TEST(CancelledRead, GivesBackThePartOfTheMessageItTook) {
    int data[2];
    int control[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, data), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, control), 0);
    const UniqueFd writer(data[0]);
    const UniqueFd writerControl(control[0]);
    const UniqueFd memfd(memfd_create("cancelled-read", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    qrlinux::SharedState* shared = qrlinux::MapSharedState(memfd.Get(), true);
    ASSERT_NE(shared, nullptr);
    Channel reader(Channel::Side::Client, UniqueFd(data[1]), UniqueFd(control[1]), shared);
    qrlinux::SharedState::Stream& stream = shared->streams[qrlinux::SharedState::kToClient];
    qrlinux::RingWriter ring(stream.head, stream.tail,
                             qrlinux::RingOf(shared, qrlinux::SharedState::kToClient),
                             qrlinux::SharedState::kRingSize);

    const std::uint32_t length = 8;
    WriteRaw(ring, stream, writer.Get(), &length, sizeof length);
    WriteRaw(ring, stream, writer.Get(), "abcd", 4);

    std::atomic<DWORD> tid{0};
    std::atomic<DWORD> code{0};
    std::thread blocked([&] {
        tid = GetCurrentThreadId();
        const qrlinux::CancellableCall call;
        char buffer[16];
        DWORD count = 0;
        code = reader.Read(buffer, sizeof buffer, true, count);
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    const HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, tid);
    ASSERT_NE(thread, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!CancelSynchronousIo(thread) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(GetLastError(), ERROR_NOT_FOUND);
        std::this_thread::yield();
    }
    blocked.join();
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_EQ(code, ERROR_OPERATION_ABORTED);

    WriteRaw(ring, stream, writer.Get(), "efgh", 4);
    char buffer[16] = {};
    DWORD count = 0;
    EXPECT_EQ(reader.Read(buffer, sizeof buffer, true, count), ERROR_SUCCESS);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(std::string(buffer, count), "abcdefgh");
}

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
    constexpr std::size_t kMessage = 64 << 20;
    constexpr std::size_t kSent = 48 << 20;
    int data[2];
    int control[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, data), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, control), 0);
    const UniqueFd writer(data[0]);
    const UniqueFd writerControl(control[0]);
    const UniqueFd memfd(memfd_create("cancelled-read", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    qrlinux::SharedState* shared = qrlinux::MapSharedState(memfd.Get(), true);
    ASSERT_NE(shared, nullptr);
    Channel reader(Channel::Side::Client, UniqueFd(data[1]), UniqueFd(control[1]), shared);
    qrlinux::SharedState::Stream& stream = shared->streams[qrlinux::SharedState::kToClient];
    qrlinux::RingWriter ring(stream.head, stream.tail,
                             qrlinux::RingOf(shared, qrlinux::SharedState::kToClient),
                             qrlinux::SharedState::kRingSize);
    const auto byteAt = [](std::size_t at) {
        return static_cast<unsigned char>(at * 7 + at / 4096);
    };
    // Puts the message's bytes [from, to) into the ring as the reader takes them.
    const auto send = [&](std::size_t from, std::size_t to) {
        unsigned char piece[16384];
        while (from < to) {
            std::size_t room = 0;
            ASSERT_TRUE(ring.Room(room));
            const std::size_t count = std::min({room, sizeof piece, to - from});
            for (std::size_t i = 0; i < count; ++i) {
                piece[i] = byteAt(from + i);
            }
            if (count != 0) {
                WriteRaw(ring, stream, writer.Get(), piece, count);
            } else {
                std::this_thread::yield();
            }
            from += count;
        }
    };
    const std::uint32_t length = kMessage;
    WriteRaw(ring, stream, writer.Get(), &length, sizeof length);

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kMessage]); // not touched yet
    std::ofstream("/proc/self/clear_refs") << "5";                        // the peak starts here
    const std::size_t residentKb = StatusKb("VmRSS:");
    std::atomic<DWORD> tid{0};
    std::atomic<DWORD> code{0};
    std::thread blocked([&] {
        const qrlinux::CancellableCall call;
        tid = GetCurrentThreadId();
        DWORD count = 0;
        code = reader.Read(buffer.get(), kMessage, true, count);
    });
    send(0, kSent);
    while (stream.tail.load() != stream.head.load()) {
        std::this_thread::yield(); // until the read has taken all that was sent
    }
    const HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, tid);
    ASSERT_NE(thread, nullptr);
    while (!CancelSynchronousIo(thread)) {
        ASSERT_EQ(GetLastError(), ERROR_NOT_FOUND);
        std::this_thread::yield();
    }
    blocked.join();
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_EQ(code, ERROR_OPERATION_ABORTED);
    const std::size_t sentKb = kSent / 1024;
    RecordProperty("peak_kb_over_taken", std::to_string(StatusKb("VmHWM:") - residentKb));
    RecordProperty("held_kb_after", std::to_string(StatusKb("VmRSS:") - residentKb));
    EXPECT_LT(StatusKb("VmHWM:") - residentKb, sentKb + sentKb / 4) << "held twice on the way";
    EXPECT_LT(StatusKb("VmRSS:") - residentKb, sentKb + sentKb / 8)
        << "held beyond what it gives back";

    // The next read gets the whole message.
    buffer.reset();
    std::unique_ptr<unsigned char[]> again(new unsigned char[kMessage]);
    std::thread rest([&] { send(kSent, kMessage); });
    DWORD count = 0;
    EXPECT_EQ(reader.Read(again.get(), kMessage, true, count), ERROR_SUCCESS);
    rest.join();
    ASSERT_EQ(count, kMessage);
    std::size_t wrong = 0;
    for (std::size_t at = 0; at < kMessage; ++at) {
        wrong += again[at] != byteAt(at) ? 1u : 0u;
    }
    EXPECT_EQ(wrong, 0u);
}

} // namespace
