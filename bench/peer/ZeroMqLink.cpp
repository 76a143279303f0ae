// ZeroMQ PAIR over ipc://, with its defaults: zmq_send, and zmq_msg_recv into a
// message that ZeroMQ allocates.
#include "peer/GoodbyeLink.h"

#include <zmq.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace qrbench {

namespace {

// Bounds both waits at closing, in milliseconds: the linger in the destructor and the receive
// timeout set by BoundReceiveWait.
constexpr int kCloseWaitMs = 10000;

[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed: " + zmq_strerror(zmq_errno()));
}

class ZeroMqLink : public GoodbyeLink {
public:
    // Binds to a socket in a scratch folder (our end) or connects to
    // `address` (the peer's).
    explicit ZeroMqLink(const std::string* address) : GoodbyeLink(address == nullptr) {
        // An empty message is valid input for zmq_msg_recv and zmq_msg_close, so the destructor
        // can close it even if nothing was ever received.
        zmq_msg_init(&m_message);
        m_context = zmq_ctx_new();
        m_socket = m_context != nullptr ? zmq_socket(m_context, ZMQ_PAIR) : nullptr;
        if (m_socket == nullptr) {
            Fail("opening a ZeroMQ PAIR socket");
        }
        if (address != nullptr) {
            if (zmq_connect(m_socket, address->c_str()) != 0) {
                Fail("zmq_connect");
            }
            return;
        }
        // mkdtemp writes the unique name over the X's in place, so this must be a writable array.
        char folder[] = "/tmp/quillrun-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_folder = folder;
        m_address = "ipc://" + m_folder + "/zmq";
        if (zmq_bind(m_socket, m_address.c_str()) != 0) {
            Fail("zmq_bind");
        }
    }

    ~ZeroMqLink() override {
        // The goodbye needs an open socket, so it comes before the teardown.
        SayGoodbye();
        zmq_msg_close(&m_message);
        // zmq_ctx_term blocks until queued messages have left or the linger expires; 10 s keeps an
        // absent peer from holding the process forever.
        const int linger = kCloseWaitMs;
        zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(m_socket);
        zmq_ctx_term(m_context);
        // Only the binding end has a folder. The socket file goes first, because rmdir removes
        // only empty folders.
        if (!m_folder.empty()) {
            ::unlink((m_folder + "/zmq").c_str());
            ::rmdir(m_folder.c_str());
        }
    }

    const std::string& Address() const { return m_address; }

protected:
    void SendMessage(const unsigned char* data, std::uint32_t size) override {
        while (zmq_send(m_socket, data, size, 0) < 0) {
            if (zmq_errno() != EINTR) {
                Fail("zmq_send");
            }
        }
    }

    void ReceiveMessage(const unsigned char*& data, std::uint32_t& size) override {
        // A signal just restarts the wait. After BoundReceiveWait, an expired timeout ends it with
        // EAGAIN, which becomes an exception.
        while (zmq_msg_recv(&m_message, m_socket, 0) < 0) {
            if (zmq_errno() != EINTR) {
                Fail("zmq_msg_recv");
            }
        }
        // Points into m_message, so it holds only until the next receive or the destructor.
        data = static_cast<const unsigned char*>(zmq_msg_data(&m_message));
        size = static_cast<std::uint32_t>(zmq_msg_size(&m_message));
    }

    void BoundReceiveWait() override {
        const int timeout = kCloseWaitMs;
        zmq_setsockopt(m_socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    }

private:
    void* m_context = nullptr;
    void* m_socket = nullptr;
    zmq_msg_t m_message;
    std::string m_folder;
    std::string m_address;
};

} // namespace

Transport ZeroMqTransport() {
    return {"zmq_pair",
            [](const PeerStarter& startPeer) -> std::unique_ptr<Link> {
                auto link = std::make_unique<ZeroMqLink>(nullptr);
                // The constructor has already bound the socket, so the peer gets an address it can
                // connect to.
                startPeer(link->Address());
                return link;
            },
            [](const std::string& address) -> std::unique_ptr<Link> {
                return std::make_unique<ZeroMqLink>(&address);
            }};
}

} // namespace qrbench
