// Watching shared memory for a short while before sleeping. A peer that
// runs on another CPU usually answers sooner than a sleep and its wake-up
// take, so a wait first looks at the shared page in a loop, for at most
// kSpinNs. It never spins where this thread may run on one CPU only: there
// the peer could not run while it does.
#ifndef QUILLRUN_LINUX_SPIN_H
#define QUILLRUN_LINUX_SPIN_H

#include "Cancel.h"
#include "Clock.h"

#include <algorithm>
#include <cstdint>

namespace qrlinux {

// Long enough to cover a peer's turn in a ping-pong (it reads, answers and
// writes), short enough that a peer that is busy costs little CPU here.
constexpr std::int64_t kSpinNs = 20000;
constexpr std::int64_t kLeastSpinNs = 500;

// Whether this thread may run on more than one CPU (looked up once per thread).
bool MaySpin();

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long one kind of wait of one connection spins. A wait that ended
// within kSpinNs, by spinning or after a sleep, says spinning pays: the
// budget doubles back towards kSpinNs. A longer one halves it, down to
// kLeastSpinNs, so that where the peer does not get a CPU of its own (other
// work shares it) the waits soon sleep at once.
class SpinBudget {
public:
    // Spins until `ready()` holds (true), or the budget is spent or the call
    // is cancelled (false). `ready` is first asked at once, also where
    // spinning is not allowed.
    template <class Ready> bool SpinUntil(const Ready& ready) const {
        if (ready()) {
            return true;
        }
        if (!MaySpin()) {
            return false;
        }
        const std::int64_t until = MonotonicNs() + m_ns;
        for (unsigned round = 1;; ++round) {
            CpuRelax();
            if (ready()) {
                return true;
            }
            if (round % 64 == 0 && (MonotonicNs() >= until || CancelRequested())) {
                return false;
            }
        }
    }

    // How long a whole wait took, spin and sleep.
    void Waited(std::int64_t ns) {
        m_ns = ns <= kSpinNs ? std::min(kSpinNs, m_ns * 2) : std::max(kLeastSpinNs, m_ns / 2);
    }

private:
    std::int64_t m_ns = kSpinNs;
};

} // namespace qrlinux

#endif
