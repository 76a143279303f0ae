// A host of the installed library: connects to `quillrun serve NAME`, sends
// one message, checks that the echo is the same bytes, and checks that a
// failed open reaches the host as the library's exception, with its code.
#include <Quillrun.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Each byte becomes one wide character, which is right for ASCII only; a multi-byte character
// would turn into several wrong ones.
std::wstring Widen(const char* ascii) {
    return std::wstring(ascii, ascii + std::strlen(ascii));
}

bool EchoOnce(const std::wstring& pipeName) {
    const std::string message = "hello from an installed host";
    IProcessConnection* client = ClientPipeNew(pipeName.c_str(), nullptr);
    bool same = false;
    try {
        client->Connect();
        client->Write(reinterpret_cast<const unsigned char*>(message.data()),
                      static_cast<int>(message.size()));
        unsigned char* reply = nullptr;
        const int length = client->Read(&reply);
        // The null and length tests come first, so memcmp never runs past the end of a shorter
        // reply.
        same = reply != nullptr && length == static_cast<int>(message.size()) &&
               std::memcmp(reply, message.data(), message.size()) == 0;
        // The buffer came from the library, so it goes back through the endpoint and not to this
        // program's own heap.
        client->FreeBuffer(&reply);
        if (!same) {
            std::fprintf(stderr, "consumer: the echo differs (%d bytes)\n", length);
        }
        client->Close();
    } catch (const CNamedPipeIOException& e) {
        std::fprintf(stderr, "consumer: %s (code %lu)\n", e.what(),
                     static_cast<unsigned long>(e.GetErrorCode()));
        same = false;
    }
    // Placed after the handler, so the endpoint is released after a pipe error as well as after a
    // good echo.
    PipeDelete(&client);
    return same;
}

bool MissingPipeThrows(const std::wstring& pipeName) {
    // Created outside the try block: a pipe exception from here would leave the function and not
    // count as the expected failure of Connect.
    IProcessConnection* client = ClientPipeNew(pipeName.c_str(), nullptr);
    bool thrown = false;
    try {
        client->Connect();
        std::fprintf(stderr, "consumer: connected to a pipe that does not exist\n");
    } catch (const CNamedPipeIOException& e) {
        // Code 2 is the system's "file not found". The flag must agree with it, so an error such
        // as 231, pipe busy, does not pass.
        thrown = e.GetErrorCode() == 2 && !e.GetPipeExists();
        if (!thrown) {
            std::fprintf(stderr, "consumer: unexpected %s (code %lu)\n", e.what(),
                         static_cast<unsigned long>(e.GetErrorCode()));
        }
    }
    PipeDelete(&client);
    return thrown;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer PIPE-NAME (of a quillrun serve that echoes)\n");
        return 2;
    }
    const std::wstring name = Widen(argv[1]);
    const bool echoed = EchoOnce(name);
    // Runs even when the echo failed, so that one run reports on both checks.
    const bool thrown = MissingPipeThrows(name + L"-nobody");
    if (!echoed || !thrown) {
        return 1;
    }
    std::puts("consumer: echo checked");
    return 0;
}
