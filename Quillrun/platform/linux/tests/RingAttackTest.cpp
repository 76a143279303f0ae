// A client of another local account with a proper hello that then breaks
// the rules of root's pipe's shared rings: forged heads and tails, a length
// without end, a ring rewritten under the server's read, a flood of
// wake-ups, a claim to be running for ever. Root's server gives that connection up, keeps no
// descriptor and allocates nothing for the attacker's lengths, and serves the next client. The
// attacker runs in a helper that becomes `nobody` or the test account first; root's server is a
// helper of its own, root's client this process.
#include "AttackerTools.h"
#include "Clock.h"
#include "TestSupport.h"
#include "VictimSide.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace qrattack;

// Keeps raised the flags that make the server ring us, and rings the
// server's data and control sockets as fast as they take bytes.
[[noreturn]] void Flood(ForgedPeer& peer) {
    const char bytes[256] = {};
    pollfd ends[2] = {{peer.Data(), POLLOUT, 0}, {peer.Control(), POLLOUT, 0}};
    for (;;) {
        peer.In().readerWaiting = 1;
        peer.Out().writerWaiting = 1;
        for (const pollfd& end : ends) {
            send(end.fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        poll(ends, 2, -1);
    }
}

// Claims without end to be running in a call on no CPU the server could
// share, as if it were about to answer: the server's waits spin for it.
[[noreturn]] void ClaimToRun(ForgedPeer& peer) {
    for (;;) {
        peer.OwnPresence().cpu = 0;
        peer.OwnPresence().seenNs = qrlinux::MonotonicNs();
    }
}

// Waits, within the bound, until the server's read sleeps for our next
// message, as its flag in the shared page says.
bool AwaitServerAsleep(ForgedPeer& peer) {
    const std::int64_t deadline = qrlinux::MonotonicNs() + std::int64_t{kWaitMs} * 1000000;
    while (peer.Out().readerWaiting.load() == 0) {
        if (qrlinux::MonotonicNs() > deadline) {
            return false;
        }
        sched_yield();
    }
    return true;
}

// A client with a proper hello that then breaks the rules of the rings.
// Says "ready" once it has, and holds the connection until it is ended.
int BreakTheRings(const std::string& prefix, const std::string& attack) {
    ForgedPeer peer;
    if (!peer.Connect(prefix)) {
        qrtest::Signal("could not attack");
        return 1;
    }
    SharedState::Stream& out = peer.Out();
    SharedState::Stream& in = peer.In();
    std::string echo;
    bool made = true;
    if (attack == "head-beyond-the-ring") {
        out.head = SharedState::kRingSize + 1;
        peer.WakeServer();
    } else if (attack == "head-backwards") {
        // Both at once, so that the server has seen the head past "world"
        // when it reads "hello"; then the head goes back into "world".
        peer.Send(Frame("hello") + Frame("world"));
        made = peer.Take(echo);
        out.head = out.head.load() - 5;
        peer.WakeServer();
        peer.Acknowledge(echo);
    } else if (attack == "tail-ahead") {
        peer.Send(Frame("one"));
        made = peer.Take(echo);
        in.tail = in.head.load() + 1; // a byte more than the server wrote
        peer.Acknowledge(echo);
        peer.Send(Frame("two"));
    } else if (attack == "tail-backwards") {
        peer.Send(Frame("one"));
        made = peer.Echo();
        const std::uint64_t seen = in.tail.load(); // the server's next write looks at it
        peer.Send(Frame("two"));
        made = made && peer.Take(echo);
        in.tail = seen - 1;
        peer.Acknowledge(echo);
        peer.Send(Frame("three"));
    } else if (attack == "endless-length") {
        const std::uint32_t endless = 0xFFFFFFFFu;
        peer.Send(std::string(reinterpret_cast<const char*>(&endless), sizeof endless) + "partial");
        made = peer.AwaitTail(sizeof endless + 7); // the server reads on, for ever
    } else if (attack == "rewrite-under-read") {
        // A length the server has taken, then its body a piece at a time,
        // the whole ring rewritten after each piece, length included.
        constexpr std::uint32_t kLength = 1000;
        constexpr std::size_t kPiece = 50;
        peer.Send(std::string(reinterpret_cast<const char*>(&kLength), sizeof kLength));
        made = peer.AwaitTail(sizeof kLength);
        for (std::size_t piece = 0; made && piece < kLength / kPiece; ++piece) {
            peer.Send(std::string(kPiece, static_cast<char>('a' + piece % 26)));
            std::memset(peer.RingAt(SharedState::kToServer),
                        static_cast<int>('a' + (piece + 1) % 26), SharedState::kRingSize);
        }
        made = made && peer.Echo();
    } else if (attack == "flood") {
        // Once the server has taken us: a control socket with bytes queued
        // before that is no client's, and is refused.
        peer.Send(Frame("flood"));
        made = peer.AwaitTail(Frame("flood").size());
        if (made) {
            std::thread(Flood, std::ref(peer)).detach();
        }
        made = made && peer.Echo();
    } else if (attack == "running-for-ever") {
        std::thread(ClaimToRun, std::ref(peer)).detach();
        peer.Send(Frame("awake"));
        // The claim costs the server's read its spin, and then it sleeps.
        made = peer.Echo() && AwaitServerAsleep(peer);
    } else {
        qrtest::Signal("no such attack");
        return 2;
    }
    if (!made) {
        qrtest::Signal("could not attack");
        return 1;
    }
    qrtest::Signal("ready");
    for (;;) {
        pause();
    }
}

// RingAttacker <account> <attack> <pipe path>
QR_TEST_HELPER(RingAttacker) {
    if (!BecomeAttacker(args.at(0))) {
        return 2;
    }
    return BreakTheRings(PrefixOf(args.at(2)), args.at(1));
}

// The most address space the process has ever had, in kB (VmPeak).
std::size_t PeakKb(unsigned long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmPeak:", 0) == 0) {
            return std::stoul(line.substr(7));
        }
    }
    return 0;
}

// A client with a proper hello that breaks the rules of the shared rings:
// what root's server says while the attacker holds the connection, and
// once it has gone (each line a regular expression). Root's server gives
// up that connection, within the bound, and then serves the next client.
struct RingAttackCase {
    const char* name;
    const char* account;
    const char* attack;
    const char* whileHeld;
    const char* onceGone;
};

void PrintTo(const RingAttackCase& attack, std::ostream* out) {
    *out << attack.name;
}

// Takes the victim's next lines, one for each line of `expected`; what it
// took shows in what it served, so its "took" lines are passed over.
void ExpectLines(qrtest::ChildProcess& victim, const std::string& expected) {
    std::istringstream patterns(expected);
    for (std::string pattern; std::getline(patterns, pattern);) {
        std::string line;
        do {
            ASSERT_TRUE(victim.ReadLine(line)) << "no \"" << pattern << "\": " << victim.Output();
        } while (line.rfind("took ", 0) == 0);
        EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << line;
    }
}

class RingAttack : public ::testing::TestWithParam<RingAttackCase> {};

TEST_P(RingAttack, RootsServerGivesUpThatConnectionAndServesOn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the attacker is another account, after setuid";
    }
    const RingAttackCase& attack = GetParam();
    const std::string path = "\\\\.\\pipe\\" + qrtest::Narrow(qrtest::UniquePipeName("ring"));
    auto victim = qrtest::ChildProcess::StartHelper("Victim", {path, "any"});
    ASSERT_TRUE(victim->WaitForLine("listening")) << victim->Output();
    const std::size_t descriptors = OpenDescriptors(victim->Pid());
    const std::size_t peakKb = PeakKb(victim->Pid());

    auto attacker =
        qrtest::ChildProcess::StartHelper("RingAttacker", {attack.account, attack.attack, path});
    ASSERT_TRUE(attacker->WaitForLine("ready")) << attacker->Output();
    ExpectLines(*victim, attack.whileHeld);
    attacker->Kill();
    int exitCode = 0;
    attacker->Wait(exitCode);
    ExpectLines(*victim, attack.onceGone);

    EXPECT_TRUE(Exchange(path, "after the attack"));
    EXPECT_TRUE(victim->WaitForLine("served after the attack")) << victim->Output();
    EXPECT_TRUE(DescriptorsComeDownTo(victim->Pid(), descriptors + 1)) << "descriptors kept";
    EXPECT_LT(PeakKb(victim->Pid()), peakKb + 256 * 1024) << "allocated by the attacker's length";
    victim->Kill();
}

const RingAttackCase kRingAttacks[] = {
    {"HeadBeyondTheRing", "nobody", "head-beyond-the-ring", "read 109", ""},
    {"HeadBackwardsAfterAMessage", "quillrun-test", "head-backwards", "served hello\nread 109", ""},
    {"TailAheadOfWhatTheServerWrote", "nobody", "tail-ahead", "served one\nwrite 109", ""},
    {"TailBackwards", "quillrun-test", "tail-backwards", "served one\nserved two\nwrite 109", ""},
    {"EndlessLengthThenSilence", "nobody", "endless-length", "", "read 109"},
    {"RingRewrittenWhileTheServerReads", "quillrun-test", "rewrite-under-read",
     "served [a-z]{1000}", "read 109"},
    {"RaisedFlagsAndAFloodOfWakeUps", "nobody", "flood", "served flood", "read 109"},
    {"ClaimsToRunForEver", "quillrun-test", "running-for-ever", "served awake", "read 109"},
};

INSTANTIATE_TEST_SUITE_P(Attacks, RingAttack, ::testing::ValuesIn(kRingAttacks),
                         [](const ::testing::TestParamInfo<RingAttackCase>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
