// What another local account can try against root's pipes, and what it must
// not get: root's messages, a server that stops serving, or a descriptor of
// ours kept. Each attack runs in a helper that becomes `nobody` or the test
// account first; root's server is a helper of its own, root's client this
// process. The attacks speak the layer's own names and wire format
// (PipeNames.h, Handshake.h), as an attacker who read the source would.
#include "Channel.h"
#include "Handshake.h"
#include "Listeners.h"
#include "PipeNames.h"
#include "PipePath.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using qrlinux::AbstractListener;
using qrlinux::UniqueFd;
namespace names = qrlinux::pipenames;

constexpr int kWaitMs = 20000; // a bound only a hang reaches

bool BecomeAccount(const std::string& account) {
    const passwd* entry = getpwnam(account.c_str());
    return entry != nullptr && setgroups(0, nullptr) == 0 && setgid(entry->pw_gid) == 0 &&
           setuid(entry->pw_uid) == 0;
}

// --- The attacker's tools ------------------------------------------------------------

std::string PrefixOf(const std::string& path) {
    std::string key;
    const std::wstring wide = qrtest::Widen(path);
    EXPECT_EQ(qrlinux::ParsePipePath(wide.c_str(), qrlinux::PathUse::Open, key), ERROR_SUCCESS);
    return names::PipePrefix(qrlinux::KeyDigest(key));
}

// The pipe's sockets of one role, whoever made them.
std::vector<AbstractListener> SocketsOf(const std::string& prefix, char role) {
    std::vector<AbstractListener> all;
    qrlinux::ListAbstractListeners(prefix + role, all);
    return all;
}

// Waits until root's instance listens with nobody queued, and connects to it.
UniqueFd ConnectToVictim(const std::string& prefix) {
    for (int tries = 0; tries < kWaitMs; ++tries) {
        for (const AbstractListener& listener : SocketsOf(prefix, names::kListenerRole)) {
            if (listener.owner != 0 || listener.queued != 0) {
                continue;
            }
            UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            socklen_t length = 0;
            qrlinux::AbstractAddress(listener.name, address, length);
            if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
                return fd;
            }
        }
        poll(nullptr, 0, 1);
    }
    return UniqueFd();
}

// A shared page that passes the server's checks.
UniqueFd ForgedPage() {
    UniqueFd memfd(memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    const std::uint32_t magic = qrlinux::SharedState::kMagic;
    if (ftruncate(memfd.Get(), qrlinux::SharedState::kMappingSize) != 0 ||
        pwrite(memfd.Get(), &magic, sizeof magic, 0) != 4 ||
        fcntl(memfd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
        memfd.Reset();
    }
    return memfd;
}

bool SendHello(int fd, const std::vector<int>& descriptors) {
    const qrlinux::Hello hello{qrlinux::Hello::kMagic, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE};
    return qrlinux::SendWithDescriptors(fd, &hello, sizeof hello, descriptors.data(),
                                        descriptors.size(),
                                        MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello);
}

void SendFrame(int fd, const std::string& body) {
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    const std::string frame = std::string(reinterpret_cast<const char*>(&length), 4) + body;
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// Waits until the server has dropped a connection.
bool DroppedByServer(int fd) {
    pollfd end{fd, POLLRDHUP, 0};
    return poll(&end, 1, kWaitMs) == 1;
}

// Instances of root's pipe that sort first, under the attacker's account:
// an instance that was created first and a listener that has listened
// longest. Says "intercepted" when anyone connects to them.
int PlantImpostor(const std::string& prefix) {
    const std::string zero(names::kStampSize, '\0');
    std::string parameters(1, '\1');
    parameters += '\3';   // duplex
    parameters += '\377'; // unlimited
    parameters += std::string(12, '\0');
    std::string everyone;
    names::PutWord(everyone, 0xFFFFFFFFu);
    names::PutWord(everyone, 0xFFFFFFFFu);
    std::vector<UniqueFd> planted;
    // The pipe's name itself is not planted: taking a free name first is
    // allowed, as on Windows, and a name root holds cannot be taken.
    for (const std::string& name : {prefix + names::kInstanceRole + zero + parameters + everyone,
                                    prefix + names::kListenerRole + zero + zero}) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        socklen_t length = 0;
        qrlinux::AbstractAddress(name, address, length);
        if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            listen(fd.Get(), 8) == 0) {
            planted.push_back(std::move(fd));
        }
    }
    qrtest::Signal("ready");
    std::vector<pollfd> waits;
    for (const UniqueFd& fd : planted) {
        waits.push_back({fd.Get(), POLLIN, 0});
    }
    if (poll(waits.data(), waits.size(), kWaitMs) > 0) {
        qrtest::Signal("intercepted");
    }
    return 0;
}

// A hello whose control socket is `control`, one message, and gone once
// the echo has come (or the server has dropped us), without a word to the
// server's writer, which then waits for us to read.
int HelloAndGone(const std::string& prefix, int control) {
    const UniqueFd connection = ConnectToVictim(prefix);
    const UniqueFd page = ForgedPage();
    if (!connection.Valid() || !SendHello(connection.Get(), {page.Get(), control})) {
        qrtest::Signal("could not attack");
        return 1;
    }
    SendFrame(connection.Get(), "taken");
    pollfd echo{connection.Get(), POLLIN, 0};
    poll(&echo, 1, kWaitMs);
    qrtest::Signal("ready");
    return 0;
}

// A socketpair end whose other end outlives us (and root's client's wait),
// in a process that keeps none of our output open.
int ControlHeldElsewhere(const std::string& prefix) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return 1;
    }
    if (fork() == 0) {
        for (int fd = 0; fd < 1024; ++fd) {
            if (fd != pair[1]) {
                close(fd);
            }
        }
        alarm(90); // longer than root's client waits in the test, and then gone
        pause();
        _exit(0);
    }
    return HelloAndGone(prefix, pair[0]);
}

// Attacker <account> <attack> <pipe path>
QR_TEST_HELPER(Attacker) {
    if (!BecomeAccount(args.at(0))) {
        qrtest::Signal("cannot become " + args.at(0));
        return 2;
    }
    const std::string& attack = args.at(1);
    const std::string prefix = PrefixOf(args.at(2));
    if (attack == "impostor") {
        return PlantImpostor(prefix);
    }
    if (attack == "datagram-control") {
        const UniqueFd datagram(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        return HelloAndGone(prefix, datagram.Get());
    }
    if (attack == "control-held-elsewhere") {
        return ControlHeldElsewhere(prefix);
    }
    if (attack == "one-descriptor" || attack == "bare") {
        // Each connection held until the server drops it.
        for (int round = 0; round < (attack == "bare" ? 3 : 40); ++round) {
            const UniqueFd connection = ConnectToVictim(prefix);
            const UniqueFd page = ForgedPage();
            if (!connection.Valid() ||
                (attack == "one-descriptor" && !SendHello(connection.Get(), {page.Get()})) ||
                !DroppedByServer(connection.Get())) {
                qrtest::Signal("not dropped");
                return 1;
            }
        }
        qrtest::Signal("ready");
        return 0;
    }
    qrtest::Signal("no such attack");
    return 2;
}

// --- Root's side ------------------------------------------------------------------

// Victim <pipe path>: one instance anyone may open, serving one client
// after another, echoing every message. Says "served <message>" for each,
// and "flush <code>" when an echo's flush fails.
QR_TEST_HELPER(Victim) {
    const std::wstring path = qrtest::Widen(args.at(0));
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE); // everyone
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                         4096, 4096, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
        qrtest::Signal("error " + std::to_string(GetLastError()));
        return 1;
    }
    qrtest::Signal("listening");
    for (;;) {
        ConnectNamedPipe(pipe, nullptr);
        char buffer[4096];
        DWORD count = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr)) {
            DWORD written = 0;
            WriteFile(pipe, buffer, count, &written, nullptr);
            if (!FlushFileBuffers(pipe)) {
                qrtest::Signal("flush " + std::to_string(GetLastError()));
            }
            qrtest::Signal("served " + std::string(buffer, count));
        }
        DisconnectNamedPipe(pipe);
    }
}

// Root's client: one message and its echo, waiting as the library does.
bool Exchange(const std::string& path, const std::string& text) {
    const std::wstring wide = qrtest::Widen(path);
    const auto deadline = std::chrono::steady_clock::now() + qrtest::Bound();
    while (std::chrono::steady_clock::now() < deadline) {
        WaitNamedPipeW(wide.c_str(), 5000);
        const HANDLE client = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        if (client == INVALID_HANDLE_VALUE) {
            continue;
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        char echo[4096];
        DWORD count = 0;
        const bool done =
            SetNamedPipeHandleState(client, &mode, nullptr, nullptr) &&
            WriteFile(client, text.data(), static_cast<DWORD>(text.size()), &count, nullptr) &&
            ReadFile(client, echo, sizeof echo, &count, nullptr);
        CloseHandle(client);
        return done && std::string(echo, count) == text;
    }
    return false;
}

std::size_t OpenDescriptors(unsigned long pid) {
    std::size_t count = 0;
    if (DIR* directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(directory) != nullptr) {
            ++count;
        }
        closedir(directory);
    }
    return count;
}

struct AttackCase {
    const char* name;
    const char* account;
    const char* attack;
    int attackers;
    bool beforeThePipe; // the attack is made before root creates the pipe
    bool meanwhile;     // root's client comes while the attack goes on
};

void PrintTo(const AttackCase& attack, std::ostream* out) {
    *out << attack.name;
}

class Attack : public ::testing::TestWithParam<AttackCase> {};

TEST_P(Attack, RootServesOnAndTheAttackerGetsNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the attacker is another account, after setuid";
    }
    const AttackCase& attack = GetParam();
    const std::string path = "\\\\.\\pipe\\" + qrtest::Narrow(qrtest::UniquePipeName("attack"));
    std::vector<std::unique_ptr<qrtest::ChildProcess>> attackers;
    const auto startAttackers = [&] {
        for (int i = 0; i < attack.attackers; ++i) {
            attackers.push_back(qrtest::ChildProcess::StartHelper(
                "Attacker", {attack.account, attack.attack, path}));
        }
    };
    const auto attackMade = [&] {
        for (auto& attacker : attackers) {
            ASSERT_TRUE(attacker->WaitForLine("ready")) << attacker->Output();
        }
    };
    if (attack.beforeThePipe) {
        startAttackers();
        attackMade();
    }
    auto victim = qrtest::ChildProcess::StartHelper("Victim", {path});
    ASSERT_TRUE(victim->WaitForLine("listening")) << victim->Output();
    const std::size_t descriptors = OpenDescriptors(victim->Pid());
    if (!attack.beforeThePipe) {
        startAttackers();
        if (!attack.meanwhile) {
            attackMade();
        }
    }

    for (const char* text : {"first secret", "second secret", "third secret"}) {
        EXPECT_TRUE(Exchange(path, text)) << text;
        EXPECT_TRUE(victim->WaitForLine(std::string("served ") + text)) << victim->Output();
    }
    if (attack.meanwhile) {
        attackMade();
    }
    for (auto& attacker : attackers) {
        attacker->Kill();
        int exitCode = 0;
        attacker->Wait(exitCode);
        EXPECT_EQ(attacker->Output().find("intercepted"), std::string::npos);
    }
    EXPECT_LE(OpenDescriptors(victim->Pid()), descriptors + 1) << "descriptors kept";
    EXPECT_TRUE(Exchange(path, "after the attack"));
    victim->Kill();
}

const AttackCase kAttacks[] = {
    {"ImpostorInstancesBesideRootsPipe", "nobody", "impostor", 1, false, false},
    {"ImpostorInstancesBeforeRootsPipe", "quillrun-test", "impostor", 1, true, false},
    {"HelloWithADatagramControlSocket", "nobody", "datagram-control", 1, false, false},
    {"HelloWithAControlSocketHeldElsewhere", "quillrun-test", "control-held-elsewhere", 1, false,
     false},
    {"HellosWithOneDescriptor", "nobody", "one-descriptor", 1, false, false},
    {"BareConnectionsFromFourProcesses", "quillrun-test", "bare", 4, false, true},
};

INSTANTIATE_TEST_SUITE_P(Attacks, Attack, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<AttackCase>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
