// An open's choice of instance: the client connects, without blocking, to
// any instance of the pipe that listens for it, and waits only once every
// one it may open was taken.
//
// A listener admits one pending connection (Namespace.cpp), so the kernel
// decides which of two racing clients gets an instance: the other's connect
// fails with EAGAIN. A listener that its instance has shut down to take a
// connection refuses connects; the instance then serves that client (and
// listens no more) or drops it and listens again, in its place but under a
// new name. Other accounts can keep an instance doing that without end
// (THREAT-MODEL.md), so an open that finds every instance taken follows each
// of them, from listener to listener, and takes the first turn it gets.
#ifndef QUILLRUN_LINUX_FREEINSTANCE_H
#define QUILLRUN_LINUX_FREEINSTANCE_H

#include "Namespace.h"

#include <functional>
#include <string>

namespace qrlinux {

enum class Reached {
    Connected, // `listener` and `instance` say which
    Busy,      // every instance it may open serves a client, or would not let it in
    Gone,      // every listener it could try went away, and none was taken
    Failed,    // errno says why
};

// Connects `fd`, an unconnected non-blocking stream socket, to a listener
// of an instance in `view` that `mayOpen` lets this client open. First it
// tries every such listener once, without waiting: the idle ones, then those
// with a connection queued, then those taking one, each group in the order
// its instances began to listen. Only when every one was taken does it wait,
// following each instance to the listener it listens with next, and tries
// a new listener the moment it sees it; it gives an instance up once it has
// not listened again for a few milliseconds (it serves a client), and every
// one after a second of following.
Reached ConnectToFreeInstance(int fd, const std::string& prefix, const PipeView& view,
                              const std::function<bool(const InstanceView&)>& mayOpen,
                              ListenerView& listener, InstanceView& instance);

} // namespace qrlinux

#endif
