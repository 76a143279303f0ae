// How both factories make an endpoint: with the library's global operator
// new, null when it yields none, and the memory released again when the
// constructor throws.
#ifndef QUILLRUN_MODEL_NEWENDPOINT_H
#define QUILLRUN_MODEL_NEWENDPOINT_H

#include <memory>
#include <new>
#include <utility>

namespace quillrun_detail {
struct ReleaseRawMemory {
    void operator()(void* memory) const { ::operator delete(memory); }
};
} // namespace quillrun_detail

template <class Endpoint, class... Args> Endpoint* NewEndpoint(Args&&... args) {
    void* memory = ::operator new(sizeof(Endpoint), std::nothrow);
    if (memory == nullptr) {
        return nullptr;
    }
    std::unique_ptr<void, quillrun_detail::ReleaseRawMemory> guard(memory);
    Endpoint* endpoint = new (memory) Endpoint(std::forward<Args>(args)...);
    guard.release();
    return endpoint;
}

#endif
