#include "Stash.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qrlinux {

namespace {

// Small enough that a block more is all the stash and the buffers it fills
// or empties ever hold beyond the bytes themselves.
constexpr std::size_t kBlockSize = 1024 * 1024;

std::uintptr_t PageSize() {
    return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
}

// The system may take back the whole pages of [from, to): their content is
// no longer needed. Memory the system cannot take back (locked, shared) is
// left as it is.
void Release(unsigned char* from, unsigned char* to) {
    const std::uintptr_t page = PageSize();
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(to) / page * page;
    if (start < end) {
        madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }
}

} // namespace

Stash::~Stash() {
    for (const Block& block : m_blocks) {
        Free(block);
    }
}

bool Stash::Allocate(std::size_t size, Block& block) {
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    block = Block{static_cast<unsigned char*>(memory), size, 0};
    return true;
}

void Stash::Free(const Block& block) {
    munmap(block.memory, block.size);
}

std::size_t Stash::Take(unsigned char* out, std::size_t size) {
    std::size_t taken = 0;
    while (taken < size && !m_blocks.empty()) {
        Block& front = m_blocks.front();
        const std::size_t count = std::min(size - taken, front.size - front.start);
        std::memcpy(out + taken, front.memory + front.start, count);
        taken += count;
        front.start += count;
        if (front.start == front.size) {
            Free(front);
            m_blocks.pop_front();
        } else {
            Release(front.memory, front.memory + front.start);
        }
    }
    return taken;
}

bool Stash::PutBack(unsigned char* bytes, std::size_t size) {
    std::deque<Block> given;
    for (std::size_t at = 0; at < size; at += kBlockSize) {
        const std::size_t count = std::min(kBlockSize, size - at);
        Block block{};
        if (!Allocate(count, block)) {
            for (const Block& made : given) {
                Free(made);
            }
            return false;
        }
        std::memcpy(block.memory, bytes + at, count);
        Release(bytes + at, bytes + at + count);
        given.push_back(block);
    }
    m_blocks.insert(m_blocks.begin(), given.begin(), given.end());
    return true;
}

} // namespace qrlinux
