/*
 * Runs the closing handshake on top of a derived class's SendMessage and ReceiveMessage. The end
 * that closes first sends the goodbye and then receives until it comes back, while the other end
 * answers it from within its ordinary Receive. Both paths clear m_open there, and from then on
 * Receive returns false without waiting on the socket.
 */
#include "peer/GoodbyeLink.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace qrbench {

namespace {

const unsigned char kGoodbye[] = "quillrun-bench: goodbye";
// Leaves out the terminating zero, so 23 bytes travel.
constexpr std::uint32_t kGoodbyeSize = sizeof kGoodbye - 1;

bool IsGoodbye(const unsigned char* data, std::uint32_t size) {
    return size == kGoodbyeSize && std::memcmp(data, kGoodbye, kGoodbyeSize) == 0;
}

} // namespace

bool GoodbyeLink::Receive(const unsigned char*& data, std::uint32_t& size) {
    if (!m_open) {
        return false;
    }
    ReceiveMessage(data, size);
    if (!IsGoodbye(data, size)) {
        return true;
    }
    m_open = false;
    // Only the end that did not begin answers; otherwise the two would go on returning each
    // other's goodbyes.
    if (!m_closesFirst) {
        SendMessage(kGoodbye, kGoodbyeSize);
    }
    return false;
}

void GoodbyeLink::SayGoodbye() {
    if (!m_closesFirst || !m_open) {
        return;
    }
    try {
        SendMessage(kGoodbye, kGoodbyeSize);
        BoundReceiveWait();
        const unsigned char* data = nullptr;
        std::uint32_t size = 0;
        // Messages that arrive ahead of the goodbye are read and dropped.
        while (Receive(data, size)) {
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench: closing a link: %s\n", error.what());
    }
}

} // namespace qrbench
