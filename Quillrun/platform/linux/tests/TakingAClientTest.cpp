// An instance that is taking a client, from the moment the server has
// accepted its connection until the hello is whole, is busy for everyone
// else: its listener no longer takes connects, so a waiter must not be told
// that it listens; but an open follows it, in case it drops that connection
// and listens again.
#include "Handshake.h"
#include "Listeners.h"
#include "Namespace.h"
#include "PassedDescriptors.h"
#include "PipeNames.h"
#include "PipePath.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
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

// Whether the kernel shows the thread asleep ('S' in its stat).
bool Asleep(long thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// The instance has shut its listener down to take a connection when the
// client looks; it then drops that connection and listens again under a new
// name, as after a failed handshake. The open waits for it and gets in,
// rather than report it busy. The test is the server here: it admits the
// client that connects to the new listener, as the listener watch does.
TEST(TakingAClient, AnOpenFollowsTheInstanceToItsNextListener) {
    const std::wstring path = L"\\\\.\\pipe\\following-" + std::to_wstring(getpid());
    qrlinux::InstanceRequest request;
    ASSERT_EQ(qrlinux::PipePrefixOf(path.c_str(), qrlinux::PathUse::Create, request.prefix),
              static_cast<DWORD>(ERROR_SUCCESS));
    request.parameters = {
        PIPE_TYPE_MESSAGE, PIPE_ACCESS_DUPLEX, PIPE_UNLIMITED_INSTANCES, 0, 4096, 4096};
    ASSERT_EQ(qrlinux::AccessPolicy::FromAttributes(nullptr, geteuid(), request.policy),
              static_cast<DWORD>(ERROR_SUCCESS));
    qrlinux::InstanceSockets instance;
    ASSERT_EQ(qrlinux::CreateInstance(request, instance), static_cast<DWORD>(ERROR_SUCCESS));
    const std::shared_ptr<qrlinux::UniqueFd> taking = qrlinux::StopListening(instance);

    std::atomic<long> opener{0};
    std::atomic<bool> returned{false};
    HANDLE client = INVALID_HANDLE_VALUE;
    DWORD code = 0;
    std::thread open([&] {
        opener = syscall(SYS_gettid);
        client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
        code = GetLastError();
        returned = true;
    });
    // Listens again once the open has looked and waits, or has given up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!returned && (opener == 0 || !Asleep(opener)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(qrlinux::StartListening(instance, true), static_cast<DWORD>(ERROR_SUCCESS));
    pollfd queued{instance.listener->Get(), POLLIN, 0};
    qrlinux::UniqueFd admitted;
    if (poll(&queued, 1, 30000) == 1) {
        admitted.Reset(accept4(instance.listener->Get(), nullptr, nullptr, SOCK_CLOEXEC));
        qrlinux::AdmitDescriptors(admitted.Get()); // for the hello, as the server lets it
        qrlinux::SendAdmission(admitted.Get(), request.policy.Granted(geteuid()));
    }
    open.join();
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << "open failed with " << code;
    if (client != INVALID_HANDLE_VALUE) {
        CloseHandle(client);
    }
}

} // namespace
