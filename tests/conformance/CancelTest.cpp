// CancelSynchronousIo: another thread ends a blocked call with 995, and
// what the pipe is worth afterwards.
#include "Conformance.h"

#include <chrono>
#include <string>
#include <thread>

namespace qrconf {
namespace {

// Cancels the call `blocked` makes, once it is in it: a cancel that comes
// before the call is pending finds nothing (1168) and is tried again.
::testing::AssertionResult CancelCall(Background& blocked) {
    if (!blocked.WaitStarted()) {
        return ::testing::AssertionFailure() << "the call never started";
    }
    // The cancel takes a thread handle, not a pipe: it ends whatever synchronous call that thread
    // is blocked in.
    const HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, blocked.CallerId());
    if (thread == nullptr) {
        return ::testing::AssertionFailure() << "OpenThread failed with " << GetLastError();
    }
    blocked.Release();
    const auto deadline = std::chrono::steady_clock::now() + qrtest::Bound();
    ::testing::AssertionResult result = ::testing::AssertionFailure() << "never pending";
    // If the deadline passes with nothing but 1168, the result stays "never pending".
    while (std::chrono::steady_clock::now() < deadline) {
        // Reset each round, so that an ERROR_NOT_FOUND left by the round before cannot pass for
        // this call's answer.
        SetLastError(kPoison);
        if (CancelSynchronousIo(thread)) {
            result = ::testing::AssertionSuccess();
            break;
        }
        // Only 1168 is worth another try; any other error ends the loop as a failure.
        if (GetLastError() != ERROR_NOT_FOUND) {
            result = ::testing::AssertionFailure()
                     << "CancelSynchronousIo failed with " << GetLastError();
            break;
        }
        std::this_thread::yield();
    }
    // Success, error and timeout all leave the loop to here, so the handle is closed on each of
    // them.
    CloseHandle(thread);
    return result;
}

using Cancel = PipeTest;

TEST_F(Cancel, AConnectWaitingForAClientEndsAndTheInstanceStillListens) {
    OwnedHandle server = NewInstance();
    HANDLE instance = server.Get();
    Background connect([instance] { return Connect(instance); });
    ASSERT_TRUE(CancelCall(connect));
    EXPECT_TRUE(FailedWith(connect.Result(), ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(connect.ReturnedEarly());

    OwnedHandle client = NewClient();
    // The client came in before this connect, which Win32 reports as a failure with
    // ERROR_PIPE_CONNECTED although the two ends are joined. NewClient could get in only because
    // the instance was still listening after the cancel.
    EXPECT_TRUE(FailedWith(Connect(instance), ERROR_PIPE_CONNECTED));
    EXPECT_TRUE(Delivers(client.Get(), instance, "after the cancel"));
}

TEST_F(Cancel, AReadWaitingForAMessageEndsAndConsumesNothing) {
    Connection connection = NewConnection();
    HANDLE client = connection.client.Get();
    Background read([client] { return ReadText(client).outcome; });
    ASSERT_TRUE(CancelCall(read));
    EXPECT_TRUE(FailedWith(read.Result(), ERROR_OPERATION_ABORTED));
    // Had the cancelled read taken anything, this message would not arrive as it was sent.
    EXPECT_TRUE(Delivers(connection.server.Get(), client, "the next message, whole"));
}

TEST_F(Cancel, AFlushWaitingForTheReaderEndsAndTheDataStays) {
    Connection connection = NewConnection();
    HANDLE server = connection.server.Get();
    // Three bytes fit in the pipe's buffer, so the write returns with no reader, and the flush
    // then has unread data to wait for.
    ASSERT_TRUE(Succeeded(Write(server, "abc"), 3));
    Background flush([server] { return Flush(server); });
    ASSERT_TRUE(CancelCall(flush));
    EXPECT_TRUE(FailedWith(flush.Result(), ERROR_OPERATION_ABORTED));
    const Received received = ReadText(connection.client.Get());
    EXPECT_TRUE(Succeeded(received.outcome, 3));
    EXPECT_EQ(received.data, "abc");
}

TEST_F(Cancel, AWriteWaitingForRoomEnds) {
    Connection connection = NewConnection();
    HANDLE server = connection.server.Get();
    const std::string message = Pattern(200000); // far over the 4 KiB buffer
    // The message is captured by reference: it is declared before the Background, so it is
    // destroyed after it.
    Background write([server, &message] { return Write(server, message); });
    ASSERT_TRUE(CancelCall(write));
    EXPECT_TRUE(FailedWith(write.Result(), ERROR_OPERATION_ABORTED));
}

TEST_F(Cancel, AWaitForABusyPipeEnds) {
    Connection connection = NewConnection(); // its only instance is taken
    const std::wstring path = Path();
    // The cancel has to come well within these 10 seconds: a wait that ran out would end with a
    // timeout error, not with 995.
    Background wait([path] { return WaitForPipe(path, 10000); });
    ASSERT_TRUE(CancelCall(wait));
    EXPECT_TRUE(FailedWith(wait.Result(), ERROR_OPERATION_ABORTED));
}

TEST_F(Cancel, AThreadInNoCallIsNotFoundAndNothingIsRemembered) {
    Connection connection = NewConnection();
    const HANDLE self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    ASSERT_NE(self, nullptr) << GetLastError();
    SetLastError(kPoison);
    // Called once, with no retry as in CancelCall: this thread is running the test, so it has no
    // blocked call, and 1168 is the answer wanted.
    EXPECT_FALSE(CancelSynchronousIo(self));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_TRUE(CloseHandle(self));
    // The next call of this thread is not cancelled.
    HANDLE server = connection.server.Get();
    // The write runs on another thread so that the read below is this thread's next pipe call; a
    // remembered cancel would end it with 995 instead of the 5 bytes of "later".
    Background write([server] { return Write(server, "later"); });
    EXPECT_TRUE(Succeeded(ReadText(connection.client.Get()).outcome, 5));
    EXPECT_TRUE(Succeeded(write.Result(), 5));
}

} // namespace
} // namespace qrconf
