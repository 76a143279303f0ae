// Linux only: the AF_UNIX stream baseline, on a named socket in a scratch
// folder, framed like the pipes but with no flush.
#include "support/SocketBaseline.h"

#include "support/BenchProcess.h"
#include "support/linux/UnixSocket.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace qrbench {

namespace {

class SocketMethod : public Method {
public:
    explicit SocketMethod(const std::string& name) : Method(name) {
        ScratchSocketListener listener;
        m_peer = PeerProcess::Start("socket-echo", {listener.Path()});
        m_socket = listener.Accept();
    }

    ~SocketMethod() override {
        m_peer->ExpectExit();
        ::close(m_socket);
        m_peer->Finish(30);
    }

    bool RoundTrip(const unsigned char* message, std::uint32_t size) override {
        std::unique_ptr<unsigned char[]> reply;
        std::uint32_t replySize = 0;
        if (!SendSocketFrame(m_socket, message, size) ||
            !ReceiveSocketFrame(m_socket, reply, replySize)) {
            FailWithErrno("a socket round trip");
        }
        return SameMessage(reply.get(), replySize, message, size);
    }

private:
    int m_socket = -1;
    std::unique_ptr<PeerProcess> m_peer;
};

} // namespace

std::unique_ptr<Method> StartSocketMethod(const std::string& name, std::string&) {
    return std::make_unique<SocketMethod>(name);
}

int SocketEchoPeer(const std::vector<std::string>& args) {
    const int fd = ConnectUnixSocket(args.at(0));
    std::unique_ptr<unsigned char[]> body;
    std::uint32_t size = 0;
    for (;;) {
        errno = 0;
        if (!ReceiveSocketFrame(fd, body, size) || !SendSocketFrame(fd, body.get(), size)) {
            break;
        }
        body.reset();
    }
    const int error = errno;
    ::close(fd);
    // A read of 0 bytes (the benchmark has closed its end) is the normal end.
    if (error != 0 && error != ECONNRESET && error != EPIPE) {
        std::fprintf(stderr, "bench: peer socket-echo: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}

} // namespace qrbench
