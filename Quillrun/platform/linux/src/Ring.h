// One direction of a connection's message stream, in memory both ends map:
// the bytes a socket would carry (each message's 4-byte length, then its
// body) in a ring, with the count of bytes written (the head) and of bytes
// taken (the tail), both only ever growing.
//
// The peer may write anything into the shared page at any moment. So each
// end keeps its own count privately and only publishes it, reads the
// peer's count once per look and checks it against its own, and copies
// bytes out before it looks at them. A count no honest peer could have
// published makes the look fail, and the connection is then given up.
#ifndef QUILLRUN_LINUX_RING_H
#define QUILLRUN_LINUX_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qrlinux {

// Orders this end's stores before its next load (x86: a locked
// instruction), where an end publishes its counts and then looks at the
// peer's "waiting" flag. ThreadSanitizer does not model fences (GCC refuses
// one there); a sequentially consistent read-modify-write of a word of this
// thread's own is the same barrier on x86 and leaves the shared page alone.
inline void FullBarrier() {
#if defined(__SANITIZE_THREAD__)
    thread_local std::atomic<unsigned> word{0};
    word.fetch_add(0);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

class RingReader {
public:
    RingReader(const std::atomic<std::uint64_t>& head, std::atomic<std::uint64_t>& tail,
               const unsigned char* data, std::size_t capacity)
        : m_head(head), m_tail(tail), m_data(data), m_capacity(capacity) {}

    // Bytes written and not yet taken; false if the writer's count is
    // impossible: behind what it published before, or more than the ring
    // holds ahead of the tail.
    bool Available(std::size_t& count);
    // Copies the next `size` bytes out (no more than Available gave) and
    // publishes the new tail.
    void Take(unsigned char* out, std::size_t size);
    std::uint64_t Tail() const { return m_taken; }

private:
    const std::atomic<std::uint64_t>& m_head;
    std::atomic<std::uint64_t>& m_tail;
    const unsigned char* const m_data;
    const std::size_t m_capacity; // a power of two
    std::uint64_t m_taken = 0;
    std::uint64_t m_seenHead = 0;
};

class RingWriter {
public:
    RingWriter(std::atomic<std::uint64_t>& head, const std::atomic<std::uint64_t>& tail,
               unsigned char* data, std::size_t capacity)
        : m_head(head), m_tail(tail), m_data(data), m_capacity(capacity) {}

    // Room for bytes not yet published; false if the reader's count is
    // impossible: behind what it published before, or ahead of the head.
    bool Room(std::size_t& count);
    // Copies `size` bytes in (no more than Room gave) without publishing.
    void Put(const unsigned char* in, std::size_t size);
    // Lets the reader see what was put.
    void Publish();
    std::uint64_t Head() const { return m_put; }
    std::size_t Capacity() const { return m_capacity; }

private:
    std::atomic<std::uint64_t>& m_head;
    const std::atomic<std::uint64_t>& m_tail;
    unsigned char* const m_data;
    const std::size_t m_capacity; // a power of two
    std::uint64_t m_put = 0;
    std::uint64_t m_seenTail = 0;
};

} // namespace qrlinux

#endif
