// Ownership of what the library hands out: endpoints, from their factory to
// PipeDelete, and message buffers, from Read to FreeBuffer.
#ifndef QUILLRUN_TOOL_ENDPOINT_H
#define QUILLRUN_TOOL_ENDPOINT_H

#include <Quillrun.h>

#include <cstddef>
#include <string>

namespace quillrun {

class Endpoint {
public:
    explicit Endpoint(IProcessConnection* connection) : m_connection(connection) {}
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint() { Reset(); }

    IProcessConnection* operator->() const { return m_connection; }
    IProcessConnection& operator*() const { return *m_connection; }

    // Close, then PipeDelete. A server endpoint's handle is closed only by
    // Close; for a client, Close first does no harm.
    void Reset();

private:
    IProcessConnection* m_connection;
};

// A client endpoint for "\\SERVER\pipe\NAME", not yet connected; an empty
// `server` means this machine.
IProcessConnection* NewClient(const std::wstring& name, const std::wstring& server);

// The path that the library opens or creates, for showing to the user.
std::string PipePath(const std::string& name, const std::string& server = ".");

// Sends `size` bytes as one message. Tolerates a null `data` for an empty
// message (WriteFile wants a valid buffer even for no bytes).
void WriteBytes(IProcessConnection& connection, const unsigned char* data, std::size_t size);

// One Read: either a message, whose buffer goes back to the library when this
// object goes, or nothing, for a message over the endpoint's limit.
class Received {
public:
    explicit Received(IProcessConnection& from) : m_from(from) { m_size = from.Read(&m_buffer); }
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;
    ~Received() { m_from.FreeBuffer(&m_buffer); }

    // False for a message that was over the limit: Read dropped it.
    bool Delivered() const { return m_buffer != nullptr; }
    const unsigned char* Data() const { return m_buffer; }
    std::size_t Size() const { return static_cast<std::size_t>(m_size); }

private:
    IProcessConnection& m_from;
    unsigned char* m_buffer = nullptr;
    int m_size = 0;
};

} // namespace quillrun

#endif
