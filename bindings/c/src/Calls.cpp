// The calls on an endpoint, one for each of IProcessConnection's. Each
// marks itself in progress, so that a delete from another thread waits for it.
#include "CEndpoint.h"
#include "ErrorCodes.h"
#include "Guarded.h"

using namespace quillrun_c;

// The null test comes first because EndpointUse dereferences the pointer it is given. The mark is
// taken outside Guarded, so it is dropped only after the lambda has run and *error is filled in.
// That drop may destroy the endpoint when a delete is pending, so nothing here may touch the
// endpoint after it.
extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL
quillrun_connect(quillrun_endpoint* endpoint, quillrun_error* error) {
    if (endpoint == nullptr) {
        return Fail(error, kInvalidParameter, "quillrun_connect: endpoint is NULL");
    }
    const EndpointUse use(endpoint);
    return Guarded(error, [&] {
        endpoint->connection->Connect();
        // Reached only when Connect did not throw, so a failed or cancelled wait leaves the count
        // as it was. quillrun_read passes the count to the read limit: after connect, disconnect
        // and connect again it is 3, where a read from the first client passed 1, so the two
        // connections can be told apart.
        endpoint->connections.fetch_add(1);
    });
}

extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL
quillrun_try_connect(quillrun_endpoint* endpoint, int* connected, quillrun_error* error) {
    if (endpoint == nullptr || connected == nullptr) {
        return Fail(error, kInvalidParameter,
                    "quillrun_try_connect: endpoint and connected must not be NULL");
    }
    const EndpointUse use(endpoint);
    // A pipe that could not be opened is no error here: the lambda ends normally, the function
    // returns 0 and only *connected tells the outcomes apart.
    return Guarded(error, [&] {
        *connected = endpoint->connection->TryConnect() ? 1 : 0;
        endpoint->connections.fetch_add(1);
    });
}

extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL
quillrun_disconnect(quillrun_endpoint* endpoint, quillrun_error* error) {
    if (endpoint == nullptr) {
        return Fail(error, kInvalidParameter, "quillrun_disconnect: endpoint is NULL");
    }
    const EndpointUse use(endpoint);
    return Guarded(error, [&] {
        endpoint->connection->Disconnect();
        endpoint->connections.fetch_add(1);
    });
}

extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_close(quillrun_endpoint* endpoint,
                                                                       quillrun_error* error) {
    if (endpoint == nullptr) {
        return Fail(error, kInvalidParameter, "quillrun_close: endpoint is NULL");
    }
    // Closing is itself a call in progress. When it ends another thread's blocked call, both hold
    // a mark, and the endpoint stays allocated until quillrun_delete, even with its handle closed.
    const EndpointUse use(endpoint);
    return Guarded(error, [&] {
        endpoint->connection->Close();
        endpoint->connections.fetch_add(1);
    });
}

extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_write(quillrun_endpoint* endpoint,
                                                                       const void* data, int size,
                                                                       quillrun_error* error) {
    if (endpoint == nullptr) {
        return Fail(error, kInvalidParameter, "quillrun_write: endpoint is NULL");
    }
    // The library would send a negative length as the frame's and then read
    // past the host's buffer.
    if (size < 0) {
        return Fail(error, kInvalidParameter, "quillrun_write: size is negative");
    }
    if (data == nullptr && size > 0) {
        return Fail(error, kInvalidParameter,
                    "quillrun_write: data is NULL for a non-empty message");
    }
    // WriteFile wants a valid buffer even for no bytes.
    static const unsigned char kNoBytes[1] = {0};
    const auto* bytes = data == nullptr ? kNoBytes : static_cast<const unsigned char*>(data);
    const EndpointUse use(endpoint);
    return Guarded(error, [&] { endpoint->connection->Write(bytes, size); });
}

extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_read(quillrun_endpoint* endpoint,
                                                                      unsigned char** data,
                                                                      int* size,
                                                                      quillrun_error* error) {
    if (endpoint == nullptr || data == nullptr || size == nullptr) {
        return Fail(error, kInvalidParameter,
                    "quillrun_read: endpoint, data and size must not be NULL");
    }
    *data = nullptr;
    *size = 0;
    const EndpointUse use(endpoint);
    return Guarded(error, [&] {
        // Read fills a local first. If it throws, the host's *data and *size keep the NULL and 0
        // stored above.
        unsigned char* buffer = nullptr;
        // Without quillrun_set_read_limit the pointer is empty and the library's own Read runs
        // under the endpoint's own limit.
        const int length = endpoint->readLimit
                               ? endpoint->readLimit->Read(*endpoint->connection, &buffer,
                                                           endpoint->connections.load())
                               : endpoint->connection->Read(&buffer);
        *data = buffer;
        *size = length;
    });
}

extern "C" QUILLRUN_C_API void QUILLRUN_C_CALL quillrun_free_buffer(quillrun_endpoint* endpoint,
                                                                    unsigned char** data) {
    if (endpoint == nullptr || data == nullptr) {
        return;
    }
    // The buffer is released through the library that allocated it, since the host may use another
    // runtime. The mark keeps the connection alive meanwhile.
    const EndpointUse use(endpoint);
    endpoint->connection->FreeBuffer(data);
}

extern "C" QUILLRUN_C_API int QUILLRUN_C_CALL quillrun_state(const quillrun_endpoint* endpoint) {
    if (endpoint == nullptr) {
        return -1;
    }
    // Works on a const endpoint because the count of uses is mutable.
    const EndpointUse use(endpoint);
    return endpoint->connection->GetState();
}
