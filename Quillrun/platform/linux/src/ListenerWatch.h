// The layer's thread that takes each connection off a server's listener
// the moment it comes, whether or not the server is in a call. On Windows
// the system connects a client to a listening instance by itself and
// CreateFile learns at once whether it may open it; here the server's
// process decides from the client's account (SO_PEERCRED) when it takes the
// connection, and only then lets the connection carry the hello's
// descriptors (Handshake.h). So that a client's CreateFile waits for no
// call of the server's, the process keeps this one thread, as a platform
// keeps its own workers: started with its first listening instance, kept
// for the process's life, and doing only what takes no time (a take is an
// accept and a few socket calls; it never waits for a peer).
#ifndef QUILLRUN_LINUX_LISTENERWATCH_H
#define QUILLRUN_LINUX_LISTENERWATCH_H

#include <cstdint>
#include <memory>

namespace qrlinux {

class WatchedListener {
public:
    virtual ~WatchedListener() = default;
    // On the watch's thread: a connection is queued on the listener that
    // `watch` was given for, or it was shut down. The watch is off until
    // Rewatch.
    virtual void ConnectionQueued(std::uint64_t watch) = 0;
};

// Watches `listener` for `owner`: the watch to unwatch, or 0 when the
// thread cannot be had (then connections are taken only in calls).
std::uint64_t Watch(int listener, std::weak_ptr<WatchedListener> owner);
// Watches again, after ConnectionQueued left the listener as it was.
void Rewatch(std::uint64_t watch, int listener);
// Before the listener is shut down or closed: no ConnectionQueued for it
// from now on, but for one already on its way, which finds its watch gone.
void Unwatch(std::uint64_t watch, int listener);

} // namespace qrlinux

#endif
