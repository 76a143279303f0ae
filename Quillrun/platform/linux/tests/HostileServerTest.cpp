// What a server of another local account can try against root's client
// (root using someone else's service): descriptors sent with a wake-up,
// or left queued, whose close cannot complete. Root's cancelled read and
// its close must end within the bound all the same. The server is a helper
// that becomes `nobody` or the test account and serves through the layer;
// its sockets are found by who is at their other end.
#include "AttackerTools.h"
#include "BoundedCall.h"
#include "Handshake.h"
#include "LingeringSocket.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace qrattack;

// One of this process's sockets whose other end is root's client: its data
// socket (bound to our listener's name) or the control socket it handed
// over (unnamed).
int SocketToRoot(bool control) {
    DIR* directory = opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        ucred peer{};
        socklen_t length = sizeof peer;
        sockaddr_un address{};
        socklen_t addressLength = sizeof address;
        if (fd > 2 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
            peer.uid == 0 && peer.pid != 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
            (addressLength > sizeof(sa_family_t)) != control) {
            found = fd;
        }
    }
    if (directory != nullptr) {
        closedir(directory);
    }
    return found;
}

// Waits until the other end has read everything sent on `fd`.
bool ReadByThePeer(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + qrtest::Bound();
    int unread = 1;
    while (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    return unread == 0;
}

// ServerOfAnother <account> <attack> <pipe path>: serves the pipe as the
// account, and once root's client is on, sends a byte with a lingering
// socket on the data socket ("wake-up") or the control socket ("queued").
// Says "sent" once root's side took it in (wake-up) or it is queued, or
// "refused" when root's socket would not take the descriptor; then holds
// on until it is ended.
QR_TEST_HELPER(ServerOfAnother) {
    if (!BecomeAttacker(args.at(0))) {
        return 2;
    }
    const bool wakeUp = args.at(1) == "wake-up";
    const std::wstring path = qrtest::Widen(args.at(2));
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE); // everyone
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const HANDLE pipe =
        CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
        qrtest::Signal("error " + std::to_string(GetLastError()));
        return 1;
    }
    qrtest::Signal("listening");
    ConnectNamedPipe(pipe, nullptr);
    qrtest::LingeringSocket lingering;
    const int toRoot = SocketToRoot(!wakeUp);
    if (!lingering.Valid() || toRoot < 0) {
        qrtest::Signal("could not attack");
        return 1;
    }
    const int passed = lingering.lingering.Get();
    if (qrlinux::SendWithDescriptors(toRoot, "", 1, &passed, 1, MSG_NOSIGNAL) != 1) {
        qrtest::Signal(errno == EPERM ? "refused" : "could not attack");
    } else {
        lingering.lingering.Reset(); // what is left of it is in flight to root
        qrtest::Signal(!wakeUp || ReadByThePeer(toRoot) ? "sent" : "not read");
    }
    for (;;) {
        pause();
    }
}

struct HostileServerCase {
    const char* name;
    const char* account;
    const char* attack;
};

void PrintTo(const HostileServerCase& attack, std::ostream* out) {
    *out << attack.name;
}

class HostileServer : public ::testing::TestWithParam<HostileServerCase> {};

TEST_P(HostileServer, RootsCancelledReadAndItsCloseEndAtOnce) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the attacker is another account, after setuid";
    }
    const HostileServerCase& attack = GetParam();
    const std::string path = "\\\\.\\pipe\\" + qrtest::Narrow(qrtest::UniquePipeName("hostile"));
    auto server =
        qrtest::ChildProcess::StartHelper("ServerOfAnother", {attack.account, attack.attack, path});
    ASSERT_TRUE(server->WaitForLine("listening")) << server->Output();
    const std::wstring wide = qrtest::Widen(path);
    const HANDLE client = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();

    auto tid = std::make_shared<std::atomic<DWORD>>(0);
    auto code = std::make_shared<std::atomic<DWORD>>(0);
    qrtest::BoundedCall read([client, tid, code] {
        *tid = GetCurrentThreadId();
        char buffer[64];
        DWORD count = 0;
        *code = ReadFile(client, buffer, sizeof buffer, &count, nullptr) ? 0 : GetLastError();
    });
    std::string said;
    ASSERT_TRUE(server->ReadLine(said)) << server->Output();
    ASSERT_TRUE(said == "sent" || said == "refused") << server->Output();
    while (*tid == 0) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(qrtest::CancelCallOf(*tid));
    EXPECT_TRUE(read.EndsWithinTheBound())
        << "the cancelled read waited on the server's descriptor";
    EXPECT_EQ(*code, ERROR_OPERATION_ABORTED);
    qrtest::BoundedCall close([client] { CloseHandle(client); });
    EXPECT_TRUE(close.EndsWithinTheBound()) << "the close waited on the server's descriptor";
    server->Kill();
}

const HostileServerCase kHostileServers[] = {
    {"ALingeringSocketWithAWakeUp", "nobody", "wake-up"},
    {"ALingeringSocketQueuedOnTheControlSocket", "quillrun-test", "queued"},
};

INSTANTIATE_TEST_SUITE_P(Attacks, HostileServer, ::testing::ValuesIn(kHostileServers),
                         [](const ::testing::TestParamInfo<HostileServerCase>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
