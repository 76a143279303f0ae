// Owners for what Quillrun hands out, header-only, beside Quillrun.h: an
// endpoint from its factory to PipeDelete, and a message buffer from Read to
// FreeBuffer. Nothing here is exported by the library; a host that prefers
// raw pointers does without.
//
//     quillrun::Endpoint client(ClientPipeNew(L"orders", nullptr));
//     client->Connect();
//     quillrun::WriteBytes(*client, data, size);
//     quillrun::Message reply(*client);        // one Read
//     if (reply.Delivered()) use(reply.Data(), reply.Size());
//     client.Close();                          // or let the destructor do it
#ifndef QUILLRUN_OWNED_H
#define QUILLRUN_OWNED_H

#include <Quillrun.h>

#include <cstddef>
#include <limits>
#include <stdexcept>

namespace quillrun {

// Owns an endpoint: Close, then PipeDelete, at the latest in the destructor.
// Neither fails: Close ignores what the system says.
class Endpoint {
public:
    Endpoint() = default;
    explicit Endpoint(IProcessConnection* connection) : m_connection(connection) {}
    Endpoint(Endpoint&& other) noexcept : m_connection(other.m_connection) {
        other.m_connection = nullptr;
    }
    Endpoint& operator=(Endpoint&& other) noexcept {
        if (this != &other) {
            Close();
            m_connection = other.m_connection;
            other.m_connection = nullptr;
        }
        return *this;
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint() { Close(); }

    IProcessConnection* operator->() const { return m_connection; }
    IProcessConnection& operator*() const { return *m_connection; }
    IProcessConnection* Get() const { return m_connection; }
    explicit operator bool() const { return m_connection != nullptr; }

    // Closes and deletes the endpoint; nothing is owned afterwards. A server
    // endpoint's handle is closed only by Close; for a client, Close before
    // PipeDelete does no harm.
    void Close() noexcept {
        if (m_connection != nullptr) {
            m_connection->Close();
            PipeDelete(&m_connection);
        }
    }

private:
    IProcessConnection* m_connection = nullptr;
};

// One Read, whose buffer goes back to the library when this object goes.
// Three outcomes: a message (Delivered(), Size() bytes, possibly 0), a
// message over the endpoint's limit that Read dropped (not Delivered(),
// Size() 0), or CNamedPipeIOException from the constructor: 109 when the
// peer has closed its end, which is how a server sees its client leave.
class Message {
public:
    explicit Message(IProcessConnection& from) : m_from(from) { m_size = from.Read(&m_buffer); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() { m_from.FreeBuffer(&m_buffer); }

    bool Delivered() const { return m_buffer != nullptr; }
    const unsigned char* Data() const { return m_buffer; }
    std::size_t Size() const { return static_cast<std::size_t>(m_size); }

private:
    IProcessConnection& m_from;
    unsigned char* m_buffer = nullptr;
    int m_size = 0;
};

// Sends `size` bytes as one message and returns once the peer has read it.
// Takes a null `data` for an empty message (the system wants a valid buffer
// even for no bytes) and refuses what a message cannot hold.
inline void WriteBytes(IProcessConnection& connection, const void* data, std::size_t size) {
    static const unsigned char kNothing = 0;
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("a message holds at most 2147483647 bytes");
    }
    connection.Write(data != nullptr ? static_cast<const unsigned char*>(data) : &kNothing,
                     static_cast<int>(size));
}

} // namespace quillrun

#endif
