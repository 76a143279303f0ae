// A limit of the host's on what quillrun_read takes, through QuillrunOwned.h's
// ReadLimit.
#include "CEndpoint.h"
#include "ErrorCodes.h"
#include "Guarded.h"

using namespace quillrun_c;

extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL
quillrun_set_read_limit(quillrun_endpoint* endpoint, int max_message_size, quillrun_error* error) {
    if (endpoint == nullptr) {
        return Fail(error, kInvalidParameter, "quillrun_set_read_limit: endpoint is NULL");
    }
    const EndpointUse use(endpoint);
    return Guarded(error, [&] {
        endpoint->readLimit = std::make_unique<quillrun::ReadLimit>(max_message_size);
    });
}
