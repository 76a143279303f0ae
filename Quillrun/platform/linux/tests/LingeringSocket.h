// A descriptor whose last close cannot complete: a TCP socket set to linger
// with data its peer never takes. Whoever drops the last reference waits
// for the linger, in its own thread, where no cancel reaches.
#ifndef QUILLRUN_PLATFORM_LINUX_TESTS_LINGERINGSOCKET_H
#define QUILLRUN_PLATFORM_LINUX_TESTS_LINGERINGSOCKET_H

#include "UniqueFd.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace qrtest {

struct LingeringSocket {
    qrlinux::UniqueFd listener;
    qrlinux::UniqueFd stalled; // the peer, which never reads
    qrlinux::UniqueFd lingering;

    // Longer than any bound of a test: a close that waits for it is a hang.
    explicit LingeringSocket(int lingerSeconds = 3600) {
        listener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const int small = 4096;
        setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            listen(listener.Get(), 1) != 0 ||
            getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        lingering.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(lingering.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            lingering.Reset();
            return;
        }
        stalled.Reset(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        const linger wait{1, lingerSeconds};
        setsockopt(lingering.Get(), SOL_SOCKET, SO_LINGER, &wait, sizeof wait);
        const std::vector<char> bytes(65536);
        while (send(lingering.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }
    bool Valid() const { return stalled.Valid() && lingering.Valid(); }
};

} // namespace qrtest

#endif
