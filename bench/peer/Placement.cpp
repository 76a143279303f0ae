/*
 * Reads the two placement flags and moves the calling thread between sets of CPUs. On Linux a
 * child process inherits the affinity of the thread that starts it, so StartPeer moves this thread
 * to the peer's CPUs, runs the start and then moves it back to ours. CpusOf turns the kind into
 * the CPUs of either end. For any kind but Inherited, cpus must hold two entries, which Take
 * checks before the other methods rely on them.
 */
#include "peer/Placement.h"

#include "support/BenchHarness.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace qrbench {

namespace {

std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // Process id 0 means the calling thread. If the call fails the list stays empty, which Take
    // refuses for every kind but Inherited.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(static_cast<int>(cpu));
            }
        }
    }
    return cpus;
}

void PlaceThread(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(static_cast<std::size_t>(cpu), &set);
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        throw std::runtime_error(std::string("sched_setaffinity: ") + std::strerror(errno));
    }
}

} // namespace

bool Placement::Take(int& argc, char** argv, Placement& placement) {
    std::string kind;
    std::string cpus;
    int kept = 1;
    // Closes the gaps in argv in place: kept never passes i, so no argument is overwritten before
    // it is read. The arguments prog --cpus=2,3 -x become prog -x with argc 2.
    for (int i = 1; i < argc; ++i) {
        if (!TakeFlagValue(argv[i], "--placement", kind) &&
            !TakeFlagValue(argv[i], "--cpus", cpus)) {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // Keeps the rule that argv ends in a null pointer after its last argument.
    argv[argc] = nullptr;

    const struct {
        const char* name;
        Kind kind;
    } kinds[] = {{"", Kind::Inherited},
                 {"free", Kind::Free},
                 {"pinned", Kind::Pinned},
                 {"one-cpu", Kind::OneCpu},
                 {"loaded", Kind::Loaded}};
    bool known = false;
    for (const auto& entry : kinds) {
        if (kind == entry.name) {
            placement.kind = entry.kind;
            known = true;
        }
    }
    if (!known) {
        std::fprintf(stderr, "bench: --placement is free, pinned, one-cpu or loaded, not '%s'\n",
                     kind.c_str());
        return false;
    }
    placement.cpus.clear();
    std::stringstream list(cpus);
    for (std::string item; std::getline(list, item, ',');) {
        placement.cpus.push_back(std::atoi(item.c_str()));
    }
    if (placement.cpus.empty()) {
        placement.cpus = AllowedCpus();
    }
    // Extra CPUs are dropped: 0,1,2,3 becomes 0,1.
    if (placement.cpus.size() > 2) {
        placement.cpus.resize(2);
    }
    // Inherited never uses the list, so a machine with a single CPU can still run without a
    // placement.
    if (placement.kind != Kind::Inherited && placement.cpus.size() != 2) {
        std::fprintf(stderr, "bench: a placement needs two CPUs (--cpus=A,B, or taskset)\n");
        return false;
    }
    return true;
}

std::string Placement::Describe() const {
    if (kind == Kind::Inherited) {
        return "where the program was started";
    }
    const std::string a = std::to_string(cpus[0]);
    const std::string b = std::to_string(cpus[1]);
    switch (kind) {
    case Kind::Free:
        return "free: both processes on CPUs " + a + "," + b;
    case Kind::Pinned:
        return "pinned: our end on CPU " + a + ", the peer on CPU " + b;
    case Kind::OneCpu:
        return "one CPU: both processes on CPU " + a;
    case Kind::Loaded:
        return "loaded: " + std::to_string(kLoadedPairs) + " pairs at once on CPUs " + a + "," + b +
               ", the slowest pair";
    case Kind::Inherited:
        break;
    }
    return {};
}

// Which of the two CPUs an end may use: bit 0 the first, bit 1 the second.
std::vector<int> Placement::CpusOf(bool ours) const {
    // Starts with both bits set, which Free and Loaded keep. With Pinned and CPUs 4 and 6, our end
    // gets mask 1 and so CPU 4, the peer mask 2 and so CPU 6.
    unsigned mask = 3;
    switch (kind) {
    case Kind::Pinned:
        mask = ours ? 1 : 2;
        break;
    case Kind::OneCpu:
        mask = 1;
        break;
    case Kind::Inherited:
    case Kind::Free:
    case Kind::Loaded:
        break;
    }
    std::vector<int> chosen;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        // The shift binds tighter than the and, so this tests bit i of the mask.
        if ((mask >> i & 1u) != 0) {
            chosen.push_back(cpus[i]);
        }
    }
    return chosen;
}

void Placement::PlaceOurEnd() const {
    if (kind != Kind::Inherited) {
        PlaceThread(CpusOf(true));
    }
}

void Placement::StartPeer(const std::function<void()>& start) const {
    if (kind == Kind::Inherited) {
        start();
        return;
    }
    // Outside the try block, because a refused move leaves the thread where it was and there is
    // nothing to restore.
    PlaceThread(CpusOf(false));
    try {
        start();
    } catch (...) {
        // Without this, our end would stay on the peer's CPUs after a failed start.
        PlaceThread(CpusOf(true));
        throw;
    }
    PlaceThread(CpusOf(true));
}

} // namespace qrbench
