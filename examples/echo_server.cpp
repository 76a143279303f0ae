// A server that echoes every message, serving one client after another.
// Usage: echo_server NAME [CLIENTS]   (CLIENTS clients, or until stopped)
#include <Quillrun.h>
#include <QuillrunOwned.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Names in ASCII, to keep the example short: wchar_t is UTF-16 on Windows and
// UTF-32 on Linux, and a real host converts accordingly.
std::wstring Widen(const char* text) {
    return std::wstring(text, text + std::strlen(text));
}

// Echoes one client's messages until it leaves. When it closes its end, Read
// throws code 109 (ERROR_BROKEN_PIPE): the ordinary end of a conversation.
// A client that sends what no client of ours sends ends its conversation
// too, not the server.
unsigned long Converse(IProcessConnection& server) {
    unsigned long count = 0;
    try {
        for (;; ++count) {
            quillrun::Message message(server);
            if (!message.Delivered()) {
                // Over the limit: Read dropped it. The client waits for an
                // answer, so it gets an empty one, which an empty message
                // would also get (0 bytes, but Delivered()).
                quillrun::WriteBytes(server, nullptr, 0);
                continue;
            }
            quillrun::WriteBytes(server, message.Data(), message.Size());
        }
    } catch (const CNamedPipeIOException& e) {
        // 13 (ERROR_INVALID_DATA): a frame that ended short.
        if (e.GetErrorCode() != ERROR_BROKEN_PIPE) {
            std::fprintf(stderr, "echo_server: %s (code %lu)\n", e.what(),
                         static_cast<unsigned long>(e.GetErrorCode()));
        }
    } catch (const std::bad_alloc&) {
        // A length that memory cannot hold, or a negative one: its body is
        // still in the pipe, so this conversation cannot go on.
        std::fprintf(stderr, "echo_server: a client announced a message too large to hold\n");
    }
    return count;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: echo_server NAME [CLIENTS]\n");
        return 2;
    }
    const long clients = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    try {
        // Buffers of 64 KiB, messages up to 1 MiB, the platform's default
        // security (the creating account, administrators or root).
        quillrun::Endpoint server(
            ServerPipeNew(Widen(argv[1]).c_str(), 65536, 65536, 1 << 20, true));
        std::printf("listening on \\\\.\\pipe\\%s\n", argv[1]);
        std::fflush(stdout);
        for (long served = 0; clients == 0 || served < clients;) {
            try {
                server->Connect();
            } catch (const CNamedPipeIOException& e) {
                // A client that opened and closed again before it was served.
                if (e.GetErrorCode() != ERROR_NO_DATA && e.GetErrorCode() != ERROR_BROKEN_PIPE) {
                    throw;
                }
                server->Disconnect();
                continue;
            }
            ++served;
            const unsigned long count = Converse(*server);
            std::printf("client %ld gone after %lu messages\n", served, count);
            std::fflush(stdout);
            server->Disconnect(); // ready for the next client
        }
        server.Close();
    } catch (const CNamedPipeIOException& e) {
        std::fprintf(stderr, "echo_server: %s (code %lu)\n", e.what(),
                     static_cast<unsigned long>(e.GetErrorCode()));
        return 1;
    }
    return 0;
}
