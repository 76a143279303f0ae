// Follows a stream of frames (a 4-byte little-endian length, then the body)
// byte by byte, counting what a reader of them consumes.
#ifndef QUILLRUN_FUZZ_HANDSHAKE_FRAMEFOLLOWER_H
#define QUILLRUN_FUZZ_HANDSHAKE_FRAMEFOLLOWER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace handshakefuzz {

class FrameFollower {
public:
    // Follows `size` more bytes; the bodies' bytes among them go to `bodies`
    // if given.
    void Follow(const unsigned char* bytes, std::size_t size, std::vector<unsigned char>* bodies) {
        for (std::size_t i = 0; i < size; ++i) {
            if (m_left == 0) {
                m_length = m_length >> 8 | std::uint32_t{bytes[i]} << 24;
                if (++m_lengthHave == 4) {
                    m_lengthHave = 0;
                    m_left = m_length;
                    m_messages += m_left == 0 ? 1u : 0u;
                }
                continue;
            }
            if (bodies != nullptr) {
                bodies->push_back(bytes[i]);
            }
            ++m_bodyBytes;
            m_messages += --m_left == 0 ? 1u : 0u;
        }
    }
    std::uint64_t BodyBytes() const { return m_bodyBytes; }
    std::uint64_t Messages() const { return m_messages; }

private:
    std::uint32_t m_length = 0;
    unsigned m_lengthHave = 0;
    std::uint64_t m_left = 0;
    std::uint64_t m_bodyBytes = 0;
    std::uint64_t m_messages = 0;
};

} // namespace handshakefuzz

#endif
