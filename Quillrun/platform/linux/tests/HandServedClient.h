// A client end whose server is the test: socketpairs and a memfd of its
// own, the server's ends held by the test, which puts what the client
// reads into the ring by hand, as a peer that breaks the rules might.
#ifndef QUILLRUN_PLATFORM_LINUX_TESTS_HANDSERVEDCLIENT_H
#define QUILLRUN_PLATFORM_LINUX_TESTS_HANDSERVEDCLIENT_H

#include "Channel.h"
#include "Ring.h"
#include "UniqueFd.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

namespace qrtest {

struct HandServedClient {
    qrlinux::UniqueFd serverData;
    qrlinux::UniqueFd serverControl;
    qrlinux::UniqueFd memfd;
    std::shared_ptr<qrlinux::Channel> client; // null if it could not be made
    qrlinux::SharedState* shared = nullptr;
    qrlinux::SharedState::Stream* toClient = nullptr;
    std::optional<qrlinux::RingWriter> ring;

    HandServedClient() {
        int data[2];
        int control[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data) != 0) {
            return;
        }
        serverData.Reset(data[0]);
        qrlinux::UniqueFd clientData(data[1]);
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
            return;
        }
        serverControl.Reset(control[0]);
        qrlinux::UniqueFd clientControl(control[1]);
        memfd.Reset(memfd_create("hand-served", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        shared = qrlinux::MapSharedState(memfd.Get(), true);
        if (shared == nullptr) {
            return;
        }
        toClient = &shared->streams[qrlinux::SharedState::kToClient];
        ring.emplace(toClient->head, toClient->tail,
                     qrlinux::RingOf(shared, qrlinux::SharedState::kToClient),
                     qrlinux::SharedState::kRingSize);
        client = std::make_shared<qrlinux::Channel>(qrlinux::Channel::Side::Client,
                                                    std::move(clientData), std::move(clientControl),
                                                    shared);
    }

    // Puts bytes into the ring the client reads (no more than it has room
    // for), and wakes the client if it sleeps.
    bool Write(const void* bytes, std::size_t size) {
        ring->Put(static_cast<const unsigned char*>(bytes), size);
        ring->Publish();
        return toClient->readerWaiting.exchange(0) == 0 ||
               send(serverData.Get(), "", 1, MSG_NOSIGNAL) == 1;
    }
};

} // namespace qrtest

#endif
