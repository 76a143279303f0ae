// The discard threads and their queue (DiscardThread.h).
#include "DiscardThread.h"

#include "Clock.h"
#include "LayerThread.h"
#include "PassedDescriptors.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace qrlinux {

namespace {

// A close that never ends (a FUSE daemon that never answers) holds its
// thread for good: once every thread has been in one piece of work this
// long, the next piece starts another, up to kMostThreads, so that one
// such file does not stop every later discard.
constexpr int kMostThreads = 4;
constexpr std::int64_t kStuckNs = 100 * 1000 * 1000;
// Descriptors queued without allocating; more than this waiting at once
// (a flood the threads have not caught up with) take room from the heap.
constexpr std::size_t kRoom = 4096;

struct Slot {
    int fd;
    bool lastOfItsWork;
};

struct DiscardQueue {
    std::mutex mutex;
    std::condition_variable ready;
    Slot ring[kRoom];
    std::size_t first = 0;
    std::size_t count = 0;
    std::deque<Slot> overflow;
    std::size_t pieces = 0; // of work waiting
    int threads = 0;
    int idle = 0;
    std::int64_t busySince[kMostThreads] = {};
    pid_t process = 0; // whose threads these are: a forked child has none of them

    void Push(Slot slot) {
        if (count < kRoom && overflow.empty()) {
            ring[(first + count++) % kRoom] = slot;
        } else {
            overflow.push_back(slot);
        }
    }
    Slot Pop() {
        if (count == 0) {
            const Slot slot = overflow.front();
            overflow.pop_front();
            return slot;
        }
        const Slot slot = ring[first];
        first = (first + 1) % kRoom;
        --count;
        return slot;
    }
    bool AllStuck(std::int64_t now) const {
        for (int i = 0; i < threads; ++i) {
            if (busySince[i] == 0 || now - busySince[i] < kStuckNs) {
                return false;
            }
        }
        return true;
    }
};

// Never destroyed: the threads outlive every static destructor.
DiscardQueue& Queue() {
    static DiscardQueue* const queue = new DiscardQueue;
    return *queue;
}

void Serve(DiscardQueue& queue, int self) {
    UniqueFd work[kMostInOneDiscard];
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;) {
        ++queue.idle;
        queue.ready.wait(lock, [&] { return queue.pieces != 0; });
        --queue.idle;
        --queue.pieces;
        std::size_t taken = 0;
        for (bool last = false; !last;) {
            const Slot slot = queue.Pop();
            work[taken++].Reset(slot.fd);
            last = slot.lastOfItsWork;
        }
        queue.busySince[self] = MonotonicNs();
        lock.unlock();
        DiscardHere(work, taken);
        lock.lock();
        queue.busySince[self] = 0;
    }
}

void HandOver(UniqueFd* descriptors, std::size_t count) {
    DiscardQueue& queue = Queue();
    {
        const std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.process != getpid()) {
            queue.process = getpid();
            queue.threads = 0;
            queue.idle = 0;
        }
        for (std::size_t i = 0; i < count; ++i) {
            queue.Push(Slot{descriptors[i].Release(), i + 1 == count});
        }
        ++queue.pieces;
        queue.ready.notify_one();
        if (queue.idle != 0 || queue.threads == kMostThreads ||
            (queue.threads != 0 && !queue.AllStuck(MonotonicNs()))) {
            return; // a waiting thread takes it, or a busy one in turn
        }
        const int self = queue.threads;
        if (StartLayerThread([&queue, self] { Serve(queue, self); })) {
            ++queue.threads;
            return;
        }
        if (queue.threads != 0) {
            return;
        }
        // No thread to be had: taken back, and discarded here, as the
        // kernel would have.
        --queue.pieces;
        for (std::size_t i = count; i-- > 0;) {
            const Slot slot = queue.overflow.empty()
                                  ? queue.ring[(queue.first + --queue.count) % kRoom]
                                  : queue.overflow.back();
            if (!queue.overflow.empty()) {
                queue.overflow.pop_back();
            }
            descriptors[i].Reset(slot.fd);
        }
    }
    DiscardHere(descriptors, count);
}

} // namespace

void HandToDiscardThread(UniqueFd* descriptors, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t piece = std::min(count - done, kMostInOneDiscard);
        HandOver(descriptors + done, piece);
        done += piece;
    }
}

bool DiscardsDone() {
    DiscardQueue& queue = Queue();
    const std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.process != getpid() || (queue.pieces == 0 && queue.idle == queue.threads);
}

} // namespace qrlinux
