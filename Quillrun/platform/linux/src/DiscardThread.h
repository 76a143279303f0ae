// The layer's own threads for the last close of what other processes
// passed us. The last close of a file runs its release in the closing
// thread, and no kind of file is sure to release quickly: a /proc pressure
// file with a trigger waits 10-20 ms, an unlinked file of many extents
// seconds, a FUSE file for its daemon. So no caller's thread closes such a
// descriptor: it hands it over here, which costs it a lock and a copy into
// a queue that allocates nothing, and never waits for the close. This is
// per-process state, as a platform keeps its own workers: one thread,
// started with the first discard and kept for the process's life, and a
// few more only while one is stuck in a close.
#ifndef QUILLRUN_LINUX_DISCARDTHREAD_H
#define QUILLRUN_LINUX_DISCARDTHREAD_H

#include "UniqueFd.h"

#include <sys/types.h>

#include <cstddef>

namespace qrlinux {

// The most descriptors one piece of work holds; a longer list is several.
constexpr std::size_t kMostInOneDiscard = 256;

// Stands for the descriptors that come from no account in particular.
constexpr uid_t kNoAccount = static_cast<uid_t>(-1);

// Queues `count` descriptors (which it takes), from a peer of account
// `from`, as one piece of work for DiscardHere (PassedDescriptors.h) on a
// discard thread. Only where no thread can be had at all are they
// discarded in the calling thread.
void HandToDiscardThread(UniqueFd* descriptors, std::size_t count, uid_t from = kNoAccount);

// How many descriptors from peers of account `from` are not closed yet:
// they hold the process's descriptor numbers meanwhile. Counted apart for
// a few dozen accounts at once; beyond that, with those of no account.
std::size_t DescriptorsAwaitingDiscard(uid_t from);

// Whether every discard handed over so far is done: for tests, which count
// a process's descriptors. No call of the layer waits for this.
bool DiscardsDone();

} // namespace qrlinux

#endif
