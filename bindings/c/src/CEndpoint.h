// What a quillrun_endpoint is: the library's endpoint, owned, and a count of
// the calls in progress on it, so that a delete from another thread waits
// for them instead of freeing what they use.
#ifndef QUILLRUN_C_CENDPOINT_H
#define QUILLRUN_C_CENDPOINT_H

#include "quillrun_c.h"

#include <Quillrun.h>
#include <QuillrunOwned.h>

#include <memory>

#include <atomic>

struct quillrun_endpoint {
    explicit quillrun_endpoint(IProcessConnection* adopted) : connection(adopted) {}

    IProcessConnection* connection;
    // Twice the number of calls in progress, plus 1 once quillrun_delete
    // began. A lock-free count, not a lock: a delete must not wait behind a
    // blocked call, it ends that call and leaves the freeing to it.
    mutable std::atomic<unsigned long> uses{0};
    // Set by quillrun_set_read_limit: every read goes through it from then on.
    std::unique_ptr<quillrun::ReadLimit> readLimit;
    // Counts the calls that may end a connection or make one, so that a read
    // limit's frame goes with its connection.
    std::atomic<unsigned long> connections{0};
};

namespace quillrun_c {

// Marks one call in progress on an endpoint for its lifetime. The last one
// to end after a delete began destroys the endpoint.
class EndpointUse {
public:
    explicit EndpointUse(const quillrun_endpoint* endpoint) noexcept;
    ~EndpointUse();
    EndpointUse(const EndpointUse&) = delete;
    EndpointUse& operator=(const EndpointUse&) = delete;

private:
    const quillrun_endpoint* m_endpoint;
};

// Begins the delete of an endpoint: closes its handle, which ends a call of
// another thread, and destroys it now or when the last call ends.
void BeginDelete(quillrun_endpoint* endpoint) noexcept;

} // namespace quillrun_c

#endif
