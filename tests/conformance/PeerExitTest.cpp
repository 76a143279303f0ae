// What an end sees when its peer closes, exits without closing or is killed
// in the middle of a message; and whose process is at the other end.
#include "Conformance.h"

#include <csignal>
#include <string>

namespace qrconf {
namespace {

// The end named by the parameter closes; the other one stays.
class PeerClosed : public PipeTest, public ::testing::WithParamInterface<End> {
protected:
    void SetUp() override { m_connection = NewConnection(); }
    // A reference to the owner, since the tests close the end through it.
    OwnedHandle& Closing() { return m_connection.Of(GetParam()); }
    // A raw handle, which the background lambdas can copy; the connection goes on owning it.
    HANDLE Staying() { return m_connection.PeerOf(GetParam()).Get(); }

    Connection m_connection;
};

// Both messages are written before the close and must outlive it. Two reads return them in order,
// and only then does the empty pipe report that it is broken.
TEST_P(PeerClosed, QueuedMessagesComeFirstThenReadsGive109AndWrites232) {
    ASSERT_TRUE(Succeeded(Write(Closing().Get(), "m1"), 2));
    ASSERT_TRUE(Succeeded(Write(Closing().Get(), "m2"), 2));
    ASSERT_TRUE(Succeeded(Closing().Close()));

    for (const char* expected : {"m1", "m2"}) {
        const Received received = ReadText(Staying());
        EXPECT_TRUE(Succeeded(received.outcome, 2));
        EXPECT_EQ(received.data, expected);
    }
    EXPECT_TRUE(FailedWith(ReadText(Staying()).outcome, ERROR_BROKEN_PIPE));
    EXPECT_TRUE(FailedWith(ReadText(Staying()).outcome, ERROR_BROKEN_PIPE)) << "read again";
    EXPECT_TRUE(FailedWith(Write(Staying(), "reply"), ERROR_NO_DATA));
    // Even a write with nothing to deliver has to report that the peer has gone.
    EXPECT_TRUE(FailedWith(Write(Staying(), ""), ERROR_NO_DATA)) << "a 0-byte write";
    // Checked only when the server end closes: otherwise the staying end still holds the instance,
    // and the pipe goes on existing.
    if (GetParam() == End::Server) {
        // The only instance has gone with its server end.
        EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_FILE_NOT_FOUND));
    }
}

// The close falls in the middle of a message of 100 bytes: 10 are read before it and 90 after. The
// second read reaches the end of the message, so it succeeds instead of reporting more data.
TEST_P(PeerClosed, ThePartOfAMessageNotYetReadStaysReadable) {
    const std::string message = Pattern(100);
    ASSERT_TRUE(Succeeded(Write(Closing().Get(), message), 100));
    const Received head = ReadText(Staying(), 10);
    ASSERT_TRUE(MoreData(head.outcome, 10));
    ASSERT_TRUE(Succeeded(Closing().Close()));

    const Received rest = ReadText(Staying());
    EXPECT_TRUE(Succeeded(rest.outcome, 90));
    EXPECT_EQ(head.data + rest.data, message);
    EXPECT_TRUE(FailedWith(ReadText(Staying()).outcome, ERROR_BROKEN_PIPE));
}

TEST_P(PeerClosed, ABlockedReadFailsWith109) {
    HANDLE staying = Staying();
    Background read([staying] { return ReadText(staying).outcome; });
    // Nothing was written, so only the close can end the read. Release comes before the close
    // because from there on the read may return; a return before it counts as early.
    read.Release();
    ASSERT_TRUE(Succeeded(Closing().Close()));
    EXPECT_TRUE(FailedWith(read.Result(), ERROR_BROKEN_PIPE));
    EXPECT_FALSE(read.ReturnedEarly());
}

TEST_P(PeerClosed, ABlockedWriteFailsWith109) {
    const std::string message = Pattern(1 << 20);
    HANDLE staying = Staying();
    // The message is captured by reference, so it must outlive the background write; it is
    // declared first and therefore destroyed last.
    Background write([staying, &message] { return Write(staying, message); });
    // The reader takes a piece, so the writer is surely inside its write.
    ASSERT_TRUE(MoreData(ReadText(Closing().Get(), 4096).outcome, 4096));
    write.Release();
    ASSERT_TRUE(Succeeded(Closing().Close()));
    // A write already under way when the peer goes gives 109, whereas one begun after the peer has
    // gone gives 232, as in the first test.
    EXPECT_TRUE(FailedWith(write.Result(), ERROR_BROKEN_PIPE));
    EXPECT_FALSE(write.ReturnedEarly());
}

INSTANTIATE_TEST_SUITE_P(EitherEndCloses, PeerClosed, ::testing::Values(End::Server, End::Client),
                         EndName);

// --- Peers in another process -------------------------------------------------------

// Serves one client: writes two messages and exits without closing anything.
QR_TEST_HELPER(ServerThatExitsWithoutClosing) {
    // The first argument is the pipe's name as StartServer passes it; at() throws if it is absent.
    Opened instance = CreateInstance(PipePath(qrtest::Widen(args.at(0))));
    if (!instance.handle.Valid()) {
        qrtest::Signal("error " + std::to_string(instance.error));
        return 1;
    }
    // Sent only once the instance exists, since the parent opens the pipe on reading this line.
    qrtest::Signal("listening");
    const Outcome connect = Connect(instance.handle.Get());
    // The parent may open the pipe before Connect is called. That gives ERROR_PIPE_CONNECTED,
    // which here means a client is there, not a failure.
    if (!connect.ok && connect.error != ERROR_PIPE_CONNECTED) {
        qrtest::Signal("connect error " + std::to_string(connect.error));
        return 1;
    }
    Write(instance.handle.Get(), "m1");
    Write(instance.handle.Get(), "m2");
    qrtest::Signal("written");
    // Gives up ownership so that no destructor closes the handle, and the end of the process is
    // what ends the pipe.
    instance.handle.Release();
    return 0;
}

// Serves one client a message of 1 MiB and is killed in the middle of it.
QR_TEST_HELPER(ServerWritingAMessage) {
    Opened instance = CreateInstance(PipePath(qrtest::Widen(args.at(0))));
    qrtest::Signal(instance.handle.Valid() ? "listening" : "error");
    Connect(instance.handle.Get());
    // Sent before the write, because the parent waits for this line and only then starts to read
    // the message.
    qrtest::Signal("writing");
    Write(instance.handle.Get(), Pattern(1 << 20));
    qrtest::Signal("written");
    return 0;
}

// Tells the process ids its end of the pipe reports, then waits for the
// client's last message.
QR_TEST_HELPER(ServerTellingProcessIds) {
    Opened instance = CreateInstance(PipePath(qrtest::Widen(args.at(0))));
    qrtest::Signal(instance.handle.Valid() ? "listening" : "error");
    Connect(instance.handle.Get());
    ULONG client = kPoison;
    ULONG server = kPoison;
    // Set once for both calls and reported at the end, to show that success leaves the last error
    // alone. The Signal calls in between must not change it either.
    SetLastError(kPoison);
    const BOOL clientOk = GetNamedPipeClientProcessId(instance.handle.Get(), &client);
    const BOOL serverOk = GetNamedPipeServerProcessId(instance.handle.Get(), &server);
    qrtest::Signal("client " + std::to_string(clientOk) + " " + std::to_string(client));
    qrtest::Signal("server " + std::to_string(serverOk) + " " + std::to_string(server) + " " +
                   std::to_string(CurrentProcessId()));
    qrtest::Signal("last error " + std::to_string(GetLastError()));
    // Blocks until the parent writes, which keeps this process and its end alive while the parent
    // asks for the ids from its side.
    ReadText(instance.handle.Get());
    return 0;
}

// Writes to ends whose peers have closed, with SIGPIPE's default action in
// force where there is one.
QR_TEST_HELPER(WriterToClosedPeers) {
#if defined(SIGPIPE)
    // The default action ends the process, so a write that raised the signal would stop this
    // helper before its lines are sent, and the parent would notice.
    std::signal(SIGPIPE, SIG_DFL);
#endif
    const std::wstring path = PipePath(qrtest::Widen(args.at(0)));
    Opened server = CreateInstance(path);
    Opened client = OpenPipe(path);
    Write(client.handle.Get(), "unread");
    client.handle.Close();
    const Outcome serverWrite = Write(server.handle.Get(), "to nobody");
    qrtest::Signal("server " + std::to_string(serverWrite.ok) + " " +
                   std::to_string(serverWrite.error));

    // The first instance is still open but has had its client, so the open below needs this new
    // one to reach. This time the server end closes and the client writes.
    Opened second = CreateInstance(path);
    Opened reopened = OpenPipe(path);
    second.handle.Close();
    const Outcome clientWrite = Write(reopened.handle.Get(), "to nobody");
    qrtest::Signal("client " + std::to_string(clientWrite.ok) + " " +
                   std::to_string(clientWrite.error));
    return 0;
}

// The test is the client and a helper process is the server. Lines the helper signals keep the two
// in step, so their wording and order must match on both sides.
class PeerExit : public PipeTest {
protected:
    // Starts `helper` serving this test's pipe and opens the pipe once it listens.
    OwnedHandle StartServer(const std::string& helper) {
        m_server = qrtest::ChildProcess::StartHelper(helper, {qrtest::Narrow(m_name)});
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(m_server->WaitForLine("listening")) << m_server->Output();
        return NewClient();
    }
    void ExpectServerExitCode(int expected) {
        int exitCode = -1;
        // Leaves only this function when it fails; the calling test goes on.
        ASSERT_TRUE(m_server->Wait(exitCode));
        EXPECT_EQ(exitCode, expected) << m_server->Output();
    }

    // Null until a helper is started, so a test must start one before it calls
    // ExpectServerExitCode.
    std::unique_ptr<qrtest::ChildProcess> m_server;
};

TEST_F(PeerExit, AServerThatExitsWithoutClosingLeavesItsMessagesThen109) {
    OwnedHandle client = StartServer("ServerThatExitsWithoutClosing");
    // Waits for the exit before the first read, so the messages are read when their writer no
    // longer exists.
    ExpectServerExitCode(0);

    for (const char* expected : {"m1", "m2"}) {
        const Received received = ReadText(client.Get());
        EXPECT_TRUE(Succeeded(received.outcome, 2));
        EXPECT_EQ(received.data, expected);
    }
    EXPECT_TRUE(FailedWith(ReadText(client.Get()).outcome, ERROR_BROKEN_PIPE));
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_FILE_NOT_FOUND));
}

TEST_F(PeerExit, AServerKilledMidMessageLeavesTheClientWith109) {
    OwnedHandle client = StartServer("ServerWritingAMessage");
    ASSERT_TRUE(m_server->WaitForLine("writing"));
    const std::string message = Pattern(1 << 20);
    std::string got = ReadText(client.Get(), 4096).data;
    ASSERT_EQ(got.size(), 4096u) << "the message should be longer than the buffer";
    m_server->Kill();
    int exitCode = 0;
    // Makes sure the server has gone before the rest is read. The exit code is not compared.
    ASSERT_TRUE(m_server->Wait(exitCode));

    // What had reached the pipe may still be read; then the pipe is broken.
    Outcome last;
    // How much had reached the pipe is not fixed, so the loop goes on through success and
    // ERROR_MORE_DATA and stops at the first other error, which must be 109.
    do {
        const Received received = ReadText(client.Get(), 64 * 1024);
        last = received.outcome;
        got += received.data;
    } while (last.ok || last.error == ERROR_MORE_DATA);
    EXPECT_TRUE(FailedWith(last, ERROR_BROKEN_PIPE));
    // The bytes must be a beginning of the message, of whatever length. Comparing inside
    // EXPECT_TRUE keeps a failure from printing both long strings.
    EXPECT_TRUE(got == message.substr(0, got.size())) << "the bytes read are not the message's";
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_FILE_NOT_FOUND));
}

TEST_F(PeerExit, EachEndReportsTheProcessIdsOfBothEnds) {
    OwnedHandle client = StartServer("ServerTellingProcessIds");
    const std::string server = std::to_string(m_server->Pid());
    const std::string self = std::to_string(CurrentProcessId());

    ULONG serverId = kPoison;
    ULONG clientId = kPoison;
    SetLastError(kPoison);
    EXPECT_TRUE(GetNamedPipeServerProcessId(client.Get(), &serverId));
    EXPECT_TRUE(GetNamedPipeClientProcessId(client.Get(), &clientId));
    EXPECT_EQ(GetLastError(), kPoison);
    EXPECT_EQ(std::to_string(serverId), server);
    EXPECT_EQ(std::to_string(clientId), self);

    // In the order the helper signals them. The 1 is the call's BOOL result; the server's id comes
    // twice, first as the pipe reports it and then as the helper knows it itself.
    for (const std::string& expected : {"client 1 " + self, "server 1 " + server + " " + server,
                                        "last error " + std::to_string(kPoison)}) {
        std::string line;
        EXPECT_TRUE(m_server->ReadLine(line));
        EXPECT_EQ(line, expected) << "the server's end";
    }
    // Lets the helper's last read return, after which it exits with 0.
    EXPECT_TRUE(Succeeded(Write(client.Get(), "done"), 4));
    ExpectServerExitCode(0);
}

TEST_F(PeerExit, AWriteToAClosedPeerFailsWithoutEndingTheProcess) {
    // Started directly and not through StartServer, as this helper opens both ends itself and
    // never signals "listening".
    m_server = qrtest::ChildProcess::StartHelper("WriterToClosedPeers", {qrtest::Narrow(m_name)});
    for (const char* expected : {"server 0 232", "client 0 232"}) {
        std::string line;
        EXPECT_TRUE(m_server->ReadLine(line));
        EXPECT_EQ(line, expected);
    }
    // An exit code of 0 shows that the helper ran to its end after both failed writes.
    ExpectServerExitCode(0);
}

} // namespace
} // namespace qrconf
