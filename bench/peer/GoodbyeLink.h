// A link over sockets that tell nothing of a peer that closes its end
// (ZeroMQ PAIR, nng pair0). The end that closes first sends a goodbye message,
// which no benchmark message equals (their second byte is 131), and waits for
// it to come back, so that nothing is cut off and the peer ends on its own.
#ifndef QUILLRUN_BENCH_PEER_GOODBYELINK_H
#define QUILLRUN_BENCH_PEER_GOODBYELINK_H

#include "peer/Link.h"

namespace qrbench {

class GoodbyeLink : public Link {
public:
    void Send(const unsigned char* data, std::uint32_t size) final { SendMessage(data, size); }
    // False once the goodbye has come, which this end answers.
    bool Receive(const unsigned char*& data, std::uint32_t& size) final;

protected:
    // `closesFirst`: this end says goodbye when it closes (the benchmark's).
    explicit GoodbyeLink(bool closesFirst) : m_closesFirst(closesFirst) {}
    // The derived destructor calls this first: goodbye, then wait for it to
    // come back. Failures are reported on standard error, never thrown.
    void SayGoodbye();

    // Throw when the call fails (or, after BoundReceiveWait, times out).
    virtual void SendMessage(const unsigned char* data, std::uint32_t size) = 0;
    virtual void ReceiveMessage(const unsigned char*& data, std::uint32_t& size) = 0;
    virtual void BoundReceiveWait() = 0; // a dead peer must not hold us for long

private:
    bool m_closesFirst;
    bool m_open = true;
};

} // namespace qrbench

#endif
