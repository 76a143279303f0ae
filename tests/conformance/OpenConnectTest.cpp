// Opening a pipe and connecting an instance: which states a client can open,
// and what ConnectNamedPipe reports for a client that came early or left.
#include "Conformance.h"

namespace qrconf {
namespace {

using OpenConnect = PipeTest;

TEST_F(OpenConnect, APipeThatDoesNotExistIsNotFound) {
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_FILE_NOT_FOUND));
}

TEST_F(OpenConnect, AnInstanceWithAClientIsBusy) {
    Connection connection = NewConnection();
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_PIPE_BUSY));
}

// A disconnected instance listens only once ConnectNamedPipe is called, which
// then blocks until a client opens it.
TEST_F(OpenConnect, ADisconnectedInstanceIsBusyUntilConnectNamedPipe) {
    Connection connection = NewConnection();
    ASSERT_TRUE(Succeeded(Disconnect(connection.server.Get())));
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_PIPE_BUSY));

    HANDLE server = connection.server.Get();
    Background connect([server] { return Connect(server); });
    ASSERT_TRUE(Succeeded(WaitForPipe(Path(), BoundTimeOut())));
    connect.Release();
    OwnedHandle next = NewClient();
    EXPECT_TRUE(Succeeded(connect.Result()));
    EXPECT_FALSE(connect.ReturnedEarly());

    EXPECT_TRUE(Delivers(next.Get(), server, "after connect"));
}

TEST_F(OpenConnect, AClientThatOpensBeforeConnectNamedPipeIsConnected) {
    OwnedHandle server = NewInstance();
    OwnedHandle client = NewClient();
    ASSERT_TRUE(Succeeded(Write(client.Get(), "early"), 5));

    EXPECT_TRUE(FailedWith(Connect(server.Get()), ERROR_PIPE_CONNECTED));
    EXPECT_TRUE(FailedWith(Connect(server.Get()), ERROR_PIPE_CONNECTED));
    const Received received = ReadText(server.Get());
    EXPECT_TRUE(Succeeded(received.outcome, 5));
    EXPECT_EQ(received.data, "early");
}

TEST_F(OpenConnect, AClientThatOpenedAndClosedLeavesItsDataBehind) {
    OwnedHandle server = NewInstance();
    OwnedHandle client = NewClient();
    ASSERT_TRUE(Succeeded(Write(client.Get(), "last words"), 10));
    ASSERT_TRUE(Succeeded(client.Close()));

    EXPECT_TRUE(FailedWith(Connect(server.Get()), ERROR_NO_DATA));
    EXPECT_TRUE(FailedWith(Connect(server.Get()), ERROR_NO_DATA));
    const Received received = ReadText(server.Get());
    EXPECT_TRUE(Succeeded(received.outcome, 10));
    EXPECT_EQ(received.data, "last words");
    EXPECT_TRUE(FailedWith(ReadText(server.Get()).outcome, ERROR_BROKEN_PIPE));

    // Disconnecting lets the instance serve the next client.
    EXPECT_TRUE(Succeeded(Disconnect(server.Get())));
    HANDLE instance = server.Get();
    Background connect([instance] { return Connect(instance); });
    ASSERT_TRUE(Succeeded(WaitForPipe(Path(), BoundTimeOut())));
    OwnedHandle next = NewClient();
    EXPECT_TRUE(Succeeded(connect.Result()));
}

} // namespace
} // namespace qrconf
