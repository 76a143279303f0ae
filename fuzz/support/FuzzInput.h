// Reading a fuzz input front to back: past its end every read gives zeros,
// so a target decodes any input, however short.
#ifndef QUILLRUN_FUZZ_FUZZINPUT_H
#define QUILLRUN_FUZZ_FUZZINPUT_H

#include <cstddef>
#include <cstdint>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_offset >= m_size; }
    std::uint8_t Byte() { return Empty() ? 0 : m_data[m_offset++]; }
    // Least significant byte first.
    std::uint32_t Word32() {
        std::uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            value |= static_cast<std::uint32_t>(Byte()) << shift;
        }
        return value;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

#endif
