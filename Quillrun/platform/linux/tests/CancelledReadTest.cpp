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

#include <atomic>
#include <chrono>
#include <cstring>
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

} // namespace
