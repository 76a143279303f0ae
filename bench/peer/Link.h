// One end of a message transport between two processes, as the peer benchmark
// drives it, and the transports it compares: the library, raw framed AF_UNIX
// sockets, ZeroMQ PAIR and nng pair0 (the last two over ipc://), and the
// floor of bare shared memory.
#ifndef QUILLRUN_BENCH_PEER_LINK_H
#define QUILLRUN_BENCH_PEER_LINK_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qrbench {

class Link {
public:
    virtual ~Link() = default;
    // Sends one whole message; throws when it cannot.
    virtual void Send(const unsigned char* data, std::uint32_t size) = 0;
    // Waits for one whole message, which stays valid until the next call;
    // false once the peer has closed its end. Throws on any other failure.
    virtual bool Receive(const unsigned char*& data, std::uint32_t& size) = 0;
};

// Starts the peer process, which is to connect to `address`.
using PeerStarter = std::function<void(const std::string& address)>;

struct Transport {
    std::string name; // also the helper mode of its peer
    // Listens, has the peer started, and returns our end once it is connected.
    std::function<std::unique_ptr<Link>(const PeerStarter&)> serve;
    // The peer's end, connected to `address`.
    std::function<std::unique_ptr<Link>(const std::string& address)> connect;
};

Transport LibraryTransport();
Transport UnixStreamTransport();
Transport ZeroMqTransport();
Transport NngTransport();
// The floor: no library, one shared cache line per end, waiting by spinning
// or by a futex (peer/FloorLink.cpp).
Transport SpinFloorTransport();
Transport FutexFloorTransport();

} // namespace qrbench

#endif
