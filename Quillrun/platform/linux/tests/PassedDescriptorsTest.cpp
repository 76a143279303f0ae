// Descriptors a peer passes where none are asked for: a TCP socket whose
// close waits for its linger (an hour here), sent with a wake-up, left
// queued on a socket of ours, or hidden in the queue of a socket it passes.
// None of them may hold up the thread that drops it. The sockets here do
// not refuse descriptors, as on a kernel that cannot: what the layer does
// then is what is tested.
#include "PassedDescriptors.h"
#include "BoundedCall.h"
#include "Cancel.h"
#include "HandServedClient.h"
#include "Handshake.h"
#include "LingeringSocket.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using qrlinux::UniqueFd;

bool SendDescriptor(int socket, int fd) {
    return qrlinux::SendWithDescriptors(socket, "", 1, &fd, 1, MSG_NOSIGNAL) == 1;
}

// Waits until the other end has taken everything sent on `socket`.
bool TakenByThePeer(int socket) {
    const auto deadline = std::chrono::steady_clock::now() + qrtest::kHangBound;
    int unread = 1;
    while (ioctl(socket, SIOCOUTQ, &unread) == 0 && unread != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return unread == 0;
}

TEST(PassedDescriptors, OneSentWithAWakeUpCostsTheCancelledReadNothing) {
    qrtest::HandServedClient pair;
    qrtest::LingeringSocket lingering;
    ASSERT_TRUE(pair.client && lingering.Valid());
    auto tid = std::make_shared<std::atomic<DWORD>>(0);
    auto code = std::make_shared<std::atomic<DWORD>>(0);
    qrtest::BoundedCall read([tid, code, client = pair.client] {
        const qrlinux::CancellableCall call;
        *tid = GetCurrentThreadId();
        char buffer[16];
        DWORD count = 0;
        *code = client->Read(buffer, sizeof buffer, true, count);
    });
    ASSERT_TRUE(SendDescriptor(pair.serverData.Get(), lingering.lingering.Get()));
    lingering.lingering.Reset();                        // the only reference left is in flight
    ASSERT_TRUE(TakenByThePeer(pair.serverData.Get())); // the reader has woken and read it
    while (*tid == 0) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(qrtest::CancelCallOf(*tid));
    ASSERT_TRUE(read.EndsWithinTheBound()) << "the read outlived its cancel";
    EXPECT_EQ(*code, ERROR_OPERATION_ABORTED);
}

TEST(PassedDescriptors, OnesLeftQueuedCostTheCloseNothing) {
    for (const bool onControl : {false, true}) {
        SCOPED_TRACE(onControl ? "on the control socket" : "on the data socket");
        qrtest::HandServedClient pair;
        qrtest::LingeringSocket lingering;
        ASSERT_TRUE(pair.client && lingering.Valid());
        const int socket = onControl ? pair.serverControl.Get() : pair.serverData.Get();
        ASSERT_TRUE(SendDescriptor(socket, lingering.lingering.Get()));
        lingering.lingering.Reset();
        std::shared_ptr<qrlinux::Channel> client = std::move(pair.client);
        qrtest::BoundedCall close([client]() mutable {
            client->Sever(qrlinux::SharedState::kClientClosed, ERROR_BROKEN_PIPE);
            client.reset();
        });
        EXPECT_TRUE(close.EndsWithinTheBound()) << "the close waited for the peer's descriptor";
    }
}

// A local socket whose own queue holds `inside`, and one whose listener
// holds a connection that has `inside` queued: what a peer can pass so that
// our close of it closes `inside` too.
UniqueFd HidingIn(bool listener, int inside) {
    if (!listener) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return UniqueFd();
        }
        const UniqueFd sender(pair[1]);
        return SendDescriptor(sender.Get(), inside) ? UniqueFd(pair[0]) : UniqueFd();
    }
    UniqueFd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof(sa_family_t);
    if (bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(listening.Get(), 4) != 0) {
        return UniqueFd();
    }
    length = sizeof address;
    getsockname(listening.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    const UniqueFd connecting(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(connecting.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        !SendDescriptor(connecting.Get(), inside)) {
        return UniqueFd();
    }
    return listening;
}

TEST(PassedDescriptors, DiscardingOneNeverWaitsOnWhatItHolds) {
    for (const int nesting : {0, 1, 2}) {
        SCOPED_TRACE(nesting == 0   ? "the lingering socket itself"
                     : nesting == 1 ? "in a socket's queue"
                                    : "behind a listener");
        qrtest::LingeringSocket lingering;
        ASSERT_TRUE(lingering.Valid());
        UniqueFd passed = nesting == 0 ? std::move(lingering.lingering)
                                       : HidingIn(nesting == 2, lingering.lingering.Get());
        ASSERT_TRUE(passed.Valid());
        lingering.lingering.Reset();
        auto held = std::make_shared<UniqueFd>(std::move(passed));
        qrtest::BoundedCall discard([held] { qrlinux::DiscardDescriptor(std::move(*held)); });
        EXPECT_TRUE(discard.EndsWithinTheBound());
    }
}

TEST(PassedDescriptors, ARefusingSocketMakesTheSenderFail) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd ours(pair[0]);
    const UniqueFd theirs(pair[1]);
    if (!qrlinux::RefuseDescriptors(ours.Get())) {
        GTEST_SKIP() << "this kernel cannot refuse descriptors (SO_PASSRIGHTS)";
    }
    EXPECT_FALSE(SendDescriptor(theirs.Get(), theirs.Get()));
    EXPECT_EQ(send(theirs.Get(), "", 1, MSG_NOSIGNAL), 1); // bytes still pass
}

} // namespace
