// An instance that is taking a client, from the moment the server has
// accepted its connection until the hello is whole, is busy for everyone
// else: its listener no longer takes connects, so a waiter must not be told
// that it listens.
#include "Listeners.h"
#include "PipeNames.h"
#include "PipePath.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace {

using qrlinux::UniqueFd;

// A bare connection to the only listener of `path`, with no hello.
UniqueFd ConnectBare(const std::wstring& path) {
    std::string prefix;
    qrlinux::PipePrefixOf(path.c_str(), qrlinux::PathUse::Open, prefix);
    std::vector<qrlinux::AbstractListener> listeners;
    qrlinux::ListAbstractListeners(prefix + qrlinux::pipenames::kListenerRole, listeners);
    if (listeners.size() != 1) {
        return UniqueFd();
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    socklen_t length = 0;
    qrlinux::AbstractAddress(listeners.front().name, address, length);
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        fd.Reset();
    }
    return fd;
}

// Waits, within a bound only a hang reaches, until the only listener of
// `path` takes no connects any more (or is gone).
bool ListenerStops(const std::wstring& path) {
    std::string prefix;
    qrlinux::PipePrefixOf(path.c_str(), qrlinux::PathUse::Open, prefix);
    for (int tries = 0; tries < 20000; ++tries) {
        std::vector<qrlinux::AbstractListener> listeners;
        qrlinux::ListAbstractListeners(prefix + qrlinux::pipenames::kListenerRole, listeners);
        if (listeners.empty() || !listeners.front().takesConnects) {
            return true;
        }
        poll(nullptr, 0, 1);
    }
    return false;
}

TEST(TakingAClient, TheInstanceIsBusyUntilTheHelloIsWhole) {
    const std::wstring path = L"\\\\.\\pipe\\taking-a-client-" + std::to_wstring(getpid());
    const HANDLE server = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1,
                                           4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const UniqueFd bare = ConnectBare(path);
    ASSERT_TRUE(bare.Valid());
    // The server takes the bare connection and waits for its hello. It
    // accepts the connection before it knows whose it is, and is busy once
    // it does: a moment after the connect, when its listener stops taking
    // connects.
    std::thread connect([server] { ConnectNamedPipe(server, nullptr); });
    ASSERT_TRUE(ListenerStops(path));

    // Until the server drops the bare connection (it never says hello), the
    // instance is busy: a short wait for it runs out.
    SetLastError(0);
    const BOOL waited = WaitNamedPipeW(path.c_str(), 100);
    const DWORD code = GetLastError();
    pollfd dropped{bare.Get(), POLLRDHUP, 0};
    const bool stillTaking = poll(&dropped, 1, 0) == 0;
    if (stillTaking) {
        EXPECT_FALSE(waited) << "told that an instance listens while it takes a client";
        EXPECT_EQ(code, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    }

    // Once dropped, it listens again, and a real client gets it.
    EXPECT_TRUE(WaitNamedPipeW(path.c_str(), 10000)) << GetLastError();
    const HANDLE client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    // Closing the server end also ends a ConnectNamedPipe that got nobody.
    CloseHandle(server);
    connect.join();
    if (client != INVALID_HANDLE_VALUE) {
        CloseHandle(client);
    }
}

} // namespace
