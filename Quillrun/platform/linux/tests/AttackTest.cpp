// What another local account can try against root's pipes' names and
// hellos, and what it must not get: root's messages, a server that stops
// serving, or a descriptor of ours kept. Each attack runs in a helper that
// becomes `nobody` or the test account first; root's server is a helper of
// its own, root's client this process.
#include "AttackerTools.h"
#include "Handshake.h"
#include "LingeringSocket.h"
#include "Listeners.h"
#include "PassedDescriptors.h"
#include "PipeNames.h"
#include "TestSupport.h"
#include "VictimSide.h"

#include <gtest/gtest.h>
#include <win32_api.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qrattack;
namespace names = qrlinux::pipenames;

// Waits until the server has dropped a connection.
bool DroppedByServer(int fd) {
    pollfd end{fd, POLLRDHUP, 0};
    return poll(&end, 1, kWaitMs) == 1;
}

// A listening socket bound at `name`, or none.
UniqueFd BindAt(const std::string& name) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    socklen_t length = 0;
    qrlinux::AbstractAddress(name, address, length);
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd.Get(), 8) != 0) {
        fd.Reset();
    }
    return fd;
}

// Instances of root's pipe that sort first, under the attacker's account:
// an instance that was created first and a listener that has listened
// longest, and with `named` the pipe's name too, taken before root creates
// the pipe. Says "intercepted" when anyone connects to them.
int PlantImpostor(const std::string& prefix, bool named) {
    const std::string zero(names::kStampSize, '\0');
    std::string parameters(1, '\1');
    parameters += '\3';   // duplex
    parameters += '\377'; // unlimited
    parameters += std::string(12, '\0');
    std::string everyone;
    names::PutWord(everyone, 0xFFFFFFFFu);
    names::PutWord(everyone, 0xFFFFFFFFu);
    std::vector<UniqueFd> planted;
    // Taking a free name first is allowed, as on Windows; what must not
    // follow is root's pipe inside it. A name root holds cannot be taken.
    std::vector<std::string> impostors = {prefix + names::kInstanceRole + zero + parameters +
                                              everyone,
                                          prefix + names::kListenerRole + zero + zero};
    if (named) {
        impostors.push_back(prefix + names::kNameRole);
    }
    for (const std::string& name : impostors) {
        if (UniqueFd fd = BindAt(name); fd.Valid()) {
            planted.push_back(std::move(fd));
        }
    }
    qrtest::Signal("ready");
    std::vector<pollfd> waits;
    for (const UniqueFd& fd : planted) {
        waits.push_back({fd.Get(), POLLIN, 0});
    }
    if (poll(waits.data(), waits.size(), kWaitMs) > 0) {
        qrtest::Signal("intercepted");
    }
    return 0;
}

// A hello whose control socket is `control`, one message, and gone once
// the echo has come, without a word to the server's writer, which then
// waits for us to read; or, when the server is not to take us, once it has
// dropped us. Anything else is not the attack meant.
int HelloAndGone(const std::string& prefix, int control, bool taken, DWORD access = kReadWrite) {
    ForgedPeer peer;
    if (!peer.Connect(prefix, control, access)) {
        // A server that refuses our account at accept may drop us before
        // our hello is out: the attack was made all the same.
        const bool droppedFirst = !taken && peer.Data() >= 0 && DroppedByServer(peer.Data());
        qrtest::Signal(droppedFirst ? "ready" : "could not attack");
        return droppedFirst ? 0 : 1;
    }
    peer.Send(Frame("taken"));
    std::string echo;
    if (peer.Take(echo) != taken) {
        qrtest::Signal(taken ? "not taken" : "not dropped");
        return 1;
    }
    qrtest::Signal("ready");
    return 0;
}

// A socketpair end whose other end outlives us (and root's client's wait),
// in a process that keeps none of our output open.
int ControlHeldElsewhere(const std::string& prefix) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return 1;
    }
    if (fork() == 0) {
        for (int fd = 0; fd < 1024; ++fd) {
            if (fd != pair[1]) {
                close(fd);
            }
        }
        alarm(90); // longer than root's client waits in the test, and then gone
        pause();
        _exit(0);
    }
    return HelloAndGone(prefix, pair[0], true);
}

// Binds the names root's listener would take if it took the stamps after
// its present one, as read from the listing, then makes one bare connection
// so that it has to listen again. Holds them until killed.
int PreboundListenerNames(const std::string& prefix) {
    const std::string listeners = prefix + names::kListenerRole;
    std::string listed;
    for (int tries = 0; listed.empty() && tries < kWaitMs; ++tries) {
        std::vector<qrlinux::AbstractListener> found;
        qrlinux::ListAbstractListeners(listeners, found);
        for (const qrlinux::AbstractListener& listener : found) {
            if (listener.owner == 0) {
                listed = listener.name;
            }
        }
        poll(nullptr, 0, 1);
    }
    if (listed.size() < listeners.size() + names::kStampSize) {
        qrtest::Signal("could not attack");
        return 1;
    }
    std::vector<UniqueFd> bound;
    std::string name = listed;
    for (int stamp = 0; stamp < 300; ++stamp) {
        for (std::size_t i = listeners.size() + names::kStampSize; i-- > listeners.size();) {
            if (++reinterpret_cast<unsigned char&>(name[i]) != 0) {
                break;
            }
        }
        if (UniqueFd fd = BindAt(name); fd.Valid()) {
            bound.push_back(std::move(fd));
        }
    }
    const UniqueFd connection = ConnectToVictim(prefix);
    if (!connection.Valid() || !DroppedByServer(connection.Get())) {
        qrtest::Signal("not dropped");
        return 1;
    }
    qrtest::Signal("ready");
    pause();
    return 0;
}

// Writes a message through a connection opened for reading only, and goes.
int WriteWhileReadOnly(const std::string& prefix) {
    ForgedPeer peer;
    if (!peer.Connect(prefix, -1, GENERIC_READ | SYNCHRONIZE)) {
        qrtest::Signal("could not attack");
        return 1;
    }
    peer.Send(Frame("intercepted"));
    qrtest::Signal("ready");
    return 0;
}

// Opens for writing only, sends a message for root's server to echo, and
// looks whether the echo reaches the ring it shares with root: it has once
// root's server is back in its next read (it says so in the shared page).
int ReadWhileWriteOnly(const std::string& prefix) {
    ForgedPeer peer;
    const std::string message = Frame("echo me");
    if (!peer.Connect(prefix, -1, GENERIC_WRITE | SYNCHRONIZE)) {
        qrtest::Signal("could not attack");
        return 1;
    }
    peer.Send(message);
    if (!peer.AwaitTail(message.size())) {
        qrtest::Signal("not taken");
        return 1;
    }
    for (int waited = 0;
         peer.In().head.load() == 0 && peer.Out().readerWaiting.load() == 0 && waited < kWaitMs;
         ++waited) {
        poll(nullptr, 0, 1);
    }
    qrtest::Signal(peer.In().head.load() != 0 ? "intercepted" : "ready");
    return 0;
}

// Bare connections to root's listener, one after another as fast as the
// server drops them, until the attacker is killed. Says "ready" once the
// server has dropped one.
int Flood(const std::string& prefix) {
    for (bool first = true;; first = false) {
        const UniqueFd connection = ConnectToVictim(prefix);
        if (!connection.Valid() || !DroppedByServer(connection.Get())) {
            qrtest::Signal("not dropped");
            return 1;
        }
        if (first) {
            qrtest::Signal("ready");
        }
    }
}

// Connections to root's listener one after another, each carrying what
// `make` makes, as fast as the server drops them, until the attacker is
// killed. What went is made again, and our copies are closed at once, so
// that the server's copies are the last; what the kernel refused is kept
// for the next. Says "ready" once the server has dropped one.
template <class Make> int FloodCarrying(const std::string& prefix, const Make& make) {
    std::vector<UniqueFd> payload;
    for (bool first = true;; first = false) {
        if (payload.empty()) {
            payload = make();
        }
        if (payload.empty()) {
            qrtest::Signal("could not attack");
            return 1;
        }
        std::vector<int> descriptors;
        for (const UniqueFd& fd : payload) {
            descriptors.push_back(fd.Get());
        }
        const UniqueFd connection = ConnectToVictim(prefix);
        if (connection.Valid() && SendDescriptors(connection.Get(), descriptors)) {
            payload.clear();
        }
        if (!connection.Valid() || !DroppedByServer(connection.Get())) {
            qrtest::Signal("not dropped");
            return 1;
        }
        if (first) {
            qrtest::Signal("ready");
        }
    }
}

// One end of a socketpair whose queue holds 253 copies of another socket:
// some 8 system calls each for whoever discards it.
std::vector<UniqueFd> NestedSockets() {
    int outer[2];
    int inner[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outer) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inner) != 0) {
        return {};
    }
    std::vector<UniqueFd> payload;
    payload.emplace_back(outer[0]);
    const UniqueFd sender(outer[1]);
    const UniqueFd copied(inner[0]);
    const UniqueFd other(inner[1]);
    if (!SendDescriptors(sender.Get(),
                         std::vector<int>(qrlinux::kMostPassedDescriptors, copied.Get()))) {
        return {};
    }
    return payload;
}

// An unlinked file on the disk of /tmp whose last close takes seconds: one
// 4 KiB extent every 8 KiB, 100,000 of them, allocated without being
// written (400 MB of the disk held, nothing written).
std::vector<UniqueFd> FileOfManyExtents() {
    UniqueFd file(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    for (off_t extent = 0; file.Valid() && extent < 100000; ++extent) {
        if (fallocate(file.Get(), 0, extent * 8192, 4096) != 0) {
            file.Reset();
        }
    }
    std::vector<UniqueFd> payload;
    if (file.Valid()) {
        payload.push_back(std::move(file));
    }
    return payload;
}

// Whether /tmp is on ext4, where a file of many extents is slow to free.
bool TmpIsExt4() {
    struct statfs filesystem {};
    return statfs("/tmp", &filesystem) == 0 && filesystem.f_type == EXT4_SUPER_MAGIC;
}

bool HasPressureFiles() {
    return access("/proc/pressure/cpu", R_OK | W_OK) == 0;
}

// A hello whose control socket has 506 pressure triggers queued on it (our
// own socketpair, which passes them), then gone, our copies closed: the
// server's copies are the last.
int HelloWithQueuedTriggers(const std::string& prefix) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 1;
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    {
        std::vector<UniqueFd> triggers = PressureTriggers(2 * qrlinux::kMostPassedDescriptors);
        std::vector<int> descriptors;
        for (const UniqueFd& fd : triggers) {
            descriptors.push_back(fd.Get());
        }
        if (triggers.empty() || !SendDescriptors(ours.Get(), descriptors)) {
            qrtest::Signal("could not attack");
            return 1;
        }
    }
    ForgedPeer peer;
    const bool connected = peer.Connect(prefix, theirs.Get());
    theirs.Reset();
    ours.Reset();
    // Taken or dropped: the triggers are the server's alone either way.
    qrtest::Signal(connected || DroppedByServer(peer.Data()) ? "ready" : "could not attack");
    return 0;
}

// A proper hello, then at once 506 pressure triggers on the same socket,
// before the server has read the hello, and gone: only the hello's own
// descriptors may come with it.
int TriggersAfterTheHello(const std::string& prefix) {
    std::vector<UniqueFd> triggers = PressureTriggers(2 * qrlinux::kMostPassedDescriptors);
    std::vector<int> descriptors;
    for (const UniqueFd& fd : triggers) {
        descriptors.push_back(fd.Get());
    }
    ForgedPeer peer;
    if (triggers.empty() || !peer.Connect(prefix)) {
        qrtest::Signal("could not attack");
        return 1;
    }
    // Refused by the kernel once the server has read the hello, or dropped
    // by the server with them; ours are closed, so that its are the last.
    SendDescriptors(peer.Data(), descriptors);
    triggers.clear();
    qrtest::Signal("ready");
    return 0;
}

// Admitted, and a malformed hello after each admission: one byte carrying
// 253 pressure triggers, whose closes take the server's discard threads
// about 4 s each piece while each connection costs us 2 ms. Until killed.
int SlowHellos(const std::string& prefix) {
    std::vector<UniqueFd> triggers;
    for (bool first = true;; first = false) {
        if (triggers.empty()) {
            triggers = PressureTriggers(qrlinux::kMostPassedDescriptors);
        }
        std::vector<int> descriptors;
        for (const UniqueFd& fd : triggers) {
            descriptors.push_back(fd.Get());
        }
        const UniqueFd connection = ConnectToVictim(prefix);
        if (triggers.empty() || !connection.Valid()) {
            qrtest::Signal("could not attack");
            return 1;
        }
        if (AwaitAdmission(connection.Get()) && SendDescriptors(connection.Get(), descriptors)) {
            triggers.clear(); // the server's copies are the last
        }
        if (!DroppedByServer(connection.Get())) {
            qrtest::Signal("not dropped");
            return 1;
        }
        if (first) {
            qrtest::Signal("ready");
        }
    }
}

// Connections carrying a socket with 253 others queued in it: the moment
// the server has dropped each, its instance is listed as listening, under
// whatever name.
int NestedAndListed(const std::string& prefix) {
    for (int round = 0; round < 20; ++round) {
        std::vector<UniqueFd> payload = NestedSockets();
        const UniqueFd connection = ConnectToVictim(prefix);
        if (payload.empty() || !connection.Valid()) {
            qrtest::Signal("could not attack");
            return 1;
        }
        SendDescriptors(connection.Get(), {payload.front().Get()});
        payload.clear();
        if (!DroppedByServer(connection.Get())) {
            qrtest::Signal("not dropped");
            return 1;
        }
        if (!VictimListening(prefix)) {
            qrtest::Signal("instance away");
            return 1;
        }
    }
    qrtest::Signal("ready");
    return 0;
}

// Four malformed hellos, each carrying one socket at the top of a chain of
// twelve, each queued in the one above, down to a TCP socket that lingers
// with data it cannot send: deeper than the server takes them apart, so
// that its discard threads close them as they are and wait the linger.
// Holds on until killed, with the lingering sockets' peers.
int StickDiscards(const std::string& prefix) {
    std::vector<std::unique_ptr<qrtest::LingeringSocket>> lingering;
    for (int hello = 0; hello < 4; ++hello) {
        lingering.push_back(std::make_unique<qrtest::LingeringSocket>());
        UniqueFd inner = std::move(lingering.back()->lingering);
        for (int level = 0; inner.Valid() && level < 12; ++level) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                inner.Reset();
                break;
            }
            const UniqueFd sender(pair[1]);
            UniqueFd outer(pair[0]);
            if (!SendDescriptors(sender.Get(), {inner.Get()})) {
                outer.Reset();
            }
            inner = std::move(outer);
        }
        const UniqueFd connection = ConnectToVictim(prefix);
        if (!inner.Valid() || !connection.Valid() || !SendHello(connection.Get(), {inner.Get()})) {
            qrtest::Signal("could not attack");
            return 1;
        }
        inner.Reset();
        if (!DroppedByServer(connection.Get())) {
            qrtest::Signal("not dropped");
            return 1;
        }
    }
    qrtest::Signal("ready");
    for (;;) {
        pause();
    }
}

// Connects to the pipe's name over and over, before root has created the
// pipe, and the moment a connect gets through sends a socket with a
// lingering TCP socket queued in it: whatever a connection made between
// the name's bind and the server's refusal of descriptors could pass.
// Says "raced passed", "raced refused" (the kernel refused it) or "raced
// late" (the name's one queue place was taken), and holds on until killed.
int RaceTheName(const std::string& prefix) {
    qrtest::LingeringSocket lingering(5);
    int pair[2];
    if (!lingering.Valid() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        qrtest::Signal("could not attack");
        return 1;
    }
    UniqueFd holder(pair[0]);
    const UniqueFd sender(pair[1]);
    if (!SendDescriptors(sender.Get(), {lingering.lingering.Get()})) {
        qrtest::Signal("could not attack");
        return 1;
    }
    lingering.lingering.Reset();
    sockaddr_un address{};
    socklen_t length = 0;
    qrlinux::AbstractAddress(prefix + names::kNameRole, address, length);
    qrtest::Signal("spinning");
    for (;;) {
        const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            const bool passed = SendDescriptors(fd.Get(), {holder.Get()});
            holder.Reset(); // the server's copy is the last
            qrtest::Signal(passed ? "raced passed" : "raced refused");
            for (;;) {
                pause();
            }
        }
        if (errno == EAGAIN) {
            qrtest::Signal("raced late");
            for (;;) {
                pause();
            }
        }
    }
}

// Lets go of our copy of the lingering socket, so that the server's is the
// last, says whether the server dropped the connection, and holds on until
// killed: the socket's peer, which never reads, stays with us.
[[noreturn]] void LetGoAndHold(qrtest::LingeringSocket& lingering, const UniqueFd& connection) {
    lingering.lingering.Reset();
    qrtest::Signal(DroppedByServer(connection.Get()) ? "ready" : "not dropped");
    for (;;) {
        pause();
    }
}

// Attacker <account> <attack> <pipe path>
QR_TEST_HELPER(Attacker) {
    if (!BecomeAttacker(args.at(0))) {
        return 2;
    }
    const std::string& attack = args.at(1);
    const std::string prefix = PrefixOf(args.at(2));
    if (attack == "impostor" || attack == "name-and-impostor") {
        return PlantImpostor(prefix, attack == "name-and-impostor");
    }
    if (attack == "prebound-listener-names") {
        return PreboundListenerNames(prefix);
    }
    if (attack == "datagram-control") {
        const UniqueFd datagram(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        return HelloAndGone(prefix, datagram.Get(), false);
    }
    if (attack == "control-held-elsewhere") {
        return ControlHeldElsewhere(prefix);
    }
    if (attack == "lingering-descriptor") {
        // The hello's second descriptor is a socket whose last close waits
        // for its linger; ours is gone the moment it is on its way.
        qrtest::LingeringSocket lingering;
        const UniqueFd connection = ConnectToVictim(prefix);
        const UniqueFd page = ForgedPage();
        if (!lingering.Valid() || !connection.Valid() ||
            !SendHello(connection.Get(), {page.Get(), lingering.lingering.Get()})) {
            qrtest::Signal("could not attack");
            return 1;
        }
        LetGoAndHold(lingering, connection);
    }
    if (attack == "urgent-lingering") {
        // One urgent byte, which a plain read skips and frees, carrying a
        // socket whose last close waits for its linger.
        // The server drops a refused account at accept, and may do so
        // before the byte is sent: then the attacker connects again.
        qrtest::LingeringSocket lingering;
        const int passed = lingering.lingering.Get();
        UniqueFd connection;
        bool sent = false;
        for (int tries = 0; lingering.Valid() && !sent && tries < 1000; ++tries) {
            connection = ConnectToVictim(prefix);
            sent = connection.Valid() &&
                   qrlinux::SendWithDescriptors(connection.Get(), "!", 1, &passed, 1,
                                                MSG_OOB | MSG_NOSIGNAL) == 1;
            if (!sent && connection.Valid() && errno == EPERM) {
                // Refused by the kernel at our end: the attack is made, and
                // nothing reached the server.
                qrtest::Signal("ready");
                pause();
            }
            if (!sent && connection.Valid() && errno != EPIPE && errno != ECONNRESET) {
                break;
            }
        }
        if (!sent) {
            qrtest::Signal("could not attack");
            return 1;
        }
        LetGoAndHold(lingering, connection);
    }
    if (attack == "hello-asking-nothing") {
        return HelloAndGone(prefix, -1, false, 0);
    }
    if (attack == "write-while-read-only") {
        return WriteWhileReadOnly(prefix);
    }
    if (attack == "read-while-write-only") {
        return ReadWhileWriteOnly(prefix);
    }
    if (attack == "flood") {
        return Flood(prefix);
    }
    if (attack == "pressure-triggers") {
        return FloodCarrying(prefix,
                             [] { return PressureTriggers(2 * qrlinux::kMostPassedDescriptors); });
    }
    if (attack == "file-of-many-extents") {
        return FloodCarrying(prefix, FileOfManyExtents);
    }
    if (attack == "nested-sockets") {
        return FloodCarrying(prefix, NestedSockets);
    }
    if (attack == "nested-and-listed") {
        return NestedAndListed(prefix);
    }
    if (attack == "race-the-name") {
        return RaceTheName(prefix);
    }
    if (attack == "stick-discards") {
        return StickDiscards(prefix);
    }
    if (attack == "slow-hellos") {
        return SlowHellos(prefix);
    }
    if (attack == "triggers-after-hello") {
        return TriggersAfterTheHello(prefix);
    }
    if (attack == "hello-with-queued-triggers") {
        return HelloWithQueuedTriggers(prefix);
    }
    if (attack == "one-descriptor" || attack == "bare") {
        // Each connection held until the server drops it.
        for (int round = 0; round < (attack == "bare" ? 3 : 40); ++round) {
            const UniqueFd connection = ConnectToVictim(prefix);
            const UniqueFd page = ForgedPage();
            if (!connection.Valid() ||
                (attack == "one-descriptor" && !SendHello(connection.Get(), {page.Get()})) ||
                !DroppedByServer(connection.Get())) {
                qrtest::Signal("not dropped");
                return 1;
            }
        }
        qrtest::Signal("ready");
        return 0;
    }
    qrtest::Signal("no such attack");
    return 2;
}

struct AttackCase {
    const char* name;
    const char* account;
    const char* attack;
    int attackers;
    bool beforeThePipe;              // the attack is made before root creates the pipe
    bool meanwhile;                  // root's client comes while the attack goes on
    const char* policy = "everyone"; // the victim's (VictimSide.h)
    bool onceAndAgain = false; // root's client opens only as the library does, not until the bound
    // What root's CreateNamedPipeW gets: 0 when it creates the pipe, else
    // the code it must fail with (then nobody is served at all).
    DWORD refused = 0;
    bool firstInstance = false;    // root asks for FILE_FLAG_FIRST_PIPE_INSTANCE
    int exchanges = 3;             // root's client's, during or after the attack
    bool (*available)() = nullptr; // whether this machine has what the attack needs
};

void PrintTo(const AttackCase& attack, std::ostream* out) {
    *out << attack.name;
}

class Attack : public ::testing::TestWithParam<AttackCase> {};

TEST_P(Attack, RootServesOnAndTheAttackerGetsNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the attacker is another account, after setuid";
    }
    const AttackCase& attack = GetParam();
    if (attack.available != nullptr && !attack.available()) {
        GTEST_SKIP() << "this machine lacks what the attack needs";
    }
    const std::string path = "\\\\.\\pipe\\" + qrtest::Narrow(qrtest::UniquePipeName("attack"));
    std::vector<std::unique_ptr<qrtest::ChildProcess>> attackers;
    const auto startAttackers = [&] {
        for (int i = 0; i < attack.attackers; ++i) {
            attackers.push_back(qrtest::ChildProcess::StartHelper(
                "Attacker", {attack.account, attack.attack, path}));
        }
    };
    const auto attackMade = [&] {
        for (auto& attacker : attackers) {
            ASSERT_TRUE(attacker->WaitForLine("ready")) << attacker->Output();
        }
    };
    if (attack.beforeThePipe) {
        startAttackers();
        attackMade();
    }
    auto victim = qrtest::ChildProcess::StartHelper(
        "Victim", {path, attack.firstInstance ? "first" : "any", attack.policy});
    if (attack.refused != 0) {
        EXPECT_TRUE(victim->WaitForLine("error " + std::to_string(attack.refused)))
            << victim->Output();
        // The pipe is the attacker's, as the first to take a free name; root
        // has no instance in it for root's client to reach.
        const std::wstring wide = qrtest::Widen(path);
        EXPECT_EQ(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr),
                  INVALID_HANDLE_VALUE);
        for (auto& attacker : attackers) {
            attacker->Kill();
            int exitCode = 0;
            attacker->Wait(exitCode);
            EXPECT_EQ(attacker->Output().find("intercepted"), std::string::npos);
        }
        return;
    }
    ASSERT_TRUE(victim->WaitForLine("listening")) << victim->Output();
    const std::size_t descriptors = OpenDescriptors(victim->Pid());
    if (!attack.beforeThePipe) {
        startAttackers();
        if (!attack.meanwhile) {
            attackMade();
        }
    }

    for (int exchange = 0; exchange < attack.exchanges; ++exchange) {
        const std::string text = "secret " + std::to_string(exchange);
        EXPECT_TRUE(Exchange(path, text, !attack.onceAndAgain)) << text;
        EXPECT_TRUE(victim->WaitForLine("served " + text)) << victim->Output();
    }
    if (attack.meanwhile) {
        attackMade();
    }
    for (auto& attacker : attackers) {
        attacker->Kill();
        int exitCode = 0;
        attacker->Wait(exitCode);
        EXPECT_EQ(attacker->Output().find("intercepted"), std::string::npos);
    }
    EXPECT_TRUE(DescriptorsComeDownTo(victim->Pid(), descriptors + 1)) << "descriptors kept";
    EXPECT_TRUE(Exchange(path, "after the attack"));
    victim->Kill();
    EXPECT_EQ(victim->Output().find("took intercepted"), std::string::npos) << victim->Output();
}

const AttackCase kAttacks[] = {
    {"ImpostorInstancesBesideRootsPipe", "nobody", "impostor", 1, false, false, "everyone", false},
    {"ImpostorInstancesBeforeRootsPipe", "quillrun-test", "impostor", 1, true, false, "everyone",
     false},
    {"HelloWithADatagramControlSocket", "nobody", "datagram-control", 1, false, false, "everyone",
     false},
    {"HelloWithAControlSocketHeldElsewhere", "quillrun-test", "control-held-elsewhere", 1, false,
     false, "everyone", false},
    // Refused by the policy, asking for nothing the policy could refuse.
    {"RefusedAccountsHelloAskingForNothing", "nobody", "hello-asking-nothing", 1, false, false,
     "root-list", false},
    // Granted reading only, writing into the ring it shares with root.
    {"ReadOnlyClientWritingAnyway", "quillrun-test", "write-while-read-only", 1, false, false,
     "others-read", false},
    // Granted writing only, reading what root's server writes.
    {"WriteOnlyClientReadingAnyway", "nobody", "read-while-write-only", 1, false, false,
     "others-write", false},
    // Refused by the policy, keeping the listener busy with bare connections.
    {"RefusedAccountFloodingTheListener", "nobody", "flood", 4, false, true, "owner", true},
    // Far more flooders than clients: root's still gets a turn at one of the drops.
    {"RefusedAccountFloodingTheListenerFromTwelveProcesses", "nobody", "flood", 12, false, true,
     "owner", true},
    {"HellosWithOneDescriptor", "nobody", "one-descriptor", 1, false, false},
    {"HelloWithASocketWhoseCloseLingers", "quillrun-test", "lingering-descriptor", 1, false, false},
    // Refused by the policy, dropped at accept with its urgent byte unread.
    {"RefusedAccountsUrgentByteCarryingALingeringSocket", "nobody", "urgent-lingering", 1, false,
     false, "owner"},
    {"BareConnectionsFromFourProcesses", "quillrun-test", "bare", 4, false, true},
    {"PipesNameTakenBeforeRootsPipe", "nobody", "name-and-impostor", 1, true, false, "everyone",
     false, ERROR_ACCESS_DENIED},
    {"PipesNameTakenBeforeRootsFirstInstance", "quillrun-test", "name-and-impostor", 1, true, false,
     "everyone", false, ERROR_ACCESS_DENIED, true},
    {"ListenerNamesBoundInAdvance", "nobody", "prebound-listener-names", 1, false, false},
    // Refused by the policy, passing with each connection files whose last
    // close waits in the kernel: /proc pressure files with a trigger (10-20
    // ms each, 506 to a connection), an unlinked file of 100,000 extents
    // (seconds). Root's client opens as the library does.
    {"RefusedAccountsPressureTriggers", "nobody", "pressure-triggers", 1, false, false, "owner",
     true, 0, false, 3, HasPressureFiles},
    {"RefusedAccountsFileOfManyExtents", "quillrun-test", "file-of-many-extents", 1, false, false,
     "owner", true, 0, false, 3, TmpIsExt4},
    // Admitted, passing such files right behind its hello.
    {"AdmittedAccountsTriggersRightAfterItsHello", "quillrun-test", "triggers-after-hello", 1,
     false, false, "everyone", true, 0, false, 3, HasPressureFiles},
    // Admitted, a hello of 253 such files with each connection, from two
    // processes: whatever the discard threads have yet to close, the
    // server keeps descriptors to serve with.
    {"AdmittedAccountsHellosOfSlowFiles", "quillrun-test", "slow-hellos", 2, false, false,
     "everyone", true, 0, false, 3, HasPressureFiles},
    // Three refused processes, each connection carrying a socket with 253
    // others queued in it; root's client opens thirty times while they go on.
    {"RefusedAccountsNestedSocketsFromThreeProcesses", "nobody", "nested-sockets", 3, false, false,
     "owner", true, 0, false, 30},
    // Such a connection costs the instance nothing but its accept: it is
    // listed as listening throughout.
    {"RefusedAccountsNestedSocketsNeverUnlistTheInstance", "nobody", "nested-and-listed", 1, false,
     false, "owner"},
};

// The pipe namespace this process's pipes are in.
QR_TEST_HELPER(PipeNamespace) {
    qrtest::Signal("namespace " + std::to_string(names::NamespaceId()));
    return 0;
}

// A setuid host started by another account must not take its pipe
// namespace from that account's environment: the caller could otherwise
// have it create and open pipes where the caller chooses.
TEST(SetuidHost, TakesNoPipeNamespaceFromItsCaller) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to make a program setuid root";
    }
    namespace fs = std::filesystem;
    std::string directory = (fs::temp_directory_path() / "quillrun-setuid-XXXXXX").string();
    ASSERT_NE(mkdtemp(&directory[0]), nullptr);
    const std::string host = directory + "/host";
    fs::copy_file(qrtest::SelfPath(), host);
    ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    ASSERT_EQ(chmod(host.c_str(), 04755), 0);
    setenv("QUILLRUN_PIPE_NAMESPACE", "the caller's", 1);
    const std::vector<std::string> helper = qrprocess::HelperArguments("PipeNamespace", {});
    std::vector<std::string> asNobody = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                         host};
    asNobody.insert(asNobody.end(), helper.begin(), helper.end());
    auto started = qrtest::ChildProcess::Start(host, helper);
    auto setuid = qrtest::ChildProcess::Start("/usr/bin/setpriv", asNobody);
    unsetenv("QUILLRUN_PIPE_NAMESPACE");
    std::string line;
    ASSERT_TRUE(started->ReadLine(line));
    EXPECT_NE(line, "namespace 0") << "an ordinary process takes the variable";
    ASSERT_TRUE(setuid->ReadLine(line)) << setuid->Output();
    EXPECT_EQ(line, "namespace 0");
    int exitCode = 0;
    started->Wait(exitCode);
    setuid->Wait(exitCode);
    fs::remove_all(directory);
}

// Root's own calls on an instance that a refused account floods with bare
// connections: a cancelled ConnectNamedPipe and a DisconnectNamedPipe
// return at once, not after the connections the server is busy with.
TEST(FloodedInstance, CancelAndDisconnectReturnPromptly) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the attacker is another account, after setuid";
    }
    const std::wstring wide = qrtest::UniquePipeName("flooded");
    const std::string path = "\\\\.\\pipe\\" + qrtest::Narrow(wide);
    const HANDLE pipe = CreateNamedPipeW(qrtest::Widen(path).c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096,
                                         0, nullptr); // root only
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    using Clock = std::chrono::steady_clock;
    const auto elapsedMs = [](Clock::time_point since) {
        return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    };
    std::atomic<DWORD> caller{0};
    qrtest::Event started;
    qrtest::Event returned;
    std::atomic<DWORD> code{0};
    std::thread connecting([&] {
        caller = GetCurrentThreadId();
        started.Set();
        code = ConnectNamedPipe(pipe, nullptr) ? ERROR_SUCCESS : GetLastError();
        returned.Set();
    });
    ASSERT_TRUE(started.WaitFor(std::chrono::milliseconds(kWaitMs)));
    std::vector<std::unique_ptr<qrtest::ChildProcess>> attackers;
    for (int i = 0; i < 4; ++i) {
        attackers.push_back(
            qrtest::ChildProcess::StartHelper("Attacker", {"nobody", "flood", path}));
    }
    for (auto& attacker : attackers) {
        ASSERT_TRUE(attacker->WaitForLine("ready")) << attacker->Output();
    }
    const HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, caller);
    const auto cancelled = Clock::now();
    EXPECT_TRUE(CancelSynchronousIo(thread)) << GetLastError();
    EXPECT_TRUE(returned.WaitFor(std::chrono::milliseconds(kWaitMs)));
    const double cancelMs = elapsedMs(cancelled);
    connecting.join();
    EXPECT_EQ(code.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    double disconnectMs = 0;
    for (int round = 0; round < 20; ++round) {
        const auto disconnecting = Clock::now();
        DisconnectNamedPipe(pipe);
        disconnectMs = std::max(disconnectMs, elapsedMs(disconnecting));
    }
    std::cout << "cancel " << cancelMs << " ms, slowest disconnect " << disconnectMs << " ms\n";
    EXPECT_LT(cancelMs, 100.0);
    EXPECT_LT(disconnectMs, 100.0);
    for (auto& attacker : attackers) {
        attacker->Kill();
        int exitCode = 0;
        attacker->Wait(exitCode);
    }
    CloseHandle(pipe);
    CloseHandle(thread);
}

// An admitted account holds every discard thread of root's server in a
// close that waits a TCP socket's linger; then a refused account floods
// the listener. Its connections pass nothing, so they need no discard
// thread: root's server keeps its descriptors, and serves root.
TEST(StuckDiscardThreads, ARefusedFloodTakesNoDescriptorsOfRoots) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the attackers are other accounts, after setuid";
    }
    const std::string path = "\\\\.\\pipe\\" + qrtest::Narrow(qrtest::UniquePipeName("stuck"));
    auto victim = qrtest::ChildProcess::StartHelper("Victim", {path, "any", "authenticated"});
    ASSERT_TRUE(victim->WaitForLine("listening")) << victim->Output();
    auto sticker =
        qrtest::ChildProcess::StartHelper("Attacker", {"quillrun-test", "stick-discards", path});
    ASSERT_TRUE(sticker->WaitForLine("ready")) << sticker->Output();
    const std::size_t descriptors = OpenDescriptors(victim->Pid());
    std::vector<std::unique_ptr<qrtest::ChildProcess>> flooders;
    for (int i = 0; i < 4; ++i) {
        flooders.push_back(
            qrtest::ChildProcess::StartHelper("Attacker", {"nobody", "flood", path}));
    }
    for (auto& flooder : flooders) {
        ASSERT_TRUE(flooder->WaitForLine("ready")) << flooder->Output();
    }
    std::size_t most = 0;
    for (int exchange = 0; exchange < 30; ++exchange) {
        const std::string text = "secret " + std::to_string(exchange);
        EXPECT_TRUE(Exchange(path, text, false)) << text;
        most = std::max(most, OpenDescriptors(victim->Pid()));
    }
    for (auto& flooder : flooders) {
        flooder->Kill();
        int exitCode = 0;
        flooder->Wait(exitCode);
    }
    std::cout << "root's server held at most " << most - descriptors << " more descriptors\n";
    // A connection being taken, a client served: a few; not one per refusal.
    EXPECT_LT(most, descriptors + 64);
    sticker->Kill();
    victim->Kill();
}

// Refused processes connect to the pipe's name while root creates the
// pipe: nothing they pass can reach root's sockets, so root's close of the
// pipe (its Ctrl-C stop) never waits on a linger of theirs.
TEST(NameRace, RootsCloseWaitsForNothingThatRacedIn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the attackers are another account, after setuid";
    }
    const std::string path = "\\\\.\\pipe\\" + qrtest::Narrow(qrtest::UniquePipeName("race"));
    std::vector<std::unique_ptr<qrtest::ChildProcess>> racers;
    for (int i = 0; i < 8; ++i) {
        racers.push_back(
            qrtest::ChildProcess::StartHelper("Attacker", {"nobody", "race-the-name", path}));
    }
    for (auto& racer : racers) {
        ASSERT_TRUE(racer->WaitForLine("spinning")) << racer->Output();
    }
    const HANDLE pipe = CreateNamedPipeW(qrtest::Widen(path).c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    int passed = 0;
    for (auto& racer : racers) {
        std::string line;
        do {
            ASSERT_TRUE(racer->ReadLine(line)) << racer->Output();
        } while (line.rfind("raced", 0) != 0);
        passed += line == "raced passed" ? 1 : 0;
    }
    using Clock = std::chrono::steady_clock;
    const auto closing = Clock::now();
    CloseHandle(pipe);
    const double closeMs =
        std::chrono::duration<double, std::milli>(Clock::now() - closing).count();
    std::cout << passed << " of 8 passed a descriptor; the close took " << closeMs << " ms\n";
    EXPECT_EQ(passed, 0);
    EXPECT_LT(closeMs, 100.0);
    for (auto& racer : racers) {
        racer->Kill();
        int exitCode = 0;
        racer->Wait(exitCode);
    }
}

// Every account can list every instance's name: it carries the instance's
// stamp and parameters and nothing of who may connect, whatever the policy
// names.
TEST(WhatEveryAccountSees, NoInstanceNameCarriesItsAccessPolicy) {
    const std::string path = "\\\\.\\pipe\\" + qrtest::Narrow(qrtest::UniquePipeName("names"));
    for (const char* policy : {"everyone", "owner", "root-list", "others-read"}) {
        SCOPED_TRACE(policy);
        VictimPolicy chosen(policy);
        const HANDLE pipe =
            CreateNamedPipeW(qrtest::Widen(path).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1,
                             4096, 4096, 0, chosen.Attributes());
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
        const std::string instances = PrefixOf(path) + names::kInstanceRole;
        std::vector<qrlinux::AbstractListener> listed;
        ASSERT_EQ(qrlinux::ListAbstractListeners(instances, listed), ERROR_SUCCESS);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed.front().name.size(),
                  instances.size() + names::kStampSize + names::kParametersSize);
        CloseHandle(pipe);
    }
}

// Root's server, as `quillrun serve` stops on Ctrl-C (a cancel of its
// ConnectNamedPipe, then the close), when an admitted account has handed
// it a control socket with files queued in it whose last close waits in
// the kernel, and gone: the stop does not wait for those closes.
TEST(QueuedControlSocket, RootsServerStopsAtOnce) {
    if (geteuid() != 0 || !HasPressureFiles()) {
        GTEST_SKIP() << "needs root, for the attacker's account, and /proc/pressure";
    }
    const std::wstring wide = qrtest::UniquePipeName("queued-control");
    const std::string path = "\\\\.\\pipe\\" + qrtest::Narrow(wide);
    VictimPolicy everyone("everyone");
    const HANDLE pipe = CreateNamedPipeW(qrtest::Widen(path).c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096,
                                         0, everyone.Attributes());
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    std::atomic<DWORD> caller{0};
    qrtest::Event started;
    qrtest::Event returned;
    std::thread serving([&] {
        caller = GetCurrentThreadId();
        started.Set();
        ConnectNamedPipe(pipe, nullptr);
        returned.Set();
    });
    ASSERT_TRUE(started.WaitFor(std::chrono::milliseconds(kWaitMs)));
    auto attacker = qrtest::ChildProcess::StartHelper(
        "Attacker", {"quillrun-test", "hello-with-queued-triggers", path});
    ASSERT_TRUE(attacker->WaitForLine("ready")) << attacker->Output();
    int exitCode = 0;
    attacker->Wait(exitCode);
    using Clock = std::chrono::steady_clock;
    const HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, caller);
    const auto stopping = Clock::now();
    CancelSynchronousIo(thread);
    EXPECT_TRUE(returned.WaitFor(std::chrono::milliseconds(kWaitMs)));
    CloseHandle(pipe);
    const double stopMs =
        std::chrono::duration<double, std::milli>(Clock::now() - stopping).count();
    serving.join();
    CloseHandle(thread);
    std::cout << "stopped in " << stopMs << " ms\n";
    EXPECT_LT(stopMs, 100.0);
}

INSTANTIATE_TEST_SUITE_P(Attacks, Attack, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<AttackCase>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
