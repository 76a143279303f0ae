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

// Accounts whose descriptors are counted apart; those of any more share
// one count, as do those of no account in particular.
constexpr std::size_t kAccounts = 32;
constexpr std::size_t kShared = 0;

struct Slot {
    int fd;
    bool lastOfItsWork;
    std::uint8_t account; // where its descriptors are counted
};

struct HeldFor {
    uid_t uid = 0;
    std::size_t descriptors = 0;
};

struct DiscardQueue {
    std::mutex mutex;
    std::condition_variable ready;
    Slot ring[kRoom];
    std::size_t first = 0;
    std::size_t count = 0;
    std::deque<Slot> overflow;
    std::size_t pieces = 0;      // of work waiting
    HeldFor accounts[kAccounts]; // those of each account, kShared first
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
    // Where the descriptors of `from` are counted: its own entry, one that
    // counts nothing now, or the shared one.
    std::uint8_t AccountOf(uid_t from) {
        std::size_t free = kShared;
        for (std::size_t i = kShared + 1; from != kNoAccount && i < kAccounts; ++i) {
            if (accounts[i].descriptors != 0 && accounts[i].uid == from) {
                return static_cast<std::uint8_t>(i);
            }
            if (accounts[i].descriptors == 0 && free == kShared) {
                free = i;
            }
        }
        accounts[free].uid = from;
        return static_cast<std::uint8_t>(free);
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
        std::uint8_t account = kShared;
        for (bool last = false; !last;) {
            const Slot slot = queue.Pop();
            work[taken++].Reset(slot.fd);
            last = slot.lastOfItsWork;
            account = slot.account;
        }
        queue.busySince[self] = MonotonicNs();
        lock.unlock();
        DiscardHere(work, taken);
        lock.lock();
        queue.busySince[self] = 0;
        queue.accounts[account].descriptors -= taken;
    }
}

void HandOver(UniqueFd* descriptors, std::size_t count, uid_t from) {
    DiscardQueue& queue = Queue();
    {
        const std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.process != getpid()) {
            queue.process = getpid();
            queue.threads = 0;
            queue.idle = 0;
            for (HeldFor& account : queue.accounts) {
                account.descriptors = 0;
            }
            for (std::size_t i = 0; i < queue.count + queue.overflow.size(); ++i) {
                const Slot& slot = i < queue.count ? queue.ring[(queue.first + i) % kRoom]
                                                   : queue.overflow[i - queue.count];
                ++queue.accounts[slot.account].descriptors;
            }
        }
        const std::uint8_t account = queue.AccountOf(from);
        for (std::size_t i = 0; i < count; ++i) {
            queue.Push(Slot{descriptors[i].Release(), i + 1 == count, account});
        }
        ++queue.pieces;
        queue.accounts[account].descriptors += count;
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
        queue.accounts[account].descriptors -= count;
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

void HandToDiscardThread(UniqueFd* descriptors, std::size_t count, uid_t from) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t piece = std::min(count - done, kMostInOneDiscard);
        HandOver(descriptors + done, piece, from);
        done += piece;
    }
}

std::size_t DescriptorsAwaitingDiscard(uid_t from) {
    DiscardQueue& queue = Queue();
    const std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.process != getpid()) {
        return 0;
    }
    for (std::size_t i = kShared + 1; i < kAccounts; ++i) {
        if (queue.accounts[i].descriptors != 0 && queue.accounts[i].uid == from) {
            return queue.accounts[i].descriptors;
        }
    }
    return queue.accounts[kShared].uid == from ? queue.accounts[kShared].descriptors : 0;
}

bool DiscardsDone() {
    DiscardQueue& queue = Queue();
    const std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.process != getpid() || (queue.pieces == 0 && queue.idle == queue.threads);
}

} // namespace qrlinux
