// Owners for what Quillrun hands out, header-only, beside Quillrun.h: an
// endpoint from its factory to PipeDelete, and a message buffer from Read to
// FreeBuffer; and a limit on what a Read takes, for a client. Nothing here is
// exported by the library; a host that prefers raw pointers does without.
//
//     quillrun::Endpoint client(ClientPipeNew(L"orders", nullptr));
//     client->Connect();
//     quillrun::WriteBytes(*client, data, size);
//     quillrun::Message reply(*client);        // one Read
//     if (reply.Delivered()) use(reply.Data(), reply.Size());
//     client.Close();                          // or let the destructor do it
//
// What Read may throw, and what a server loop does then: CNamedPipeIOException
// (109 when the client has left; 13 for a frame that ends short; any other
// code), or std::bad_alloc for a length memory cannot hold, a negative one
// included (std::bad_array_new_length, state Reading, its body left in the
// pipe). After either the server disconnects the client (Disconnect) and
// serves the next one; a client closes.
#ifndef QUILLRUN_OWNED_H
#define QUILLRUN_OWNED_H

#include <Quillrun.h>
#include <QuillrunFrames.h>

#include <cstddef>
#include <cstdio>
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

// A limit of the host's on the messages it reads from an endpoint, for one
// whose own is larger (a client's Read takes any length): a message over it
// is read and dropped a piece at a time, as a server drops one over its
// limit, so that a peer's messages never cost more memory than the limit.
// Read is the endpoint's Read with this limit, through GetHandle(): the same
// frames, outcomes and exceptions, and a buffer that the endpoint's
// FreeBuffer releases (the host is built like the DLL, as for catching its
// exceptions); GetState() does not follow it. Read one endpoint through one
// ReadLimit alone: a read cancelled inside a frame leaves that frame here,
// for the next read on the same connection. A frame belongs to its
// connection: a host that reconnects the endpoint (Connect, TryConnect,
// Disconnect, Close) passes Read a count of those calls, or calls
// NewConnection() from the thread that reads, so that the next client's
// bytes never finish the last one's frame.
class ReadLimit {
public:
    explicit ReadLimit(int maxMessageSize) : m_maxMessageSize(maxMessageSize) {}

    int MaxMessageSize() const { return m_maxMessageSize; }

    int Read(IProcessConnection& from, unsigned char** buffer) {
        return Read(from, buffer, m_connection);
    }
    // `connection` names the connection this read is on; a frame left on
    // another one is forgotten first.
    int Read(IProcessConnection& from, unsigned char** buffer, unsigned long connection) {
        if (connection != m_connection) {
            NewConnection();
            m_connection = connection;
        }
        int size = 0;
        unsigned char* message =
            ReadFrame(from.GetHandle(), m_frame, m_maxMessageSize, &size, m_report);
        *buffer = message;
        return size;
    }
    // Forgets what a cancelled read had taken of a frame.
    void NewConnection() { m_frame.Forget(); }

private:
    struct ThrowReadError {
        [[noreturn]] void Fail(DWORD code) const {
            char text[64];
            std::snprintf(text, sizeof text, "Error reading from pipe. Internal error: %#X",
                          static_cast<unsigned int>(code));
            throw CNamedPipeIOException(text, code);
        }
    };

    int m_maxMessageSize;
    PartialFrame m_frame;
    unsigned long m_connection = 0;
    ThrowReadError m_report;
};

// One Read, whose buffer goes back to the library when this object goes.
// Three outcomes: a message (Delivered(), Size() bytes, possibly 0), a
// message over the limit that Read dropped (not Delivered(), Size() 0), or
// an exception from the constructor: CNamedPipeIOException (109 when the
// peer has closed its end, which is how a server sees its client leave), or
// std::bad_alloc (see above).
class Message {
public:
    explicit Message(IProcessConnection& from) : m_from(from) { m_size = from.Read(&m_buffer); }
    Message(IProcessConnection& from, ReadLimit& limit) : m_from(from) {
        m_size = limit.Read(from, &m_buffer);
    }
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
