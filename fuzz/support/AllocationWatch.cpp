#include "AllocationWatch.h"

#if defined(__SANITIZE_ADDRESS__)
#define QR_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QR_FUZZ_ASAN 1
#endif
#endif

#if defined(QR_FUZZ_ASAN)
// Declared here: GCC ships no header with it, its runtime has it all the same.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

thread_local AllocationWatch* t_watch = nullptr;

#if defined(QR_FUZZ_ASAN)
// Called inside the allocator: it must not allocate itself.
void OnAllocate(const volatile void*, std::size_t size) {
    if (t_watch != nullptr) {
        t_watch->Add(size);
    }
}

void OnRelease(const volatile void*) {}

const bool g_hooked = __sanitizer_install_malloc_and_free_hooks(&OnAllocate, &OnRelease) != 0;
#else
const bool g_hooked = false;
#endif

} // namespace

AllocationWatch::AllocationWatch() {
    t_watch = this;
}

AllocationWatch::~AllocationWatch() {
    t_watch = nullptr;
}

bool AllocationWatch::Counting() {
    return g_hooked;
}

AllocationWatch::Uncounted::Uncounted() : m_watch(t_watch) {
    t_watch = nullptr;
}

AllocationWatch::Uncounted::~Uncounted() {
    t_watch = m_watch;
}
