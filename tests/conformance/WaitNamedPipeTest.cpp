// WaitNamedPipeW: an instance that listens answers at once, a busy pipe is
// waited for until an instance listens again or the time-out runs out, and a
// pipe that does not exist is no reason to wait.
#include "Conformance.h"

#include <chrono>
#include <memory>
#include <ostream>
#include <vector>

namespace qrconf {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Short, for the cases that run into it.
constexpr DWORD kTimeOut = 300;
// Timers may fire a little early by the clock the test reads.
constexpr milliseconds kTimerSlack{20};

milliseconds Since(Clock::time_point start) {
    // The cast cuts off fractions, so 299.9 ms reads as 299; the lower limits below allow for this
    // with kTimerSlack.
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

using Wait = PipeTest;

TEST_F(Wait, APipeThatDoesNotExistFailsWith2AtOnce) {
    const DWORD longTimeOut = 5000;
    // The three kinds of time-out: the server's default, which no server is there to supply, a
    // finite one, and none at all. None of them may turn a missing pipe into a wait.
    const DWORD timeOuts[] = {NMPWAIT_USE_DEFAULT_WAIT, longTimeOut, NMPWAIT_WAIT_FOREVER};
    for (const DWORD timeOut : timeOuts) {
        SCOPED_TRACE("time-out " + std::to_string(timeOut));
        const std::wstring path = Path();
        const Clock::time_point start = Clock::now();
        Background wait([path, timeOut] { return WaitForPipe(path, timeOut); });
        EXPECT_TRUE(FailedWith(wait.Result(), ERROR_FILE_NOT_FOUND));
        // Only the finite time-out gives a limit to measure against.
        if (timeOut == longTimeOut) {
            EXPECT_LT(Since(start), milliseconds(longTimeOut)) << "waited for the time-out";
        }
    }
}

TEST_F(Wait, ANewInstanceAnswersAtOnce) {
    OwnedHandle server = NewInstance();
    // Nobody has called Connect on the instance: being created is enough for it to listen.
    EXPECT_TRUE(Succeeded(WaitForPipe(Path(), BoundTimeOut())));
}

TEST_F(Wait, WakesWhenABusyInstanceListensAgain) {
    Connection connection = NewConnection();
    const std::wstring path = Path();
    Background wait([path] { return WaitForPipe(path, BoundTimeOut()); });
    // Comes before the server end is disconnected, so a wait that ended while the instance was
    // still taken counts as early.
    wait.Release();

    HANDLE server = connection.server.Get();
    ASSERT_TRUE(Succeeded(qrconf::Disconnect(server)));
    // Disconnecting alone does not make the instance listen; Connect does. It blocks until a
    // client arrives, so it runs in the background and finishes only through the NewClient below.
    Background connect([server] { return Connect(server); });
    EXPECT_TRUE(Succeeded(wait.Result()));
    EXPECT_FALSE(wait.ReturnedEarly());
    OwnedHandle next = NewClient();
    EXPECT_TRUE(Succeeded(connect.Result()));
}

TEST_F(Wait, EveryWaiterWakesButOnlyOneClientGetsTheInstance) {
    Connection connection = NewConnection();
    const std::wstring path = Path();
    std::vector<std::unique_ptr<Background>> waits;
    for (int i = 0; i < 3; ++i) {
        waits.push_back(
            std::make_unique<Background>([path] { return WaitForPipe(path, BoundTimeOut()); }));
    }

    HANDLE server = connection.server.Get();
    // All waits are released before the instance can become free; otherwise one that woke promptly
    // could be taken for an early return.
    for (const auto& wait : waits) {
        wait->Release();
    }
    ASSERT_TRUE(Succeeded(qrconf::Disconnect(server)));
    Background connect([server] { return Connect(server); });
    // All results are collected before any client opens the pipe. A client that came sooner would
    // take the instance, and a waiter that had not looked yet could run into its time-out.
    for (const auto& wait : waits) {
        EXPECT_TRUE(Succeeded(wait->Result()));
        EXPECT_FALSE(wait->ReturnedEarly());
    }
    Opened first = OpenPipe(path);
    EXPECT_TRUE(Created(first));
    // A successful wait reserves nothing: the first client is still open and holds the only
    // instance, so the next one is refused although three waits succeeded.
    EXPECT_TRUE(RefusedWith(OpenPipe(path), ERROR_PIPE_BUSY));
    EXPECT_TRUE(Succeeded(connect.Result()));
}

// States of the only instance in which it does not listen: a wait for it
// runs into its time-out.
enum class NotListening { ClientConnected, ClientClosed, Disconnected };

void PrintTo(NotListening state, std::ostream* out) {
    *out << static_cast<int>(state);
}

class WaitTimeOut : public PipeTest, public ::testing::WithParamInterface<NotListening> {};

TEST_P(WaitTimeOut, FailsWith121WhenTheTimeOutRunsOut) {
    Connection connection = NewConnection();
    // ClientConnected needs no step, as the new connection is already in that state. After
    // ClientClosed the server end is still not disconnected, so the instance stays taken although
    // nobody uses it.
    if (GetParam() == NotListening::ClientClosed) {
        ASSERT_TRUE(Succeeded(connection.client.Close()));
    } else if (GetParam() == NotListening::Disconnected) {
        ASSERT_TRUE(Succeeded(qrconf::Disconnect(connection.server.Get())));
    }
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(FailedWith(WaitForPipe(Path(), kTimeOut), ERROR_SEM_TIMEOUT));
    const milliseconds waited = Since(start);
    // At least 300 - 20 = 280 ms. The upper limit is wide, because a loaded machine may wake the
    // thread late.
    EXPECT_GE(waited, milliseconds(kTimeOut) - kTimerSlack);
    EXPECT_LT(waited, qrtest::Bound());
}

INSTANTIATE_TEST_SUITE_P(States, WaitTimeOut,
                         ::testing::Values(NotListening::ClientConnected,
                                           NotListening::ClientClosed, NotListening::Disconnected),
                         [](const ::testing::TestParamInfo<NotListening>& paramInfo) {
                             // These become parts of the test names, which must be unique and made
                             // of letters and digits.
                             switch (paramInfo.param) {
                             case NotListening::ClientConnected:
                                 return "ClientConnected";
                             case NotListening::ClientClosed:
                                 return "ClientClosedWithoutDisconnect";
                             case NotListening::Disconnected:
                                 return "DisconnectedWithoutConnect";
                             }
                             // Not reached for the three states; it gives the function a return
                             // value on every path.
                             return "";
                         });

TEST_F(Wait, ZeroWaitsForTheServersDefaultTimeOut) {
    ServerOptions options;
    options.defaultTimeOut = kTimeOut;
    Connection connection = NewConnection(true, options);
    const Clock::time_point start = Clock::now();
    // NMPWAIT_USE_DEFAULT_WAIT is 0. Taken literally as no wait at all, it would return at once
    // and miss the lower limit of 280 ms, so the 300 ms must come from the server's options.
    EXPECT_TRUE(FailedWith(WaitForPipe(Path(), NMPWAIT_USE_DEFAULT_WAIT), ERROR_SEM_TIMEOUT));
    const milliseconds waited = Since(start);
    EXPECT_GE(waited, milliseconds(kTimeOut) - kTimerSlack);
    EXPECT_LT(waited, qrtest::Bound());
}

} // namespace
} // namespace qrconf
