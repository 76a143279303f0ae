// The baseline: framed messages over an AF_UNIX stream socket, each body
// allocated with array new by its reader, as the library does.
#include "peer/Link.h"

#include "support/linux/UnixSocket.h"

#include <cerrno>
#include <unistd.h>

namespace qrbench {

namespace {

class UnixStreamLink : public Link {
public:
    explicit UnixStreamLink(int fd) : m_fd(fd) {}
    ~UnixStreamLink() override { ::close(m_fd); }

    void Send(const unsigned char* data, std::uint32_t size) override {
        if (!SendSocketFrame(m_fd, data, size)) {
            FailWithErrno("sending a frame");
        }
    }

    bool Receive(const unsigned char*& data, std::uint32_t& size) override {
        errno = 0;
        if (!ReceiveSocketFrame(m_fd, m_message, size)) {
            if (errno == 0 || errno == ECONNRESET) {
                return false; // the peer has closed its end
            }
            FailWithErrno("receiving a frame");
        }
        data = m_message.get();
        return true;
    }

private:
    int m_fd;
    std::unique_ptr<unsigned char[]> m_message;
};

} // namespace

Transport UnixStreamTransport() {
    return {"unix_stream",
            [](const PeerStarter& startPeer) -> std::unique_ptr<Link> {
                ScratchSocketListener listener;
                startPeer(listener.Path());
                return std::make_unique<UnixStreamLink>(listener.Accept());
            },
            [](const std::string& address) -> std::unique_ptr<Link> {
                return std::make_unique<UnixStreamLink>(ConnectUnixSocket(address));
            }};
}

} // namespace qrbench
