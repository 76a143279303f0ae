// The calls in progress on an endpoint, and its destruction once they and a
// delete are done.
#include "CEndpoint.h"

namespace quillrun_c {

namespace {

constexpr unsigned long kOneCall = 2;
constexpr unsigned long kDeleting = 1;

// Only an endpoint that quillrun_delete handed over gets here, and that one
// is no longer the host's.
void Destroy(const quillrun_endpoint* endpoint) noexcept {
    IProcessConnection* connection = endpoint->connection;
    PipeDelete(&connection);
    delete endpoint;
}

} // namespace

EndpointUse::EndpointUse(const quillrun_endpoint* endpoint) noexcept : m_endpoint(endpoint) {
    m_endpoint->uses.fetch_add(kOneCall, std::memory_order_acquire);
}

EndpointUse::~EndpointUse() {
    // Only the call that leaves nothing but the delete's mark sees exactly
    // that value: no call starts once the delete began.
    if (m_endpoint->uses.fetch_sub(kOneCall, std::memory_order_acq_rel) == kOneCall + kDeleting) {
        Destroy(m_endpoint);
    }
}

void BeginDelete(quillrun_endpoint* endpoint) noexcept {
    // The delete counts as a call while it closes, so that a call ending
    // meanwhile does not free the endpoint under the close.
    EndpointUse closing(endpoint);
    endpoint->uses.fetch_or(kDeleting, std::memory_order_acq_rel);
    endpoint->connection->Close();
}

} // namespace quillrun_c
