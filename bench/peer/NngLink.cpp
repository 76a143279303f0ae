// nng pair0 over ipc://, with its defaults but for the largest message it
// takes (1 MiB unless told): nng_send, and nng_recvmsg into a message that
// nng allocates.
#include "peer/GoodbyeLink.h"

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace qrbench {

namespace {

constexpr nng_duration kCloseWaitMs = 10000;
// 256 shifted left by 20 is 268435456 bytes, or 256 MiB.
constexpr std::size_t kLargestMessage = 256u << 20;

void Check(int result, const char* what) {
    if (result != 0) {
        throw std::runtime_error(std::string(what) + " failed: " + nng_strerror(result));
    }
}

class NngLink : public GoodbyeLink {
public:
    // Listens on a socket in a scratch folder (our end) or dials `address`
    // (the peer's).
    explicit NngLink(const std::string* address) : GoodbyeLink(address == nullptr) {
        Check(nng_pair0_open(&m_socket), "nng_pair0_open");
        m_opened = true;
        Check(nng_socket_set_size(m_socket, NNG_OPT_RECVMAXSZ, kLargestMessage),
              "setting the largest message");
        // An address makes this the peer's end, which dials and owns no folder. A null one makes
        // it our end, which listens and, by the argument given to GoodbyeLink, is the one that
        // closes first.
        if (address != nullptr) {
            Check(nng_dial(m_socket, address->c_str(), nullptr, 0), "nng_dial");
            return;
        }
        // mkdtemp writes the name it chose over the X characters, so this has to be a writable
        // array.
        char folder[] = "/tmp/quillrun-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_folder = folder;
        m_address = "ipc://" + m_folder + "/nng";
        Check(nng_listen(m_socket, m_address.c_str(), nullptr, 0), "nng_listen");
    }

    ~NngLink() override {
        // Has to run here rather than in the base destructor: it calls the virtual functions
        // below, which are gone once this part of the object is destroyed. The socket must still
        // be open for it.
        SayGoodbye();
        if (m_message != nullptr) {
            nng_msg_free(m_message);
        }
        if (m_opened) {
            nng_close(m_socket);
        }
        // Set only at the listening end. The socket file goes first, as rmdir removes only an
        // empty folder.
        if (!m_folder.empty()) {
            ::unlink((m_folder + "/nng").c_str());
            ::rmdir(m_folder.c_str());
        }
    }

    const std::string& Address() const { return m_address; }

protected:
    void SendMessage(const unsigned char* data, std::uint32_t size) override {
        // Without NNG_FLAG_ALLOC nng copies the bytes and leaves the buffer to the caller, so the
        // cast only satisfies the signature.
        Check(nng_send(m_socket, const_cast<unsigned char*>(data), size, 0), "nng_send");
    }

    void ReceiveMessage(const unsigned char*& data, std::uint32_t& size) override {
        if (m_message != nullptr) {
            nng_msg_free(m_message);
            // Cleared at once, so that if nng_recvmsg fails the destructor does not free the same
            // message again.
            m_message = nullptr;
        }
        Check(nng_recvmsg(m_socket, &m_message, 0), "nng_recvmsg");
        // Points into m_message, so it is good until the next receive or the destructor.
        data = static_cast<const unsigned char*>(nng_msg_body(m_message));
        size = static_cast<std::uint32_t>(nng_msg_len(m_message));
    }

    void BoundReceiveWait() override {
        // Applies to each receive, not to the whole close. When it runs out, nng_recvmsg fails,
        // Check throws and SayGoodbye reports it.
        Check(nng_socket_set_ms(m_socket, NNG_OPT_RECVTIMEO, kCloseWaitMs), "setting a timeout");
    }

private:
    nng_socket m_socket = NNG_SOCKET_INITIALIZER;
    bool m_opened = false;
    nng_msg* m_message = nullptr;
    std::string m_folder;
    std::string m_address;
};

} // namespace

Transport NngTransport() {
    return {"nng_pair",
            [](const PeerStarter& startPeer) -> std::unique_ptr<Link> {
                // The constructor already listens, so the address can be dialled by the time the
                // peer starts.
                auto link = std::make_unique<NngLink>(nullptr);
                startPeer(link->Address());
                return link;
            },
            [](const std::string& address) -> std::unique_ptr<Link> {
                return std::make_unique<NngLink>(&address);
            }};
}

} // namespace qrbench
