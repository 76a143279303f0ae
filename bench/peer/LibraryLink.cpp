// The library's endpoints: a server endpoint on our side, a client endpoint in
// the peer, as a host would use them.
#include "peer/Link.h"

#include "support/PipeExchange.h"

#include "Quillrun.h"

#include <climits>
#include <stdexcept>

namespace qrbench {

namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;

class LibraryLink : public Link {
public:
    explicit LibraryLink(IProcessConnection* end) : m_end(end) {}

    ~LibraryLink() override {
        // The message is freed through the endpoint that filled it, so this has to come before the
        // endpoint is closed and deleted.
        m_end->FreeBuffer(&m_message);
        m_end->Close();
        PipeDelete(&m_end);
    }

    void Connect() { m_end->Connect(); }

    void Send(const unsigned char* data, std::uint32_t size) override {
        // The endpoint takes an int, so a message must not exceed INT_MAX bytes.
        m_end->Write(data, static_cast<int>(size));
    }

    bool Receive(const unsigned char*& data, std::uint32_t& size) override {
        // Releases the previous message, which is why the caller's pointer lasts only until the
        // next call.
        m_end->FreeBuffer(&m_message);
        try {
            size = static_cast<std::uint32_t>(m_end->Read(&m_message));
        } catch (const CNamedPipeIOException& error) {
            const DWORD code = error.GetErrorCode();
            // These three codes count as the peer having closed its end and finish the caller's
            // loop quietly; any other code becomes an exception that carries its number.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED ||
                code == ERROR_NO_DATA) {
                return false;
            }
            throw std::runtime_error("Read failed with " + std::to_string(code));
        }
        data = m_message;
        return true;
    }

private:
    // Owned by the link from construction on, and deleted in its destructor.
    IProcessConnection* m_end;
    unsigned char* m_message = nullptr;
};

} // namespace

Transport LibraryTransport() {
    return {"library",
            [](const PeerStarter& startPeer) -> std::unique_ptr<Link> {
                const std::wstring name = NewPipeName();
                // The server endpoint is created before the peer starts, since the peer connects
                // by this name. The link already owns it, so it is closed if startPeer or Connect
                // throws.
                auto link = std::make_unique<LibraryLink>(
                    ServerPipeNew(name.c_str(), kPipeBufferSize, kPipeBufferSize, INT_MAX, true));
                startPeer(Narrow(name));
                link->Connect();
                return link;
            },
            [](const std::string& address) -> std::unique_ptr<Link> {
                auto link =
                    std::make_unique<LibraryLink>(ClientPipeNew(Widen(address).c_str(), nullptr));
                link->Connect();
                return link;
            }};
}

} // namespace qrbench
