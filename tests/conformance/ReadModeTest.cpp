// Reads in message and byte read mode, switching between them, and writes
// larger than the pipe's buffer.
#include "Conformance.h"

#include <cstring>

namespace qrconf {
namespace {

using ReadMode = PipeTest;

// Each message-mode case runs in both directions: the server end is created
// in message read mode, the client end is switched to it.
constexpr End kWriters[] = {End::Server, End::Client};

// Both messages are queued before the first read, so a reader that lost the boundary could hand
// out AAAABBBBBB, 10 bytes, at once. The lengths 4 and 6 differ, which also shows a swapped order
// or a count taken from the wrong message.
TEST_F(ReadMode, MessageModeDeliversOneMessagePerRead) {
    for (const End writer : kWriters) {
        SCOPED_TRACE(::testing::PrintToString(writer) + " writes");
        Connection connection = NewConnection();
        ASSERT_TRUE(Succeeded(Write(connection.Of(writer).Get(), "AAAA"), 4));
        ASSERT_TRUE(Succeeded(Write(connection.Of(writer).Get(), "BBBBBB"), 6));
        for (const std::string expected : {"AAAA", "BBBBBB"}) {
            const Received received = ReadText(connection.PeerOf(writer).Get());
            EXPECT_TRUE(Succeeded(received.outcome, static_cast<DWORD>(expected.size())));
            EXPECT_EQ(received.data, expected);
        }
    }
}

TEST_F(ReadMode, AMessageLongerThanTheBufferGives234AndKeepsTheRest) {
    const std::string message = Pattern(100);
    for (const End writer : kWriters) {
        SCOPED_TRACE(::testing::PrintToString(writer) + " writes");
        Connection connection = NewConnection();
        ASSERT_TRUE(Succeeded(Write(connection.Of(writer).Get(), message), 100));
        // Queued behind the long message before any read, so that a read running past the end of
        // the 100 bytes would pick up its text.
        ASSERT_TRUE(Succeeded(Write(connection.Of(writer).Get(), "next"), 4));
        HANDLE reader = connection.PeerOf(writer).Get();

        // A read of no bytes takes nothing from the message.
        char none = 'x';
        EXPECT_TRUE(MoreData(Read(reader, &none, 0), 0));
        std::string got;
        const struct {
            DWORD size;
            // The sizes add up to the 100 bytes written. After 10 + 30 + 30 there are 30 left, and
            // the last buffer is filled exactly: with nothing left over this is a success, not
            // ERROR_MORE_DATA.
            bool last;
        } pieces[] = {{10, false}, {30, false}, {30, false}, {30, true}};
        for (const auto& piece : pieces) {
            const Received received = ReadText(reader, piece.size);
            // A partial read still fills its whole buffer, so the count equals the piece's size in
            // both outcomes; only the success flag and the error tell them apart.
            EXPECT_TRUE(piece.last ? Succeeded(received.outcome, piece.size)
                                   : MoreData(received.outcome, piece.size));
            got += received.data;
        }
        EXPECT_EQ(got, message);
        const Received next = ReadText(reader);
        EXPECT_TRUE(Succeeded(next.outcome, 4));
        EXPECT_EQ(next.data, "next");
    }
}

TEST_F(ReadMode, ZeroByteMessagesAreRealMessages) {
    for (const End writer : kWriters) {
        SCOPED_TRACE(::testing::PrintToString(writer) + " writes");
        Connection connection = NewConnection();
        HANDLE writing = connection.Of(writer).Get();
        // Two ways to write nothing, an empty string and a null pointer with size 0. Each must
        // queue one message of its own, so the reader has to take two empty ones before it gets to
        // "abc".
        ASSERT_TRUE(Succeeded(Write(writing, ""), 0));
        ASSERT_TRUE(Succeeded(Write(writing, nullptr, 0), 0));
        ASSERT_TRUE(Succeeded(Write(writing, "abc"), 3));

        HANDLE reader = connection.PeerOf(writer).Get();
        EXPECT_TRUE(Succeeded(ReadText(reader).outcome, 0));
        char none = 'x';
        // Unlike a 0-byte read of a longer message, which gives ERROR_MORE_DATA and takes nothing,
        // this one covers its whole message and must remove it. If it did not, the next read would
        // return 0 bytes instead of "abc".
        EXPECT_TRUE(Succeeded(Read(reader, &none, 0), 0)); // fits a buffer of no bytes
        const Received received = ReadText(reader);
        EXPECT_TRUE(Succeeded(received.outcome, 3));
        EXPECT_EQ(received.data, "abc");
    }
}

TEST_F(ReadMode, AClientStartsInByteModeAndSwitchesBothWays) {
    // With false the client keeps the mode it was opened in; the other tests that call
    // NewConnection() rely on a client already switched to message mode.
    Connection connection = NewConnection(false);
    const Outcome server = HandleState(connection.server.Get());
    // The count carries the mode flags here. An error still equal to kPoison means that the
    // successful call left the last error as it was.
    EXPECT_TRUE(server.ok && server.error == kPoison) << server;
    // PIPE_NOWAIT is in the mask so that the comparison also demands a blocking handle: only the
    // message bit may be set. PIPE_READMODE_BYTE and PIPE_WAIT are both 0, so in the byte mode
    // rows below both bits must be clear.
    EXPECT_EQ(server.count & (PIPE_READMODE_MESSAGE | PIPE_NOWAIT), PIPE_READMODE_MESSAGE);

    const struct {
        const char* name;
        DWORD mode; // to switch to first; kPoison: none
        DWORD expected;
    } steps[] = {
        {"freshly opened", kPoison, PIPE_READMODE_BYTE},
        {"switched to message mode", PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_READMODE_MESSAGE},
        {"switched back to byte mode", PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_READMODE_BYTE},
    };
    // The steps share one client handle and build on each other: the first must see it before any
    // switch, and the last proves something only after message mode was really on.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.mode != kPoison) {
            EXPECT_TRUE(Succeeded(SetReadMode(connection.client.Get(), step.mode)));
        }
        const Outcome client = HandleState(connection.client.Get());
        EXPECT_TRUE(client.ok && client.error == kPoison) << client;
        EXPECT_EQ(client.count & (PIPE_READMODE_MESSAGE | PIPE_NOWAIT), step.expected);
    }
}

TEST_F(ReadMode, ByteModeRunsMessagesTogether) {
    Connection connection = NewConnection(false);
    HANDLE server = connection.server.Get();
    HANDLE client = connection.client.Get();
    // All 9 bytes are written before the first read. A byte read returns what is there at the
    // moment, so writing in between could make the counts below come out shorter.
    for (const char* message : {"12", "345", "6789"}) {
        ASSERT_TRUE(Succeeded(Write(server, message), static_cast<DWORD>(std::strlen(message))));
    }
    // A byte read takes what is there, across messages, up to its size, and
    // a short read is no error.
    const struct {
        DWORD size;
        const char* expected;
    } reads[] = {{4, "1234"}, {1, "5"}, {4096, "6789"}};
    for (const auto& read : reads) {
        const Received received = ReadText(client, read.size);
        EXPECT_TRUE(Succeeded(received.outcome, static_cast<DWORD>(std::strlen(read.expected))));
        EXPECT_EQ(received.data, read.expected);
    }
}

TEST_F(ReadMode, ByteModeReadsAnEmptyMessageAsZeroBytes) {
    if (UnderWine()) {
        GTEST_SKIP() << "Wine 8.0 hides an empty message from a byte-mode reader; Windows' own "
                        "pipe tests read it as 0 bytes";
    }
    Connection connection = NewConnection(false);
    ASSERT_TRUE(Succeeded(Write(connection.server.Get(), ""), 0));
    // Written before the first read, so that a pipe that dropped the empty message shows "Z" in
    // the first read rather than leaving it blocked.
    ASSERT_TRUE(Succeeded(Write(connection.server.Get(), "Z"), 1));
    const Received empty = ReadText(connection.client.Get());
    EXPECT_TRUE(Succeeded(empty.outcome, 0));
    const Received next = ReadText(connection.client.Get());
    EXPECT_TRUE(Succeeded(next.outcome, 1));
    EXPECT_EQ(next.data, "Z");
}

TEST_F(ReadMode, AZeroByteReadInByteModeWaitsForDataOrThePeersEnd) {
    Connection connection = NewConnection(false);
    HANDLE client = connection.client.Get();
    // Captured by reference, so it is declared before the background call and outlives it.
    char none = 0;
    Background waiting([client, &none] { return Read(client, &none, 0); });
    ASSERT_TRUE(waiting.WaitStarted());
    // Release marks the point from which the read may return. It has to come before the write:
    // afterwards, a read that woke promptly would count as early.
    waiting.Release();
    ASSERT_TRUE(Succeeded(Write(connection.server.Get(), "x"), 1));
    // The arrival of "x" ends the wait, but the count is 0 and the byte stays in the pipe for the
    // next read.
    EXPECT_TRUE(Succeeded(waiting.Result(), 0));
    EXPECT_FALSE(waiting.ReturnedEarly()) << "returned before there was anything to read";
    const Received data = ReadText(client);
    EXPECT_TRUE(Succeeded(data.outcome, 1)) << "the 0-byte read took nothing";
    EXPECT_EQ(data.data, "x");

    // The pipe is drained by now, so the read finds neither data nor a writer and must fail
    // instead of waiting.
    ASSERT_TRUE(Succeeded(connection.server.Close()));
    EXPECT_TRUE(FailedWith(Read(client, &none, 0), ERROR_BROKEN_PIPE));
}

TEST_F(ReadMode, AShortMessageLeavesTheRestOfTheBufferAlone) {
    Connection connection = NewConnection();
    HANDLE server = connection.server.Get();
    // A 2-byte length read into a 4-byte int, and the message after it.
    ASSERT_TRUE(Succeeded(Write(server, std::string("\x03\x00", 2)), 2));
    ASSERT_TRUE(Succeeded(Write(server, "abc"), 3));
    unsigned char buffer[16];
    // A filler other than 0 shows a read that clears the unused part of the buffer. Code that
    // reads a 2-byte length into an int preset to 0 gets the right value only if the upper bytes
    // stay as they were.
    std::memset(buffer, 0xAA, sizeof buffer);
    // The buffer has room for "abc" as well, yet the read must stop at the end of its message: 2
    // bytes, not 5.
    EXPECT_TRUE(Succeeded(Read(connection.client.Get(), buffer, sizeof buffer), 2));
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(buffer[1], 0);
    for (std::size_t i = 2; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], 0xAA) << "byte " << i << " was written";
    }
    const Received next = ReadText(connection.client.Get());
    EXPECT_TRUE(Succeeded(next.outcome, 3));
    EXPECT_EQ(next.data, "abc");
}

TEST_F(ReadMode, AWriteBlocksWhileThePeersBufferIsFull) {
    Connection connection = NewConnection();
    const std::string message = Pattern(1 << 20);
    HANDLE server = connection.server.Get();
    // The write needs a thread of its own, since it returns only after this thread has read. It
    // uses the message by reference, which therefore has to outlive it.
    Background write([server, &message] { return Write(server, message); });
    ASSERT_TRUE(write.WaitStarted());

    // Sized for the whole message at once, so that the two reads land next to each other and one
    // comparison covers content and order.
    std::string got(message.size(), '\0');
    ASSERT_TRUE(MoreData(Read(connection.client.Get(), &got[0], 4096), 4096));
    // Nearly all of the message is still unread: it cannot be in a buffer of
    // 4 KiB, so the write goes on until the last read.
    write.Release();
    // 1048576 - 4096 = 1044480 bytes, exactly what is left, so this read ends the message with
    // success and lets the write finish.
    const DWORD rest = static_cast<DWORD>(message.size()) - 4096;
    EXPECT_TRUE(Succeeded(Read(connection.client.Get(), &got[4096], rest), rest));
    // Compared inside EXPECT_TRUE, so that a failure does not print two strings of 1 MiB.
    EXPECT_TRUE(got == message);
    EXPECT_TRUE(Succeeded(write.Result(), static_cast<DWORD>(message.size())));
    EXPECT_FALSE(write.ReturnedEarly()) << "returned while most of the message was unread";
}

TEST_F(ReadMode, A64MiBMessageArrivesWholeInOneRead) {
    Connection connection = NewConnection();
    const std::string message = Pattern(64u << 20);
    const std::string next = "the next message";
    HANDLE client = connection.client.Get();
    // The second message follows only if the first was written; otherwise the first failure is
    // what the test sees. On success the result is that of the second write, hence the expected
    // count of 16 at the end.
    Background write([client, &message, &next] {
        const Outcome outcome = Write(client, message);
        return outcome.ok ? Write(client, next) : outcome;
    });

    // One byte more than the message: a read that ran on into the next message would return
    // 67108865 bytes instead of 67108864.
    std::string got(message.size() + 1, '\0');
    const Outcome read = Read(connection.server.Get(), &got[0], static_cast<DWORD>(got.size()));
    EXPECT_TRUE(Succeeded(read, static_cast<DWORD>(message.size())));
    // Drops the spare byte, without which the strings could never be equal.
    got.resize(message.size());
    EXPECT_TRUE(got == message) << "the message arrived changed";
    const Received received = ReadText(connection.server.Get());
    EXPECT_EQ(received.data, next);
    EXPECT_TRUE(Succeeded(write.Result(), static_cast<DWORD>(next.size())));
}

} // namespace
} // namespace qrconf
