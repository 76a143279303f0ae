// Linux only: the raw baseline's framing over AF_UNIX stream sockets, shared
// by the platform and the peer benchmarks. A frame is a write of the 4-byte
// length and a write of the body (none for an empty one); the reader reads
// the length, allocates the body with array new and reads it.
#ifndef QUILLRUN_BENCH_UNIXSOCKET_H
#define QUILLRUN_BENCH_UNIXSOCKET_H

#include <cstdint>
#include <memory>
#include <string>

namespace qrbench {

// A listening socket on a fresh path in a scratch folder of its own.
class ScratchSocketListener {
public:
    ScratchSocketListener(); // throws when it cannot listen
    ~ScratchSocketListener();
    ScratchSocketListener(const ScratchSocketListener&) = delete;
    ScratchSocketListener& operator=(const ScratchSocketListener&) = delete;

    const std::string& Path() const { return m_path; }
    // The first connection; the path and its folder are gone afterwards.
    // Throws when accept fails.
    int Accept();

private:
    void Remove();

    std::string m_folder;
    std::string m_path;
    int m_listener = -1;
};

// A socket connected to `path`; throws when it cannot connect.
int ConnectUnixSocket(const std::string& path);

// False on an error or when the peer has closed (errno stays 0 then).
bool SendSocketFrame(int fd, const unsigned char* data, std::uint32_t size);
bool ReceiveSocketFrame(int fd, std::unique_ptr<unsigned char[]>& body, std::uint32_t& size);

// Throws std::runtime_error naming `what` and errno's text.
[[noreturn]] void FailWithErrno(const char* what);

} // namespace qrbench

#endif
