// A client that sends each argument as one message and checks its echo.
// Usage: echo_client NAME MESSAGE...   (against echo_server or quillrun serve)
#include <Quillrun.h>
#include <QuillrunOwned.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// Names in ASCII, to keep the example short: wchar_t is UTF-16 on Windows and
// UTF-32 on Linux, and a real host converts accordingly.
std::wstring Widen(const char* text) {
    return std::wstring(text, text + std::strlen(text));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: echo_client NAME MESSAGE...\n");
        return 2;
    }
    try {
        quillrun::Endpoint client(ClientPipeNew(Widen(argv[1]).c_str(), nullptr));
        client->Connect(); // waits once, up to 5 s, while the pipe is busy
        // No reply longer than the longest message is an echo: a longer one
        // is dropped unread, whatever length the server announces.
        std::size_t longest = 0;
        for (int i = 2; i < argc; ++i) {
            longest = std::max(longest, std::strlen(argv[i]));
        }
        quillrun::ReadLimit replies(static_cast<int>(longest));
        for (int i = 2; i < argc; ++i) {
            const std::size_t size = std::strlen(argv[i]);
            quillrun::WriteBytes(*client, argv[i], size); // returns once the server has read it
            const quillrun::Message reply(*client, replies);
            // An empty reply to a message that was not empty: the server
            // dropped it as over its limit; no reply: it was longer than any
            // echo.
            if (!reply.Delivered() || reply.Size() != size ||
                std::memcmp(reply.Data(), argv[i], size) != 0) {
                std::fprintf(stderr, "echo_client: the reply to \"%s\" differs (%zu bytes)\n",
                             argv[i], reply.Size());
                return 1;
            }
            std::printf("echoed %zu bytes \"%s\"\n", size, argv[i]);
        }
        client.Close();
    } catch (const CNamedPipeIOException& e) {
        std::fprintf(stderr, "echo_client: %s (code %lu)\n", e.what(),
                     static_cast<unsigned long>(e.GetErrorCode()));
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "echo_client: the server announced a negative message length\n");
        return 1;
    }
    return 0;
}
