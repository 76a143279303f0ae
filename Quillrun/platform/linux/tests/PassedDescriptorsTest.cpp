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

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qrlinux::UniqueFd;

bool SendDescriptor(int socket, int fd, int flags = 0) {
    return qrlinux::SendWithDescriptors(socket, "", 1, &fd, 1, MSG_NOSIGNAL | flags) == 1;
}

// One byte carrying all of `descriptors` (at most as many as one message can).
bool SendDescriptors(int socket, const std::vector<int>& descriptors) {
    char byte = 0;
    iovec piece{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(qrlinux::kMostPassedDescriptors * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = CMSG_SPACE(descriptors.size() * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
    std::memcpy(CMSG_DATA(header), descriptors.data(), descriptors.size() * sizeof(int));
    return sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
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
    for (const int urgent : {0, static_cast<int>(MSG_OOB)}) {
        for (const bool onControl : {false, true}) {
            SCOPED_TRACE(onControl ? "on the control socket" : "on the data socket");
            SCOPED_TRACE(urgent != 0 ? "with an urgent byte" : "with an ordinary byte");
            qrtest::HandServedClient pair;
            qrtest::LingeringSocket lingering;
            ASSERT_TRUE(pair.client && lingering.Valid());
            const int socket = onControl ? pair.serverControl.Get() : pair.serverData.Get();
            ASSERT_TRUE(SendDescriptor(socket, lingering.lingering.Get(), urgent));
            lingering.lingering.Reset();
            std::shared_ptr<qrlinux::Channel> client = std::move(pair.client);
            qrtest::BoundedCall close([client]() mutable {
                client->Sever(qrlinux::SharedState::kClientClosed, ERROR_BROKEN_PIPE);
                client.reset();
            });
            EXPECT_TRUE(close.EndsWithinTheBound()) << "the close waited for the peer's descriptor";
        }
    }
}

enum class Hiding { Itself, InAQueue, InAnUrgentByte, BehindDatagrams, BehindAListener };

// A socket whose own queue holds `inside` (sent as an urgent byte, or
// after more datagrams than a drain once took), and one whose listener holds
// a connection that has `inside` queued: what a peer can pass so that our
// close of it closes `inside` too.
UniqueFd HidingIn(Hiding where, int inside) {
    if (where != Hiding::BehindAListener) {
        int pair[2];
        const int type = where == Hiding::BehindDatagrams ? SOCK_DGRAM : SOCK_STREAM;
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) {
            return UniqueFd();
        }
        const UniqueFd sender(pair[1]);
        const int room = 8 << 20; // as much as the system lets an account queue
        setsockopt(sender.Get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        for (int i = 0; where == Hiding::BehindDatagrams && i < 4096; ++i) {
            if (send(sender.Get(), "", 0, MSG_NOSIGNAL | MSG_DONTWAIT) != 0) {
                return UniqueFd();
            }
        }
        const int flags = where == Hiding::InAnUrgentByte ? MSG_OOB : 0;
        return SendDescriptor(sender.Get(), inside, flags) ? UniqueFd(pair[0]) : UniqueFd();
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
    const std::pair<Hiding, const char*> cases[] = {
        {Hiding::Itself, "the lingering socket itself"},
        {Hiding::InAQueue, "in a socket's queue"},
        {Hiding::InAnUrgentByte, "in an urgent byte"},
        {Hiding::BehindDatagrams, "behind thousands of datagrams"},
        {Hiding::BehindAListener, "behind a listener"},
    };
    for (const auto& [where, what] : cases) {
        SCOPED_TRACE(what);
        qrtest::LingeringSocket lingering;
        ASSERT_TRUE(lingering.Valid());
        UniqueFd passed = where == Hiding::Itself ? std::move(lingering.lingering)
                                                  : HidingIn(where, lingering.lingering.Get());
        ASSERT_TRUE(passed.Valid());
        lingering.lingering.Reset();
        auto held = std::make_shared<UniqueFd>(std::move(passed));
        qrtest::BoundedCall discard([held] { qrlinux::DiscardDescriptor(std::move(*held)); });
        EXPECT_TRUE(discard.EndsWithinTheBound());
    }
}

// The id the kernel gives the next thread: ids are handed out in turn, so
// the difference of two tells how many tasks were made in between, by this
// process and every other.
pid_t NextThreadId() {
    pid_t id = 0;
    std::thread([&id] { id = gettid(); }).join();
    return id;
}

// One byte carrying 70 socket ends, each holding 253 descriptors of a /proc
// file: some 17,700 descriptors, whose closes wait for nobody.
TEST(PassedDescriptors, AFloodOfDescriptorsStartsNoThreadForEach) {
    const UniqueFd proc(open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(proc.Valid());
    int outer[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outer), 0);
    auto ours = std::make_shared<UniqueFd>(outer[0]);
    const UniqueFd theirs(outer[1]);
    std::vector<UniqueFd> holders;
    const std::vector<int> copies(qrlinux::kMostPassedDescriptors, proc.Get());
    for (int i = 0; i < 70; ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        holders.emplace_back(pair[0]);
        const UniqueFd sender(pair[1]);
        ASSERT_TRUE(SendDescriptors(sender.Get(), copies));
    }
    std::vector<int> ends;
    for (const UniqueFd& holder : holders) {
        ends.push_back(holder.Get());
    }
    ASSERT_TRUE(SendDescriptors(theirs.Get(), ends));
    holders.clear();
    const pid_t before = NextThreadId();
    qrtest::BoundedCall discard([ours] { qrlinux::CloseSocketFromPeer(*ours); });
    ASSERT_TRUE(discard.EndsWithinTheBound());
    const pid_t after = NextThreadId();
    if (after < before) {
        GTEST_SKIP() << "thread ids wrapped around";
    }
    // A few for the test's own threads; other processes make some meanwhile.
    EXPECT_LT(after - before, 5000) << "a thread for each descriptor";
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

namespace {

// Tells which thread closes a file: fanotify reports each close of a marked
// file with the id of the thread that closed it.
class CloseWatch {
public:
    explicit CloseWatch(const std::string& path)
        : m_fanotify(fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_TID | FAN_CLOEXEC, O_RDONLY)) {
        if (m_fanotify.Valid() && fanotify_mark(m_fanotify.Get(), FAN_MARK_ADD, FAN_CLOSE_NOWRITE,
                                                AT_FDCWD, path.c_str()) != 0) {
            m_fanotify.Reset();
        }
    }
    bool Valid() const { return m_fanotify.Valid(); }
    // The thread that closed the file next, or 0.
    pid_t NextCloser() {
        pollfd ready{m_fanotify.Get(), POLLIN, 0};
        alignas(fanotify_event_metadata) char buffer[4096];
        if (poll(&ready, 1, static_cast<int>(qrtest::kHangBound.count() * 1000)) != 1 ||
            read(m_fanotify.Get(), buffer, sizeof buffer) <
                static_cast<ssize_t>(sizeof(fanotify_event_metadata))) {
            return 0;
        }
        fanotify_event_metadata event{};
        std::memcpy(&event, buffer, sizeof event);
        if (event.fd >= 0) {
            close(event.fd);
        }
        return event.pid;
    }

private:
    UniqueFd m_fanotify;
};

// No kind of file is closed in the discarding thread: a file on a local
// disk or in memory, whose close looks quick, can wait for long (a /proc
// pressure file with a trigger, an unlinked file of many extents). Passed
// itself, or left in a socket's queue.
TEST(PassedDescriptors, NoFileIsClosedInTheDiscardingThread) {
    namespace fs = std::filesystem;
    const std::string path =
        (fs::temp_directory_path() / ("quillrun-close-" + std::to_string(getpid()))).string();
    UniqueFd(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "queued on a socket" : "itself");
        CloseWatch watch(path);
        if (!watch.Valid()) {
            fs::remove(path);
            GTEST_SKIP() << "fanotify needs root";
        }
        UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.Valid());
        UniqueFd passed;
        if (queued) {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            passed.Reset(pair[0]);
            const UniqueFd sender(pair[1]);
            ASSERT_TRUE(SendDescriptor(sender.Get(), file.Get()));
            file.Reset(); // not its last close: the file's only reference is in the queue
            qrlinux::CloseSocketFromPeer(passed);
        } else {
            qrlinux::DiscardDescriptor(std::move(file));
        }
        const pid_t closer = watch.NextCloser();
        EXPECT_NE(closer, 0) << "never closed";
        EXPECT_NE(closer, gettid());
    }
    fs::remove(path);
}

} // namespace
