#include "FreeInstance.h"

#include "Clock.h"
#include "Errors.h"
#include "PipeNames.h"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

namespace qrlinux {

namespace {

// An instance whose listener has not come back for this long serves a
// client: the open reports it busy.
constexpr std::int64_t kStallNs = 5 * 1000 * 1000;
// A flood that never lets us in ends the wait after this long. It is a time,
// not a number of turns: the quicker a server drops what floods it, the
// more turns go by in the same time, each one the flood's chance as ours.
constexpr std::int64_t kMostWaitNs = 1000 * 1000 * 1000;
constexpr timespec kPause{0, 20 * 1000};

enum class Try { Connected, Taken, Away, Failed };

Try ConnectOnce(int fd, const ListenerView& listener) {
    sockaddr_un address{};
    socklen_t length = 0;
    AbstractAddress(listener.address, address, length);
    if (RetryOnInterrupt([&] {
            return connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
        }) == 0) {
        return Try::Connected;
    }
    switch (errno) {
    case EAGAIN:
        return Try::Taken; // its one queue place is taken
    case ECONNREFUSED:
    case ENOENT:
        return Try::Away; // shut down to take a connection, or closed
    default:
        return Try::Failed;
    }
}

bool SameInstance(const ListenerView& a, const ListenerView& b) {
    return a.created == b.created && a.account == b.account;
}

// An instance the open tries, and how long it follows it.
struct Candidate {
    ListenerView listener;
    InstanceView instance;
    std::int64_t stallsAt = 0;
};

// 0 for a listener nobody is queued on, 1 for one with a connection queued,
// 2 for one its instance has shut down to take a connection.
int Rank(const ListenerView& listener) {
    return !listener.takesConnects ? 2 : listener.idle ? 0 : 1;
}

// The listeners of `view` this client may try, one per instance (while it
// takes a connection an instance can have its old listener and its next),
// in the order they are tried.
std::vector<Candidate> CandidatesOf(const PipeView& view,
                                    const std::function<bool(const InstanceView&)>& mayOpen) {
    std::vector<Candidate> found;
    for (const ListenerView& listener : view.listeners) {
        const InstanceView* instance = view.InstanceOf(listener);
        if (instance == nullptr || !mayOpen(*instance)) {
            continue;
        }
        const auto same = std::find_if(found.begin(), found.end(), [&](const Candidate& other) {
            return SameInstance(other.listener, listener);
        });
        if (same == found.end()) {
            found.push_back({listener, *instance});
        } else if (Rank(listener) < Rank(same->listener)) {
            same->listener = listener;
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return Rank(a.listener) < Rank(b.listener);
    });
    return found;
}

// Whether an instance we may open has no listener at all: it serves a client.
bool AnyServing(const PipeView& view, const std::vector<Candidate>& candidates,
                const std::function<bool(const InstanceView&)>& mayOpen) {
    return std::any_of(view.instances.begin(), view.instances.end(), [&](const InstanceView& one) {
        return mayOpen(one) &&
               std::none_of(candidates.begin(), candidates.end(), [&](const Candidate& candidate) {
                   return candidate.instance.created == one.created &&
                          candidate.instance.account == one.account;
               });
    });
}

// After a refused connect: where the candidate's instance is now, by a
// fresh look. A listener of it, new or the same one still shut down, means
// it is still taking connections one by one, each under a listener of its
// own: the open follows it there. None means it serves a client, or is
// between two listens, and the candidate's time runs on. True when it
// listens under a new name: worth a try at once, before a flood takes it.
bool Follow(Candidate& candidate, const PipeView& now, std::int64_t time) {
    const ListenerView* best = nullptr;
    for (const ListenerView& listener : now.listeners) {
        if (SameInstance(listener, candidate.listener) &&
            (best == nullptr || Rank(listener) < Rank(*best))) {
            best = &listener;
        }
    }
    if (best == nullptr) {
        return false;
    }
    const bool moved = best->address != candidate.listener.address;
    candidate.listener = *best;
    candidate.stallsAt = time + kStallNs;
    return moved && best->takesConnects;
}

} // namespace

Reached ConnectToFreeInstance(int fd, const std::string& prefix, const PipeView& view,
                              const std::function<bool(const InstanceView&)>& mayOpen,
                              ListenerView& listener, InstanceView& instance) {
    std::vector<Candidate> candidates = CandidatesOf(view, mayOpen);
    bool busy = AnyServing(view, candidates, mayOpen);
    // What one try of a candidate ends: the open, or nothing yet.
    const auto settled = [&](Try result, const Candidate& candidate) -> std::optional<Reached> {
        switch (result) {
        case Try::Connected:
            listener = candidate.listener;
            instance = candidate.instance;
            return Reached::Connected;
        case Try::Taken:
            busy = true;
            break;
        case Try::Away:
            break;
        case Try::Failed:
            return Reached::Failed;
        }
        return std::nullopt;
    };
    for (const Candidate& candidate : candidates) {
        if (const auto reached = settled(ConnectOnce(fd, candidate.listener), candidate)) {
            return *reached;
        }
    }
    // Every one was taken: follow them all, each until it stalls.
    const std::int64_t started = MonotonicNs();
    std::vector<std::string> givenUp;
    for (Candidate& candidate : candidates) {
        candidate.stallsAt = started + kStallNs;
    }
    while (!candidates.empty()) {
        nanosleep(&kPause, nullptr);
        const std::int64_t time = MonotonicNs();
        PipeView now;
        bool looked = false;
        for (auto it = candidates.begin(); it != candidates.end();) {
            Try result = ConnectOnce(fd, it->listener);
            if (result == Try::Away) {
                // One look serves every candidate of this round.
                if (!looked) {
                    static_cast<void>(LookUpPipe(prefix, now)); // a failed look leaves it empty
                    looked = true;
                }
                if (Follow(*it, now, time)) {
                    result = ConnectOnce(fd, it->listener);
                }
            }
            if (const auto reached = settled(result, *it)) {
                return *reached;
            }
            if (time >= it->stallsAt || time - started >= kMostWaitNs) {
                givenUp.push_back(it->listener.address);
                it = candidates.erase(it);
            } else {
                ++it;
            }
        }
        // An instance that has begun to listen meanwhile, with nobody
        // queued, is tried too.
        for (Candidate& fresh : CandidatesOf(now, mayOpen)) {
            const bool known =
                std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& other) {
                    return SameInstance(other.listener, fresh.listener);
                });
            if (fresh.listener.idle && !known &&
                std::find(givenUp.begin(), givenUp.end(), fresh.listener.address) ==
                    givenUp.end() &&
                time - started < kMostWaitNs) {
                fresh.stallsAt = time + kStallNs;
                candidates.push_back(fresh);
            }
        }
    }
    errno = EAGAIN;
    return busy ? Reached::Busy : Reached::Gone;
}

} // namespace qrlinux
