// Counts the bytes this thread allocates while a watch lives (one at a time), through the
// allocation hooks of AddressSanitizer. Without it nothing can be counted:
// Counting() is false and Bytes() stays 0.
#ifndef QUILLRUN_FUZZ_ALLOCATIONWATCH_H
#define QUILLRUN_FUZZ_ALLOCATIONWATCH_H

#include <cstddef>

class AllocationWatch {
public:
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    static bool Counting();
    // Every block allocated so far, released or not.
    std::size_t Bytes() const { return m_bytes; }

    void Add(std::size_t size) { m_bytes += size; }

    // What the checking code itself allocates while it lives is not counted.
    class Uncounted {
    public:
        Uncounted();
        ~Uncounted();
        Uncounted(const Uncounted&) = delete;
        Uncounted& operator=(const Uncounted&) = delete;

    private:
        AllocationWatch* m_watch;
    };

private:
    std::size_t m_bytes = 0;
};

#endif
