// How a wait may wait for its peer, from what the peer published: the rule
// that decides between spinning, yielding and sleeping, and that a forged
// or stale presence never makes a wait spin.
#include "Spin.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <vector>

namespace {

using qrlinux::HowToWaitAwake;
using qrlinux::kQuietNs;
using qrlinux::kSpinNs;
using qrlinux::PeerView;
using qrlinux::Presence;
using qrlinux::WaitAwake;

TEST(WaitAwake, FollowsWhereThePeerRunsAndWhenItWasSeen) {
    constexpr std::int64_t kNow = 1000000000;
    constexpr std::uint32_t kOwnCpu = 3;
    const struct {
        const char* what;
        std::uint32_t peerCpu;
        std::int64_t seenNs;
        bool asleep;
        std::int64_t wokenNs;
        WaitAwake expected;
    } cases[] = {
        {"on another CPU, just seen", 4, kNow - 100, false, 0, WaitAwake::Spin},
        {"on another CPU, seen at the edge", 4, kNow - kQuietNs, false, 0, WaitAwake::Spin},
        {"on another CPU, gone quiet", 4, kNow - kQuietNs - 1, false, 0, WaitAwake::No},
        {"on another CPU, quiet but just woken", 4, 0, false, kNow - kSpinNs, WaitAwake::Spin},
        {"on another CPU, woken long ago", 4, 0, false, kNow - kSpinNs - 1, WaitAwake::No},
        {"on another CPU, asleep", 4, kNow, true, kNow, WaitAwake::No},
        {"on this CPU", kOwnCpu, 0, false, 0, WaitAwake::Yield},
        {"on this CPU, asleep", kOwnCpu, kNow, true, 0, WaitAwake::No},
        {"nowhere yet", 0, 0, false, 0, WaitAwake::No},
        {"seen a little later than our clock", 4, kNow + kQuietNs, false, 0, WaitAwake::Spin},
        {"seen in the future", 4, kNow + kQuietNs + 1, false, 0, WaitAwake::No},
        {"claims the furthest future", 4, INT64_MAX, false, 0, WaitAwake::No},
        {"claims the furthest past", 4, INT64_MIN, false, 0, WaitAwake::No},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Presence presence{};
        presence.cpu = c.peerCpu;
        presence.seenNs = c.seenNs;
        EXPECT_EQ(HowToWaitAwake(PeerView{presence, c.asleep, c.wokenNs}, kOwnCpu, kNow),
                  c.expected);
    }
}

TEST(WaitAwake, NeverYieldsWhereItsOwnCpuIsUnknown) {
    Presence presence{};
    presence.cpu = 0;
    presence.seenNs = 0;
    EXPECT_EQ(HowToWaitAwake(PeerView{presence, false, 0}, 0, 1000000000), WaitAwake::No);
}

// The CPU a wait publishes is looked up each time: a thread whose affinity
// changes while its connection lives publishes where it runs now.
TEST(Publish, FollowsTheThreadWhenItsAffinityChanges) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &allowed)) {
            cpus.push_back(cpu);
        }
    }
    if (cpus.size() < 2) {
        GTEST_SKIP() << "needs two CPUs to move between";
    }
    Presence own{};
    for (int cpu : {cpus[0], cpus[1], cpus[0]}) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(cpu), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        qrlinux::Publish(own, qrlinux::MonotonicNs());
        EXPECT_EQ(own.cpu.load(), static_cast<std::uint32_t>(cpu) + 1);
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

TEST(SpinBudget, ASpinForAPeerThatClaimsToRunForEverEndsWithinItsBudget) {
    Presence own{};
    Presence peer{};
    peer.cpu = 0;                        // on no CPU of ours: spin, as long as it is seen
    const qrlinux::CancellableCall call; // as every wait of the layer runs
    qrlinux::SpinBudget budget;
    int looks = 0;
    const bool ready = budget.SpinUntil([] { return false; }, own,
                                        [&] {
                                            ++looks;
                                            peer.seenNs = qrlinux::MonotonicNs();
                                            return PeerView{peer, false, 0};
                                        });
    EXPECT_FALSE(ready);
    EXPECT_GE(looks, 1) << "never looked at the peer";
    EXPECT_NE(own.cpu.load(), 0u) << "published no CPU of its own";
}

} // namespace
