// The listener watch's thread and what it watches (ListenerWatch.h).
#include "ListenerWatch.h"

#include "Errors.h"
#include "LayerThread.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <utility>

namespace qrlinux {

namespace {

struct Watches {
    std::mutex mutex;
    int epoll = -1;
    pid_t process = 0; // whose thread it is: a forked child starts its own
    std::uint64_t last = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<WatchedListener>> owners;
};

// Never destroyed: the thread outlives every static destructor.
Watches& All() {
    static Watches* const watches = new Watches;
    return *watches;
}

void Serve(Watches& watches, int epoll) {
    for (;;) {
        epoll_event events[16];
        const int ready = RetryOnInterrupt([&] { return epoll_wait(epoll, events, 16, -1); });
        for (int i = 0; i < ready; ++i) {
            // epoll_event is packed on x86-64: its data is copied out, never
            // bound to a reference where it lies.
            const std::uint64_t key = events[i].data.u64;
            std::shared_ptr<WatchedListener> owner;
            {
                const std::lock_guard<std::mutex> lock(watches.mutex);
                const auto found = watches.owners.find(key);
                if (found != watches.owners.end()) {
                    owner = found->second.lock();
                }
            }
            if (owner) {
                owner->ConnectionQueued(key);
            }
        }
    }
}

// One event per arming: the owner takes the connection, or arms it again.
bool Arm(int epoll, int op, std::uint64_t watch, int listener) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = watch;
    return epoll_ctl(epoll, op, listener, &event) == 0;
}

} // namespace

std::uint64_t Watch(int listener, std::weak_ptr<WatchedListener> owner) {
    Watches& watches = All();
    const std::lock_guard<std::mutex> lock(watches.mutex);
    if (watches.process != getpid()) {
        // The parent's epoll is shared with it, and its thread is not ours.
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) {
            return 0;
        }
        if (!StartLayerThread([&watches, epoll] { Serve(watches, epoll); })) {
            close(epoll);
            return 0;
        }
        watches.epoll = epoll;
        watches.process = getpid();
        watches.owners.clear();
    }
    const std::uint64_t watch = ++watches.last;
    if (!Arm(watches.epoll, EPOLL_CTL_ADD, watch, listener)) {
        return 0;
    }
    watches.owners.emplace(watch, std::move(owner));
    return watch;
}

void Rewatch(std::uint64_t watch, int listener) {
    Watches& watches = All();
    const std::lock_guard<std::mutex> lock(watches.mutex);
    if (watch != 0 && watches.process == getpid() && watches.owners.count(watch) != 0) {
        Arm(watches.epoll, EPOLL_CTL_MOD, watch, listener);
    }
}

void Unwatch(std::uint64_t watch, int listener) {
    Watches& watches = All();
    const std::lock_guard<std::mutex> lock(watches.mutex);
    // A forked child's watches are its parent's, in an epoll it shares:
    // left alone.
    if (watch != 0 && watches.process == getpid() && watches.owners.erase(watch) != 0) {
        epoll_ctl(watches.epoll, EPOLL_CTL_DEL, listener, nullptr);
    }
}

} // namespace qrlinux
