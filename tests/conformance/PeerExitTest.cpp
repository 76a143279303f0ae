// What an end sees when its peer closes, exits without closing or is killed
// in the middle of a message; and whose process is at the other end.
#include "Conformance.h"

#include <csignal>
#include <ostream>
#include <string>

namespace qrconf {
namespace {

enum class End { Server, Client };

void PrintTo(End end, std::ostream* out) {
    *out << (end == End::Server ? "server end closes" : "client end closes");
}

// The end named by the parameter closes; the other one stays.
class PeerClosed : public PipeTest, public ::testing::WithParamInterface<End> {
protected:
    void SetUp() override { m_connection = NewConnection(); }
    OwnedHandle& Closing() {
        return GetParam() == End::Server ? m_connection.server : m_connection.client;
    }
    HANDLE Staying() const {
        return GetParam() == End::Server ? m_connection.client.Get() : m_connection.server.Get();
    }

    Connection m_connection;
};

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
    EXPECT_TRUE(FailedWith(Write(Staying(), ""), ERROR_NO_DATA)) << "a 0-byte write";
    if (GetParam() == End::Server) {
        // The only instance has gone with its server end.
        EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_FILE_NOT_FOUND));
    }
}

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
    EXPECT_FALSE(read.Returned());
    ASSERT_TRUE(Succeeded(Closing().Close()));
    EXPECT_TRUE(FailedWith(read.Result(), ERROR_BROKEN_PIPE));
}

TEST_P(PeerClosed, ABlockedWriteFailsWith109) {
    const std::string message = Pattern(1 << 20);
    HANDLE staying = Staying();
    Background write([staying, &message] { return Write(staying, message); });
    // The reader takes a piece, so the writer is surely inside its write.
    ASSERT_TRUE(MoreData(ReadText(Closing().Get(), 4096).outcome, 4096));
    ASSERT_TRUE(Succeeded(Closing().Close()));
    EXPECT_TRUE(FailedWith(write.Result(), ERROR_BROKEN_PIPE));
}

INSTANTIATE_TEST_SUITE_P(EitherEnd, PeerClosed, ::testing::Values(End::Server, End::Client),
                         [](const ::testing::TestParamInfo<End>& paramInfo) {
                             return paramInfo.param == End::Server ? "ServerCloses"
                                                                   : "ClientCloses";
                         });

// --- Peers in another process -------------------------------------------------------

// Serves one client: writes two messages and exits without closing anything.
QR_TEST_HELPER(ServerThatExitsWithoutClosing) {
    Opened instance = CreateInstance(PipePath(qrtest::Widen(args.at(0))));
    if (!instance.handle.Valid()) {
        qrtest::Signal("error " + std::to_string(instance.error));
        return 1;
    }
    qrtest::Signal("listening");
    const Outcome connect = Connect(instance.handle.Get());
    if (!connect.ok && connect.error != ERROR_PIPE_CONNECTED) {
        qrtest::Signal("connect error " + std::to_string(connect.error));
        return 1;
    }
    Write(instance.handle.Get(), "m1");
    Write(instance.handle.Get(), "m2");
    qrtest::Signal("written");
    instance.handle.Release();
    return 0;
}

// Serves one client a message of 1 MiB and is killed in the middle of it.
QR_TEST_HELPER(ServerWritingAMessage) {
    Opened instance = CreateInstance(PipePath(qrtest::Widen(args.at(0))));
    qrtest::Signal(instance.handle.Valid() ? "listening" : "error");
    Connect(instance.handle.Get());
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
    SetLastError(kPoison);
    const BOOL clientOk = GetNamedPipeClientProcessId(instance.handle.Get(), &client);
    const BOOL serverOk = GetNamedPipeServerProcessId(instance.handle.Get(), &server);
    qrtest::Signal("client " + std::to_string(clientOk) + " " + std::to_string(client));
    qrtest::Signal("server " + std::to_string(serverOk) + " " + std::to_string(server) + " " +
                   std::to_string(CurrentProcessId()));
    qrtest::Signal("last error " + std::to_string(GetLastError()));
    ReadText(instance.handle.Get());
    return 0;
}

// Writes to ends whose peers have closed, with SIGPIPE's default action in
// force where there is one.
QR_TEST_HELPER(WriterToClosedPeers) {
#if defined(SIGPIPE)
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

    Opened second = CreateInstance(path);
    Opened reopened = OpenPipe(path);
    second.handle.Close();
    const Outcome clientWrite = Write(reopened.handle.Get(), "to nobody");
    qrtest::Signal("client " + std::to_string(clientWrite.ok) + " " +
                   std::to_string(clientWrite.error));
    return 0;
}

TEST(PeerExit, AServerThatExitsWithoutClosingLeavesItsMessagesThen109) {
    const std::wstring name = qrtest::UniquePipeName("exit");
    auto child =
        qrtest::ChildProcess::StartHelper("ServerThatExitsWithoutClosing", {qrtest::Narrow(name)});
    ASSERT_TRUE(child->WaitForLine("listening")) << child->Output();
    Opened client = OpenPipe(PipePath(name));
    ASSERT_TRUE(Created(client));
    ASSERT_TRUE(Succeeded(SetReadMode(client.handle.Get(), PIPE_READMODE_MESSAGE)));
    int exitCode = -1;
    ASSERT_TRUE(child->Wait(exitCode));
    EXPECT_EQ(exitCode, 0) << child->Output();

    for (const char* expected : {"m1", "m2"}) {
        const Received received = ReadText(client.handle.Get());
        EXPECT_TRUE(Succeeded(received.outcome, 2));
        EXPECT_EQ(received.data, expected);
    }
    EXPECT_TRUE(FailedWith(ReadText(client.handle.Get()).outcome, ERROR_BROKEN_PIPE));
    EXPECT_TRUE(RefusedWith(OpenPipe(PipePath(name)), ERROR_FILE_NOT_FOUND));
}

TEST(PeerExit, AServerKilledMidMessageLeavesTheClientWith109) {
    const std::wstring name = qrtest::UniquePipeName("kill");
    auto child = qrtest::ChildProcess::StartHelper("ServerWritingAMessage", {qrtest::Narrow(name)});
    ASSERT_TRUE(child->WaitForLine("listening")) << child->Output();
    Opened client = OpenPipe(PipePath(name));
    ASSERT_TRUE(Created(client));
    ASSERT_TRUE(Succeeded(SetReadMode(client.handle.Get(), PIPE_READMODE_MESSAGE)));
    ASSERT_TRUE(child->WaitForLine("writing"));
    const std::string message = Pattern(1 << 20);
    std::string got = ReadText(client.handle.Get(), 4096).data;
    ASSERT_EQ(got.size(), 4096u) << "the message should be longer than the buffer";
    child->Kill();
    int exitCode = 0;
    ASSERT_TRUE(child->Wait(exitCode));

    // What had reached the pipe may still be read; then the pipe is broken.
    Outcome last;
    do {
        const Received received = ReadText(client.handle.Get(), 64 * 1024);
        last = received.outcome;
        got += received.data;
    } while (last.ok || last.error == ERROR_MORE_DATA);
    EXPECT_TRUE(FailedWith(last, ERROR_BROKEN_PIPE));
    EXPECT_TRUE(got == message.substr(0, got.size())) << "the bytes read are not the message's";
    EXPECT_TRUE(RefusedWith(OpenPipe(PipePath(name)), ERROR_FILE_NOT_FOUND));
}

TEST(PeerExit, EachEndReportsTheProcessIdsOfBothEnds) {
    const std::wstring name = qrtest::UniquePipeName("pid");
    auto child =
        qrtest::ChildProcess::StartHelper("ServerTellingProcessIds", {qrtest::Narrow(name)});
    ASSERT_TRUE(child->WaitForLine("listening")) << child->Output();
    Opened client = OpenPipe(PipePath(name));
    ASSERT_TRUE(Created(client));

    ULONG server = kPoison;
    ULONG self = kPoison;
    SetLastError(kPoison);
    EXPECT_TRUE(GetNamedPipeServerProcessId(client.handle.Get(), &server));
    EXPECT_TRUE(GetNamedPipeClientProcessId(client.handle.Get(), &self));
    EXPECT_EQ(GetLastError(), kPoison);
    EXPECT_EQ(server, child->Pid());
    EXPECT_EQ(self, CurrentProcessId());

    std::string line;
    ASSERT_TRUE(child->ReadLine(line));
    EXPECT_EQ(line, "client 1 " + std::to_string(CurrentProcessId()));
    ASSERT_TRUE(child->ReadLine(line));
    EXPECT_EQ(line,
              "server 1 " + std::to_string(child->Pid()) + " " + std::to_string(child->Pid()));
    ASSERT_TRUE(child->ReadLine(line));
    EXPECT_EQ(line, "last error " + std::to_string(kPoison));
    EXPECT_TRUE(Succeeded(Write(client.handle.Get(), "done"), 4));
    int exitCode = -1;
    ASSERT_TRUE(child->Wait(exitCode));
    EXPECT_EQ(exitCode, 0);
}

TEST(PeerExit, AWriteToAClosedPeerFailsWithoutEndingTheProcess) {
    const std::wstring name = qrtest::UniquePipeName("sigpipe");
    auto child = qrtest::ChildProcess::StartHelper("WriterToClosedPeers", {qrtest::Narrow(name)});
    for (const char* expected : {"server 0 232", "client 0 232"}) {
        std::string line;
        EXPECT_TRUE(child->ReadLine(line));
        EXPECT_EQ(line, expected);
    }
    int exitCode = -1;
    ASSERT_TRUE(child->Wait(exitCode));
    EXPECT_EQ(exitCode, 0) << "the writer ended abnormally";
}

} // namespace
} // namespace qrconf
