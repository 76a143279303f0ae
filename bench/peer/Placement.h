// Where the two processes of each exchange may run. A benchmark of two
// processes measures their scheduling as much as their calls: both free on
// the same two CPUs, each pinned to a CPU of its own, both on one CPU, or
// several pairs at once on two CPUs. The CPUs are the first two this program
// may run on, unless told (--cpus=A,B).
#ifndef QUILLRUN_BENCH_PEER_PLACEMENT_H
#define QUILLRUN_BENCH_PEER_PLACEMENT_H

#include <functional>
#include <string>
#include <vector>

namespace qrbench {

struct Placement {
    enum class Kind {
        Inherited, // wherever the program was started (taskset), as before
        Free,      // both processes may run on both CPUs
        Pinned,    // ours on the first CPU, the peer on the second
        OneCpu,    // both on the first CPU
        Loaded,    // kLoadedPairs pairs at once, all free on both CPUs
    };
    static constexpr int kLoadedPairs = 4;

    Kind kind = Kind::Inherited;
    std::vector<int> cpus; // the two CPUs, first ours

    // Takes --placement=free|pinned|one-cpu|loaded and --cpus=A,B out of
    // argv; false, with the reason on standard error, for a bad value.
    static bool Take(int& argc, char** argv, Placement& placement);

    std::string Describe() const;
    // Pairs of processes one method runs at once: kLoadedPairs when loaded.
    int Pairs() const { return kind == Kind::Loaded ? kLoadedPairs : 1; }
    // Puts this thread (and what it starts from now on) where our end runs;
    // throws when the system refuses.
    void PlaceOurEnd() const;
    // Runs `start`, which starts a peer process, with this thread placed
    // where the peer runs, so that the peer inherits that; our end's place is
    // restored afterwards.
    void StartPeer(const std::function<void()>& start) const;

private:
    std::vector<int> CpusOf(bool ours) const;
};

} // namespace qrbench

#endif
