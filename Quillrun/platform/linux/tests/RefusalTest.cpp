// A client whose server refused its account when it took it off the
// listener: the server's one refusal byte and its close make every later
// call of the client's fail with 5, not as if the server had disconnected.
#include "Channel.h"
#include "Handshake.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

namespace {

using qrlinux::Channel;
using qrlinux::UniqueFd;

// A client's channel whose server end `server` gets.
std::unique_ptr<Channel> ClientChannel(UniqueFd& server) {
    int data[2];
    int control[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
    server.Reset(data[1]);
    const UniqueFd serverControl(control[1]); // the server never took it
    const UniqueFd memfd(memfd_create("refusal", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    return std::make_unique<Channel>(Channel::Side::Client, UniqueFd(data[0]), UniqueFd(control[0]),
                                     qrlinux::MapSharedState(memfd.Get(), true));
}

void Refuse(UniqueFd& server) {
    const unsigned char refused = qrlinux::kRefusedByte;
    ASSERT_EQ(send(server.Get(), &refused, 1, MSG_NOSIGNAL), 1);
    server.Reset();
}

TEST(Refusal, EveryCallOfTheRefusedClientFailsWith5) {
    for (bool blockedBefore : {false, true}) {
        UniqueFd server;
        const std::unique_ptr<Channel> client = ClientChannel(server);
        char buffer[16];
        DWORD count = 0;
        if (blockedBefore) {
            // Refused while a read sleeps on the data socket.
            std::thread refusing([&] { Refuse(server); });
            EXPECT_EQ(client->Read(buffer, sizeof buffer, true, count),
                      static_cast<DWORD>(ERROR_ACCESS_DENIED));
            refusing.join();
        } else {
            Refuse(server);
            EXPECT_EQ(client->Read(buffer, sizeof buffer, true, count),
                      static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        EXPECT_EQ(client->Write("x", 1), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << blockedBefore;
        EXPECT_EQ(client->Read(buffer, sizeof buffer, false, count),
                  static_cast<DWORD>(ERROR_ACCESS_DENIED))
            << blockedBefore;
    }
}

// A server that merely went away is still 109 / 232, as before.
TEST(Refusal, AServerThatClosedIsNoRefusal) {
    UniqueFd server;
    const std::unique_ptr<Channel> client = ClientChannel(server);
    server.Reset();
    char buffer[16];
    DWORD count = 0;
    EXPECT_EQ(client->Read(buffer, sizeof buffer, true, count),
              static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(client->Write("x", 1), static_cast<DWORD>(ERROR_NO_DATA));
}

} // namespace
