// DisconnectNamedPipe, and the listening instance that has no client yet.
#include "Conformance.h"

#include <ostream>

namespace qrconf {
namespace {

using Disconnect = PipeTest;

// Each end has a 13-byte message waiting when the server disconnects. If the data survived, the
// two reads would deliver it instead of failing.
TEST_F(Disconnect, DiscardsUnreadDataAndBothEndsFailWith233) {
    Connection connection = NewConnection();
    HANDLE server = connection.server.Get();
    HANDLE client = connection.client.Get();
    ASSERT_TRUE(Succeeded(Write(server, "to the client"), 13));
    ASSERT_TRUE(Succeeded(Write(client, "to the server"), 13));
    // Qualified because the alias above gives the name Disconnect to the fixture in this
    // namespace.
    ASSERT_TRUE(Succeeded(qrconf::Disconnect(server)));

    EXPECT_TRUE(FailedWith(ReadText(client).outcome, ERROR_PIPE_NOT_CONNECTED)) << "client read";
    EXPECT_TRUE(FailedWith(Write(client, "more"), ERROR_PIPE_NOT_CONNECTED)) << "client write";
    EXPECT_TRUE(FailedWith(Flush(client), ERROR_PIPE_NOT_CONNECTED)) << "client flush";
    EXPECT_TRUE(FailedWith(ReadText(server).outcome, ERROR_PIPE_NOT_CONNECTED)) << "server read";
    EXPECT_TRUE(FailedWith(Write(server, "more"), ERROR_PIPE_NOT_CONNECTED)) << "server write";
    // The disconnect cuts the client off but leaves its handle open, so closing it has to succeed.
    EXPECT_TRUE(Succeeded(connection.client.Close()));
}

TEST_F(Disconnect, TheOldClientStaysCutOffWhenTheInstanceIsReused) {
    Connection connection = NewConnection();
    HANDLE server = connection.server.Get();
    ASSERT_TRUE(Succeeded(qrconf::Disconnect(server)));
    // On another thread because it blocks until the next client opens the pipe.
    Background connect([server] { return Connect(server); });
    // After a disconnect the instance takes no client until Connect listens again. Without this
    // wait NewClient could come too early and be refused.
    ASSERT_TRUE(Succeeded(WaitForPipe(Path(), BoundTimeOut())));
    OwnedHandle next = NewClient();
    ASSERT_TRUE(Succeeded(connect.Result()));

    // Written before the old client reads, so data that leaked to it would be seen there.
    ASSERT_TRUE(Succeeded(Write(server, "for the new client"), 18));
    EXPECT_TRUE(FailedWith(ReadText(connection.client.Get()).outcome, ERROR_PIPE_NOT_CONNECTED));
    EXPECT_TRUE(FailedWith(Write(connection.client.Get(), "old"), ERROR_PIPE_NOT_CONNECTED));
    EXPECT_EQ(ReadText(next.Get()).data, "for the new client");
    EXPECT_TRUE(Delivers(next.Get(), server, "new"));
}

TEST_F(Disconnect, ABlockedReadOrWriteOfTheClientFailsWith233) {
    {
        SCOPED_TRACE("read");
        Connection connection = NewConnection();
        HANDLE client = connection.client.Get();
        Background read([client] { return ReadText(client).outcome; });
        // Nothing is ever written to this client, so only the disconnect can end the read. Whether
        // the read has started by then does not matter: it has to fail with 233 either way.
        read.Release();
        ASSERT_TRUE(Succeeded(qrconf::Disconnect(connection.server.Get())));
        EXPECT_TRUE(FailedWith(read.Result(), ERROR_PIPE_NOT_CONNECTED));
        EXPECT_FALSE(read.ReturnedEarly());
    }
    {
        SCOPED_TRACE("write");
        Connection connection = NewConnection();
        const std::string message = Pattern(1 << 20);
        HANDLE client = connection.client.Get();
        // The message is captured by reference and declared before `write`, so it outlives the
        // thread, which is joined first.
        Background write([client, &message] { return Write(client, message); });
        // Shows that the write is under way: 4096 of the 1048576 bytes are taken, and the rest is
        // far more than the pipe's buffer holds, so the write is still blocked.
        ASSERT_TRUE(MoreData(ReadText(connection.server.Get(), 4096).outcome, 4096));
        write.Release();
        ASSERT_TRUE(Succeeded(qrconf::Disconnect(connection.server.Get())));
        // The count has to be 0 although the server did read the first 4096 bytes.
        EXPECT_TRUE(FailedWith(write.Result(), ERROR_PIPE_NOT_CONNECTED));
        EXPECT_FALSE(write.ReturnedEarly());
    }
}

// Calls on an instance that no client has opened yet: each fails with 536 at
// once, and the instance goes on listening.
struct ListeningCall {
    const char* name;
    Outcome (*call)(HANDLE server);
};

// Found by GoogleTest through the argument's type; without it a failing case would show the row as
// raw bytes.
void PrintTo(const ListeningCall& call, std::ostream* out) {
    *out << call.name;
}

class Listening : public PipeTest, public ::testing::WithParamInterface<ListeningCall> {};

TEST_P(Listening, FailsWith536AtOnceAndTheInstanceGoesOnListening) {
    OwnedHandle server = NewInstance();
    HANDLE instance = server.Get();
    const auto call = GetParam().call;
    // A call that wrongly blocks here fails the test within the bound instead of hanging it.
    Background listening([instance, call] { return call(instance); });
    EXPECT_TRUE(FailedWith(listening.Result(), ERROR_PIPE_LISTENING));

    // The instance takes a client without a new ConnectNamedPipe, which shows that the failed call
    // left it listening.
    OwnedHandle client = NewClient();
    EXPECT_TRUE(FailedWith(Connect(server.Get()), ERROR_PIPE_CONNECTED));
    EXPECT_TRUE(Delivers(client.Get(), server.Get(), "still served"));
}

// The lambdas capture nothing, so they convert to the plain function pointer of the row. The names
// become part of the test names and have to be unique, with letters and digits only.
const ListeningCall kListeningCalls[] = {
    {"ReadFile", [](HANDLE server) { return ReadText(server).outcome; }},
    {"WriteFile", [](HANDLE server) { return Write(server, "nobody to read"); }},
    {"DisconnectNamedPipe", [](HANDLE server) { return qrconf::Disconnect(server); }},
};

INSTANTIATE_TEST_SUITE_P(Calls, Listening, ::testing::ValuesIn(kListeningCalls),
                         RowName<ListeningCall>);

} // namespace
} // namespace qrconf
