#include "Ring.h"

#include <algorithm>
#include <cstring>

namespace qrlinux {

// Each end publishes its count (a release store) and, after a full fence,
// looks at the other's "waiting" flag (Channel.cpp), while a waiter sets its
// flag and then looks at the count, so one of the two always sees the other.

bool RingReader::Available(std::size_t& count) {
    const std::uint64_t head = m_head.load();
    if (head < m_seenHead || head - m_taken > m_capacity) {
        count = 0;
        return false;
    }
    m_seenHead = head;
    count = static_cast<std::size_t>(head - m_taken);
    return true;
}

void RingReader::Take(unsigned char* out, std::size_t size) {
    const std::size_t start = static_cast<std::size_t>(m_taken & (m_capacity - 1));
    const std::size_t first = std::min(size, m_capacity - start);
    std::memcpy(out, m_data + start, first);
    std::memcpy(out + first, m_data, size - first);
    m_taken += size;
    m_tail.store(m_taken, std::memory_order_release);
}

bool RingWriter::Room(std::size_t& count) {
    const std::uint64_t tail = m_tail.load();
    if (tail < m_seenTail || tail > m_put) {
        count = 0;
        return false;
    }
    m_seenTail = tail;
    count = m_capacity - static_cast<std::size_t>(m_put - tail);
    return true;
}

void RingWriter::Put(const unsigned char* in, std::size_t size) {
    const std::size_t start = static_cast<std::size_t>(m_put & (m_capacity - 1));
    const std::size_t first = std::min(size, m_capacity - start);
    std::memcpy(m_data + start, in, first);
    std::memcpy(m_data, in + first, size - first);
    m_put += size;
}

void RingWriter::Publish() {
    m_head.store(m_put, std::memory_order_release);
}

} // namespace qrlinux
