// The two factories and the destructor of the C interface.
#include "CEndpoint.h"
#include "ErrorCodes.h"
#include "Guarded.h"
#include "PipeNames.h"

#include <cstdint>
#include <new>
#include <string>

using namespace quillrun_c;

namespace {

// Called inside Guarded, which turns this exception into code 1113 and its text for the host.
[[noreturn]] void RefuseName(const char* what) {
    throw CNamedPipeIOException(std::string(what) + " is not valid UTF-8",
                                static_cast<DWORD>(kNoUnicodeTranslation));
}

// Takes the library's endpoint (null when it had no memory for one) into a
// new quillrun_endpoint and stores that in *endpoint.
void Adopt(IProcessConnection* connection, quillrun_endpoint** endpoint) {
    if (connection == nullptr) {
        throw std::bad_alloc();
    }
    // The nothrow form gives a chance to release the connection first; a throwing new would leave
    // here with nobody owning it. Both bad_alloc throws reach the host as code 8.
    auto* adopted = new (std::nothrow) quillrun_endpoint(connection);
    if (adopted == nullptr) {
        PipeDelete(&connection);
        throw std::bad_alloc();
    }
    *endpoint = adopted;
}

// Matters where unsigned long has 64 bits: 4294967296 would become 0 in the cast to DWORD. Where
// it has 32 bits, every value passes.
bool FitsDword(unsigned long value) {
    return value <= UINT32_MAX;
}

} // namespace

extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL
quillrun_server_new(const char* pipe_name, unsigned long out_buffer_size,
                    unsigned long in_buffer_size, int max_message_size, int use_default_security,
                    quillrun_endpoint** endpoint, quillrun_error* error) {
    if (pipe_name == nullptr || endpoint == nullptr) {
        return Fail(error, kInvalidParameter,
                    "quillrun_server_new: pipe_name and endpoint must not be NULL");
    }
    // Buffer sizes are 32 bits wide for the system; a larger one on a 64-bit
    // host would otherwise be cut to something else.
    if (!FitsDword(out_buffer_size) || !FitsDword(in_buffer_size)) {
        return Fail(error, kInvalidParameter,
                    "quillrun_server_new: a buffer size is larger than 4294967295");
    }
    *endpoint = nullptr;
    // Only Adopt stores an endpoint, as its last step, so a bad name or a failed creation leaves
    // the NULL stored above.
    return Guarded(error, [&] {
        std::wstring name;
        if (!WidenName(pipe_name, name)) {
            RefuseName("The pipe name");
        }
        Adopt(ServerPipeNew(name.c_str(), static_cast<DWORD>(out_buffer_size),
                            static_cast<DWORD>(in_buffer_size), max_message_size,
                            use_default_security != 0),
              endpoint);
    });
}

extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL
quillrun_client_new(const char* pipe_name, const char* server_name, quillrun_endpoint** endpoint,
                    quillrun_error* error) {
    if (pipe_name == nullptr || endpoint == nullptr) {
        return Fail(error, kInvalidParameter,
                    "quillrun_client_new: pipe_name and endpoint must not be NULL");
    }
    *endpoint = nullptr;
    return Guarded(error, [&] {
        std::wstring name;
        std::wstring server;
        if (!WidenName(pipe_name, name)) {
            RefuseName("The pipe name");
        }
        // A null server name is allowed and skips the conversion. It is passed on below as null,
        // not as an empty string, so that the library picks the local machine.
        if (server_name != nullptr && !WidenName(server_name, server)) {
            RefuseName("The server name");
        }
        Adopt(ClientPipeNew(name.c_str(), server_name == nullptr ? nullptr : server.c_str()),
              endpoint);
    });
}

extern "C" QUILLRUN_C_API void QUILLRUN_C_CALL quillrun_delete(quillrun_endpoint** endpoint) {
    if (endpoint == nullptr || *endpoint == nullptr) {
        return;
    }
    // The host's pointer is cleared before the delete begins, since the endpoint may be gone when
    // BeginDelete returns.
    quillrun_endpoint* deleted = *endpoint;
    *endpoint = nullptr;
    // With one read blocked, uses goes from 2 to 4 for the delete's own mark, then to 5 with the
    // deleting bit. If the delete finishes first it leaves 3, and the read, seeing 3 as it ends,
    // destroys the endpoint. With no call in progress the delete sees 3 itself and destroys it at
    // once.
    BeginDelete(deleted);
}
