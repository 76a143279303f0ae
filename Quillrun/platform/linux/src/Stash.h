// What a cancelled read gives back: the bytes it took off the ring, to be
// read again before the ring's. A message can be far larger than the ring,
// so this can be most of a message; it is held once only. The bytes move
// out of the failed read's buffer a block at a time, each block's pages
// given back to the system once copied, and they move on into the next
// read's buffer the same way.
#ifndef QUILLRUN_LINUX_STASH_H
#define QUILLRUN_LINUX_STASH_H

#include <cstddef>
#include <deque>

namespace qrlinux {

class Stash {
public:
    Stash() = default;
    Stash(const Stash&) = delete;
    Stash& operator=(const Stash&) = delete;
    ~Stash();

    bool Empty() const { return m_blocks.empty(); }
    // Copies up to `size` bytes off the front into `out`: how many.
    std::size_t Take(unsigned char* out, std::size_t size);
    // Puts `bytes` in front of what is held. They are the buffer of a read
    // that fails, whose content the caller does not use: its whole pages
    // are released as they are copied. False when there is no memory for
    // them: they are lost then, and the connection with them.
    bool PutBack(unsigned char* bytes, std::size_t size);

private:
    struct Block {
        unsigned char* memory;
        std::size_t size;
        std::size_t start;
    };
    static bool Allocate(std::size_t size, Block& block);
    static void Free(const Block& block);

    std::deque<Block> m_blocks;
};

} // namespace qrlinux

#endif
