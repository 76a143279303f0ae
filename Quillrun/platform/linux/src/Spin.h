// Waiting awake before sleeping. A peer that can answer soon usually does so
// sooner than a sleep and its wake-up take, so a wait first watches shared
// memory, for at most its budget (kSpinNs), and only while the peer can
// answer, as it says in the shared page (Presence):
// * on another CPU and seen running lately: spin, looking at memory;
// * on this thread's CPU and not asleep: it cannot run while we do, so
//   yield the CPU to it (and whoever else waits for it);
// * asleep, or gone quiet on another CPU (preempted, or busy elsewhere):
//   sleep at once, since it cannot answer before it is woken or scheduled.
// Nothing of this is trusted beyond what it costs this connection: a peer
// that claims to be running for ever costs each wait at most its budget.
// The CPUs are looked up at each wait, so a changed affinity takes effect
// at the next one.
#ifndef QUILLRUN_LINUX_SPIN_H
#define QUILLRUN_LINUX_SPIN_H

#include "Cancel.h"
#include "Clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace qrlinux {

// Long enough to cover a peer's wake-up on another CPU and its turn in a
// ping-pong (it reads, answers and writes): a wait that outlasts the
// peer's wake-up finds it answering, and from then on neither sleeps.
// Short enough that a peer that is busy costs little CPU here.
constexpr std::int64_t kSpinNs = 50000;
constexpr std::int64_t kLeastSpinNs = 500;
// A peer on another CPU not seen running for this long is taken to have
// lost its CPU: spinning for it would only burn ours. Long enough for a
// piece of a large message copied into memory never touched before (each
// page a fault). One this end woke is given the whole budget to come.
constexpr std::int64_t kQuietNs = 25000;
// A running end refreshes the time in its presence at most this often, so
// that the line the peer reads is written once in many calls, not at each.
constexpr std::int64_t kHeartbeatNs = 5000;
// Two looks of one spin this far apart mean this end was off its CPU in
// between (preempted): its CPUs hold more runnable work than they can run,
// and a wait that spins or yields there keeps from the CPU whoever would
// answer it. So the wait sleeps now, and the next kSleepsAfterOffCpu waits
// sleep at once.
constexpr std::int64_t kOffCpuNs = 50000;
constexpr unsigned kSleepsAfterOffCpu = 64;
// One in this many times a wait would yield to the peer on its CPU, it
// sleeps instead: a wake-up is when the scheduler may move one of the two to
// another CPU it may use, from where the two can answer each other at once.
// Where there is none, it costs a sleep now and then.
constexpr unsigned kSleepAmongYields = 64;
// Looks at what a wait waits for between two looks at the clock and the peer.
constexpr unsigned kLooksPerRound = 64;

// What one end of a connection publishes for the other's waits, in the
// shared page: where its threads last ran, and when (a heartbeat: from its
// spinning waits, its wake-ups, its writes and the pieces of a long
// message). Whether it sleeps the other end learns from the flags a sleeper
// raises for its wake-up.
struct Presence {
    alignas(64) std::atomic<std::uint32_t> cpu; // the CPU + 1 of its last thread in a call
    std::atomic<std::int64_t> seenNs; // MonotonicNs() when a thread of it last ran in a call
};

enum class WaitAwake { Spin, Yield, No };

// The CPU this thread runs on now, +1 (0 where unknown), as published.
std::uint32_t CurrentCpu();

// This end runs on `cpu`, in a call: for the peer's waits. Each field is
// written only when it changes, the time only once it is kHeartbeatNs old
// (or off: the peer may have written anything there).
inline void PublishCpu(Presence& own, std::uint32_t cpu) {
    if (own.cpu.load(std::memory_order_relaxed) != cpu) {
        own.cpu.store(cpu, std::memory_order_relaxed);
    }
}

inline void Publish(Presence& own, std::uint32_t cpu, std::int64_t now) {
    PublishCpu(own, cpu);
    const std::int64_t seen = own.seenNs.load(std::memory_order_relaxed);
    if (seen > now || now - seen >= kHeartbeatNs) {
        own.seenNs.store(now, std::memory_order_relaxed);
    }
}

inline void Publish(Presence& own, std::int64_t now) {
    Publish(own, CurrentCpu(), now);
}

// Whether something seen at `seenNs` happened within `windowNs` of `now`.
// A peer may have read the clock after we did, so a little ahead counts;
// further ahead (forged, or another clock) does not.
inline bool SeenWithin(std::int64_t seenNs, std::int64_t now, std::int64_t windowNs) {
    return seenNs >= now - windowNs && seenNs <= now + windowNs;
}

// What a wait knows of its peer: its presence, whether it sleeps (raised
// a flag that nobody has answered with a wake-up yet), and when this end
// last woke it, which counts as a sign of life like its own: a woken peer
// is on its way to a CPU.
struct PeerView {
    const Presence& presence;
    bool asleep;
    std::int64_t wokenNs;
};

// How a wait on `ownCpu` may wait for the peer now (see above). `now` 0:
// the clock has not been read yet (a wait's first round), so a peer that
// neither sleeps nor shares our CPU counts as running, for that round only.
inline WaitAwake HowToWaitAwake(const PeerView& peer, std::uint32_t ownCpu, std::int64_t now) {
    if (peer.asleep) {
        return WaitAwake::No;
    }
    if (ownCpu != 0 && peer.presence.cpu.load(std::memory_order_relaxed) == ownCpu) {
        return WaitAwake::Yield;
    }
    if (now == 0) {
        return WaitAwake::Spin;
    }
    const std::int64_t seen = peer.presence.seenNs.load(std::memory_order_relaxed);
    return SeenWithin(seen, now, kQuietNs) || SeenWithin(peer.wokenNs, now, kSpinNs)
               ? WaitAwake::Spin
               : WaitAwake::No;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void YieldCpu();

// How long one kind of wait of one connection waits awake. A wait that
// ended within kSpinNs, awake or after a sleep, says waiting awake pays:
// the budget doubles back towards kSpinNs. A longer one halves it, down to
// kLeastSpinNs, so that where the peer is slow to answer the waits soon
// sleep at once.
class SpinBudget {
public:
    // Waits awake until `ready()` holds (true), or the peer can no longer
    // answer soon, the budget is spent, this end lost its CPU or the call
    // is cancelled (false). `ready` is first asked at once, also where
    // waiting awake is not allowed. `own` shows the peer that this end runs
    // meanwhile; `peer()` gives a fresh PeerView. The first round reads no
    // clock: most waits end within it.
    template <class Ready, class Peer>
    bool SpinUntil(const Ready& ready, Presence& own, const Peer& peer) {
        m_firstNs = 0;
        m_lastNs = 0;
        if (ready()) {
            return true;
        }
        if (m_sleepsLeft != 0) {
            --m_sleepsLeft;
            return false;
        }
        std::int64_t until = 0;
        for (bool firstRound = true;; firstRound = false) {
            if (CancelRequested()) {
                return false;
            }
            const std::uint32_t ownCpu = CurrentCpu();
            if (firstRound) {
                PublishCpu(own, ownCpu);
            } else {
                const std::int64_t now = MonotonicNs(); // then at once what the peer published
                if (m_firstNs == 0) {
                    m_firstNs = now;
                    until = now + m_ns;
                } else if (now - m_lastNs > kOffCpuNs) {
                    m_lastNs = now;
                    m_sleepsLeft = kSleepsAfterOffCpu;
                    return false;
                }
                m_lastNs = now;
                Publish(own, ownCpu, now);
                if (now >= until) {
                    return false;
                }
            }
            switch (HowToWaitAwake(peer(), ownCpu, m_lastNs)) {
            case WaitAwake::No:
                return false;
            case WaitAwake::Yield:
                if (++m_yields % kSleepAmongYields == 0) {
                    return false;
                }
                YieldCpu();
                if (ready()) {
                    return true;
                }
                break;
            case WaitAwake::Spin:
                for (unsigned look = 0; look < kLooksPerRound; ++look) {
                    CpuRelax();
                    if (ready()) {
                        return true;
                    }
                }
                break;
            }
        }
    }

    // The clock as the last spin last read it, and how long it had spun
    // then: 0 where it read none.
    std::int64_t LastNs() const { return m_lastNs; }
    std::int64_t SpunNs() const { return m_lastNs - m_firstNs; }

    // How long a whole wait took, awake and asleep.
    void Waited(std::int64_t ns) {
        m_ns = ns <= kSpinNs ? std::min(kSpinNs, m_ns * 2) : std::max(kLeastSpinNs, m_ns / 2);
    }

private:
    std::int64_t m_ns = kSpinNs;
    std::int64_t m_firstNs = 0;
    std::int64_t m_lastNs = 0;
    unsigned m_yields = 0;
    unsigned m_sleepsLeft = 0; // waits that sleep at once, after this end lost its CPU
};

} // namespace qrlinux

#endif
