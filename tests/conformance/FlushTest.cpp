// FlushFileBuffers on a pipe end: it returns once the peer has read
// everything this end wrote, whichever end flushes, and gives up when the
// peer goes or is disconnected.
#include "Conformance.h"

namespace qrconf {
namespace {

// The end named by the parameter flushes.
class Flush : public PipeTest, public ::testing::WithParamInterface<End> {
public:
    void SetUp() override { m_connection = NewConnection(); }
    HANDLE Flushing() { return m_connection.Of(GetParam()).Get(); }
    HANDLE Peer() { return m_connection.PeerOf(GetParam()).Get(); }

    // A flush of unread data meets `act`, done once the flushing thread is
    // seen asleep: the flush must fail with `error`. Only Linux shows that,
    // and even there the sleep could be another than the flush's wait; a
    // flush that began after `act` returns TRUE, as for a peer that had gone,
    // and proves nothing. Such a try is made again on a new connection, a
    // few times at most.
    void ExpectAFlushMeetingItToFailWith(DWORD error,
                                         void (*act)(Connection& connection, End flushing)) {
        constexpr int kTries = 20;
        for (int i = 0; i < kTries; ++i) {
            Connection connection = NewConnection();
            HANDLE flushing = connection.Of(GetParam()).Get();
            ASSERT_TRUE(Succeeded(Write(flushing, "never read"), 10));
            Background flush([flushing] { return qrconf::Flush(flushing); });
            ASSERT_TRUE(flush.WaitAsleep());
            flush.Release();
            act(connection, GetParam());
            const Outcome outcome = flush.Result();
            EXPECT_FALSE(flush.ReturnedEarly());
            if (!Succeeded(outcome)) {
                EXPECT_TRUE(FailedWith(outcome, error));
                return;
            }
        }
        ADD_FAILURE() << "in " << kTries << " tries no flush was seen to be blocked";
    }

    Connection m_connection;
};

TEST_P(Flush, ReturnsOnlyOnceThePeerHasReadEverything) {
    const std::string second = Pattern(100);
    ASSERT_TRUE(Succeeded(Write(Flushing(), "first"), 5));
    ASSERT_TRUE(Succeeded(Write(Flushing(), second), 100));
    HANDLE flushing = Flushing();
    Background flush([flushing] { return qrconf::Flush(flushing); });
    ASSERT_TRUE(flush.WaitStarted());

    EXPECT_EQ(ReadText(Peer()).data, "first");
    ASSERT_TRUE(MoreData(ReadText(Peer(), 10).outcome, 10));
    flush.Release(); // by the last read
    EXPECT_TRUE(Succeeded(ReadText(Peer()).outcome, 90));
    EXPECT_TRUE(Succeeded(flush.Result()));
    EXPECT_FALSE(flush.ReturnedEarly()) << "returned while part of what it wrote was unread";
}

TEST_P(Flush, ReturnsAtOnceWhenNothingIsUnread) {
    EXPECT_TRUE(Succeeded(qrconf::Flush(Flushing()))) << "nothing written yet";
    ASSERT_TRUE(Succeeded(Write(Flushing(), "read"), 4));
    ASSERT_TRUE(Succeeded(ReadText(Peer()).outcome, 4));
    EXPECT_TRUE(Succeeded(qrconf::Flush(Flushing()))) << "everything read already";
}

TEST_P(Flush, ReturnsAtOnceWhenThePeerHasGone) {
    ASSERT_TRUE(Succeeded(Write(Flushing(), "never read"), 10));
    ASSERT_TRUE(Succeeded(m_connection.PeerOf(GetParam()).Close()));
    HANDLE flushing = Flushing();
    Background flush([flushing] { return qrconf::Flush(flushing); });
    EXPECT_TRUE(Succeeded(flush.Result()));
}

TEST_P(Flush, FailsWith109WhenThePeerClosesMeanwhile) {
    ExpectAFlushMeetingItToFailWith(ERROR_BROKEN_PIPE, [](Connection& connection, End flushing) {
        EXPECT_TRUE(Succeeded(connection.PeerOf(flushing).Close()));
    });
}

TEST_P(Flush, FailsWith233WhenTheServerDisconnectsMeanwhile) {
    ExpectAFlushMeetingItToFailWith(ERROR_PIPE_NOT_CONNECTED, [](Connection& connection, End) {
        EXPECT_TRUE(Succeeded(Disconnect(connection.server.Get())));
    });
}

INSTANTIATE_TEST_SUITE_P(BothEnds, Flush, ::testing::Values(End::Server, End::Client), EndName);

} // namespace
} // namespace qrconf
