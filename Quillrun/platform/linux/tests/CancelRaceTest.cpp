// A cancel that races with the end of its call: the call's thread and the
// canceller change the thread's call state without a lock, so a cancel that
// comes as the call ends must be taken back with it and never reach the
// thread's next call.
#include "Cancel.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

namespace {

TEST(CancelRace, NoCancelOutlivesTheCallItCameFor) {
    const HANDLE self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    ASSERT_NE(self, nullptr) << GetLastError();
    std::atomic<bool> stop{false};
    std::atomic<long> cancels{0};
    std::thread canceller([&] {
        while (!stop) {
            cancels += CancelSynchronousIo(self) ? 1 : 0;
        }
    });
    for (long call = 0; call < 20000 || cancels == 0; ++call) {
        const qrlinux::CancellableCall ending; // cancelled or not, it ends at once
    }
    stop = true;
    canceller.join();
    EXPECT_TRUE(CloseHandle(self));

    // Nobody cancels now: the thread's next call finds no cancel, and its
    // descriptor shows none.
    const qrlinux::CancellableCall next;
    EXPECT_FALSE(qrlinux::CancelRequested());
    pollfd cancel{qrlinux::CancelDescriptor(), POLLIN, 0};
    EXPECT_EQ(poll(&cancel, 1, 0), 0) << "a cancel's wake-up outlived its call";
}

} // namespace
