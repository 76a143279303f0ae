// What another local account can try against root's pipes, and what it must
// not get: root's messages, a server that stops serving, or a descriptor of
// ours kept. Each attack runs in a helper that becomes `nobody` or the test
// account first; root's server is a helper of its own, root's client this
// process. The attacks speak the layer's own names and wire format
// (PipeNames.h, Handshake.h, the shared memory of Channel.h and Ring.h), as
// an attacker who read the source would.
#include "Channel.h"
#include "Handshake.h"
#include "Listeners.h"
#include "PipeNames.h"
#include "PipePath.h"
#include "Ring.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qrlinux::AbstractListener;
using qrlinux::SharedState;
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

// Waits for a wake-up byte on `fd` and takes what came: false once the
// other end has gone or shut the connection down.
bool AwaitDoorbell(int fd) {
    pollfd end{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&end, 1, kWaitMs) != 1 || (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return false;
    }
    char wakes[4096];
    return recv(fd, wakes, sizeof wakes, MSG_DONTWAIT) > 0;
}

void RingDoorbell(int fd) {
    send(fd, "", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string Frame(const std::string& body) {
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
}

// A client made by hand: a proper hello with a page it keeps mapped, then
// the ring protocol step by step, so that an attack can break any one rule
// of it. The attacks write far less than a ring holds.
class ForgedPeer {
public:
    ForgedPeer() = default;
    ForgedPeer(const ForgedPeer&) = delete;
    ForgedPeer& operator=(const ForgedPeer&) = delete;
    ~ForgedPeer() {
        if (m_shared != nullptr) {
            munmap(m_shared, SharedState::kMappingSize);
        }
    }

    // Connects to root's instance with a hello that carries our page and
    // `control`, by default one end of a socketpair of ours as our clients
    // send.
    bool Connect(const std::string& prefix, int control = -1) {
        m_page = ForgedPage();
        UniqueFd theirs;
        if (control < 0) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                return false;
            }
            m_ownControl.Reset(pair[0]);
            theirs.Reset(pair[1]);
            control = pair[1];
        }
        m_control = m_ownControl.Valid() ? m_ownControl.Get() : control;
        void* page = mmap(nullptr, SharedState::kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                          m_page.Get(), 0);
        if (!m_page.Valid() || page == MAP_FAILED) {
            return false;
        }
        m_shared = static_cast<SharedState*>(page);
        Out().quota = 4096; // as our client asks of the victim's instance
        In().quota = 4096;
        m_writer.emplace(Out().head, Out().tail, RingAt(SharedState::kToServer),
                         SharedState::kRingSize);
        m_reader.emplace(In().head, In().tail, RingAt(SharedState::kToClient),
                         SharedState::kRingSize);
        m_data = ConnectToVictim(prefix);
        return m_data.Valid() && SendHello(m_data.Get(), {m_page.Get(), control});
    }

    // The counters of the stream we write, and of the stream we read.
    SharedState::Stream& Out() { return m_shared->streams[SharedState::kToServer]; }
    SharedState::Stream& In() { return m_shared->streams[SharedState::kToClient]; }
    // The ring of a direction (the layout of Channel.h).
    unsigned char* RingAt(SharedState::Direction direction) {
        return reinterpret_cast<unsigned char*>(m_shared) + SharedState::kPageSize +
               static_cast<std::size_t>(direction) * SharedState::kRingSize;
    }
    int Data() const { return m_data.Get(); }
    int Control() const { return m_control; }

    // Puts `bytes` into our ring, publishes them at once, and wakes the
    // server if it said it sleeps.
    void Send(const std::string& bytes) {
        m_writer->Put(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        m_writer->Publish();
        WakeServer();
    }
    void WakeServer() {
        if (Out().readerWaiting.exchange(0) != 0) {
            RingDoorbell(m_data.Get());
        }
    }

    // Waits until the server has taken `tail` bytes of what we wrote.
    bool AwaitTail(std::uint64_t tail) {
        Out().wakeAtMessages = ~std::uint64_t{0};
        Out().wakeAtBytes = ~std::uint64_t{0};
        Out().wakeAtTail = tail;
        for (;;) {
            Out().writerWaiting = 1;
            if (Out().tail.load() >= tail) {
                Out().writerWaiting = 0;
                return true;
            }
            if (!AwaitDoorbell(m_control)) {
                return false;
            }
        }
    }

    // Waits for the server's next message and takes it off the ring.
    bool Take(std::string& body) {
        std::uint32_t length = 0;
        if (!AwaitBytes(sizeof length)) {
            return false;
        }
        m_reader->Take(reinterpret_cast<unsigned char*>(&length), sizeof length);
        if (length > SharedState::kRingSize || !AwaitBytes(length)) {
            return false;
        }
        body.assign(length, '\0');
        m_reader->Take(reinterpret_cast<unsigned char*>(&body[0]), length);
        return true;
    }
    // Tells the server we have read `body`, and wakes it if it sleeps.
    void Acknowledge(const std::string& body) {
        In().consumedBytes += body.size();
        In().consumedMessages += 1;
        if (In().writerWaiting.exchange(0) != 0) {
            RingDoorbell(m_control);
        }
    }
    bool Echo() {
        std::string body;
        if (!Take(body)) {
            return false;
        }
        Acknowledge(body);
        return true;
    }

private:
    bool AwaitBytes(std::size_t count) {
        for (;;) {
            In().readerWaiting = 1;
            std::size_t available = 0;
            if (!m_reader->Available(available)) {
                return false;
            }
            if (available >= count) {
                return true;
            }
            if (!AwaitDoorbell(m_data.Get())) {
                return false;
            }
        }
    }

    UniqueFd m_page;
    UniqueFd m_data;
    UniqueFd m_ownControl;
    int m_control = -1;
    SharedState* m_shared = nullptr;
    std::optional<qrlinux::RingWriter> m_writer;
    std::optional<qrlinux::RingReader> m_reader;
};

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
// the echo has come, without a word to the server's writer, which then
// waits for us to read; or, when the server is not to take us, once it has
// dropped us. Anything else is not the attack meant.
int HelloAndGone(const std::string& prefix, int control, bool taken) {
    ForgedPeer peer;
    if (!peer.Connect(prefix, control)) {
        qrtest::Signal("could not attack");
        return 1;
    }
    peer.Send(Frame("taken"));
    std::string echo;
    if (peer.Take(echo) != taken) {
        qrtest::Signal(taken ? "not taken" : "not dropped");
        return 1;
    }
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
    return HelloAndGone(prefix, pair[0], true);
}

// Keeps raised the flags that make the server ring us, and rings the
// server's data and control sockets as fast as they take bytes.
[[noreturn]] void Flood(ForgedPeer& peer) {
    const char bytes[256] = {};
    pollfd ends[2] = {{peer.Data(), POLLOUT, 0}, {peer.Control(), POLLOUT, 0}};
    for (;;) {
        peer.In().readerWaiting = 1;
        peer.Out().writerWaiting = 1;
        for (const pollfd& end : ends) {
            send(end.fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        poll(ends, 2, -1);
    }
}

// A client with a proper hello that then breaks the rules of the rings.
// Says "ready" once it has, and holds the connection until it is ended.
int BreakTheRings(const std::string& prefix, const std::string& attack) {
    ForgedPeer peer;
    if (!peer.Connect(prefix)) {
        qrtest::Signal("could not attack");
        return 1;
    }
    SharedState::Stream& out = peer.Out();
    SharedState::Stream& in = peer.In();
    std::string echo;
    bool made = true;
    if (attack == "head-beyond-the-ring") {
        out.head = SharedState::kRingSize + 1;
        peer.WakeServer();
    } else if (attack == "head-backwards") {
        // Both at once, so that the server has seen the head past "world"
        // when it reads "hello"; then the head goes back into "world".
        peer.Send(Frame("hello") + Frame("world"));
        made = peer.Take(echo);
        out.head = out.head.load() - 5;
        peer.WakeServer();
        peer.Acknowledge(echo);
    } else if (attack == "tail-ahead") {
        peer.Send(Frame("one"));
        made = peer.Take(echo);
        in.tail = in.head.load() + 1; // a byte more than the server wrote
        peer.Acknowledge(echo);
        peer.Send(Frame("two"));
    } else if (attack == "tail-backwards") {
        peer.Send(Frame("one"));
        made = peer.Echo();
        const std::uint64_t seen = in.tail.load(); // the server's next write looks at it
        peer.Send(Frame("two"));
        made = made && peer.Take(echo);
        in.tail = seen - 1;
        peer.Acknowledge(echo);
        peer.Send(Frame("three"));
    } else if (attack == "endless-length") {
        const std::uint32_t endless = 0xFFFFFFFFu;
        peer.Send(std::string(reinterpret_cast<const char*>(&endless), sizeof endless) + "partial");
        made = peer.AwaitTail(sizeof endless + 7); // the server reads on, for ever
    } else if (attack == "rewrite-under-read") {
        // A length the server has taken, then its body a piece at a time,
        // the whole ring rewritten after each piece, length included.
        constexpr std::uint32_t kLength = 1000;
        constexpr std::size_t kPiece = 50;
        peer.Send(std::string(reinterpret_cast<const char*>(&kLength), sizeof kLength));
        made = peer.AwaitTail(sizeof kLength);
        for (std::size_t piece = 0; made && piece < kLength / kPiece; ++piece) {
            peer.Send(std::string(kPiece, static_cast<char>('a' + piece % 26)));
            std::memset(peer.RingAt(SharedState::kToServer),
                        static_cast<int>('a' + (piece + 1) % 26), SharedState::kRingSize);
        }
        made = made && peer.Echo();
    } else if (attack == "flood") {
        std::thread(Flood, std::ref(peer)).detach();
        peer.Send(Frame("flood"));
        made = peer.Echo();
    } else {
        qrtest::Signal("no such attack");
        return 2;
    }
    if (!made) {
        qrtest::Signal("could not attack");
        return 1;
    }
    qrtest::Signal("ready");
    for (;;) {
        pause();
    }
}

// Attacker <account> <attack> <pipe path>
QR_TEST_HELPER(Attacker) {
    if (!BecomeAccount(args.at(0))) {
        qrtest::Signal("cannot become " + args.at(0));
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL); // an attacker that holds on never outlives the test
    const std::string& attack = args.at(1);
    const std::string prefix = PrefixOf(args.at(2));
    if (attack == "impostor") {
        return PlantImpostor(prefix);
    }
    if (attack == "datagram-control") {
        const UniqueFd datagram(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        return HelloAndGone(prefix, datagram.Get(), false);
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
    return BreakTheRings(prefix, attack);
}

// --- Root's side ------------------------------------------------------------------

// Echoes each message until a call fails, and says which and its code.
void Serve(HANDLE pipe) {
    for (;;) {
        char buffer[4096];
        DWORD count = 0;
        const char* failed = nullptr;
        if (!ReadFile(pipe, buffer, sizeof buffer, &count, nullptr)) {
            failed = "read ";
        } else if (DWORD written = 0; !WriteFile(pipe, buffer, count, &written, nullptr)) {
            failed = "write ";
        } else if (!FlushFileBuffers(pipe)) {
            failed = "flush ";
        }
        if (failed != nullptr) {
            qrtest::Signal(failed + std::to_string(GetLastError()));
            return;
        }
        qrtest::Signal("served " + std::string(buffer, count));
    }
}

// Victim <pipe path>: one instance anyone may open, serving one client
// after another, echoing every message. Says "served <message>" for each,
// and "<call> <code>" for the call that ended a connection.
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
        Serve(pipe);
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

// Waits until the process holds at most `most` descriptors: a server that
// is taking or letting go of a client holds a few more for a moment, one
// that keeps them holds them for good.
bool DescriptorsComeDownTo(unsigned long pid, std::size_t most) {
    const auto deadline = std::chrono::steady_clock::now() + qrtest::Bound();
    while (OpenDescriptors(pid) > most) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        poll(nullptr, 0, 1);
    }
    return true;
}

// The most address space the process has ever had, in kB (VmPeak).
std::size_t PeakKb(unsigned long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmPeak:", 0) == 0) {
            return std::stoul(line.substr(7));
        }
    }
    return 0;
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
    EXPECT_TRUE(DescriptorsComeDownTo(victim->Pid(), descriptors + 1)) << "descriptors kept";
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

// A client with a proper hello that breaks the rules of the shared rings:
// what root's server says while the attacker holds the connection, and
// once it has gone (each line a regular expression). Root's server gives
// up that connection, within the bound, and then serves the next client.
struct RingAttackCase {
    const char* name;
    const char* account;
    const char* attack;
    const char* whileHeld;
    const char* onceGone;
};

void PrintTo(const RingAttackCase& attack, std::ostream* out) {
    *out << attack.name;
}

// Takes the victim's next lines, one for each line of `expected`.
void ExpectLines(qrtest::ChildProcess& victim, const std::string& expected) {
    std::istringstream patterns(expected);
    for (std::string pattern; std::getline(patterns, pattern);) {
        std::string line;
        ASSERT_TRUE(victim.ReadLine(line)) << "no \"" << pattern << "\": " << victim.Output();
        EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << line;
    }
}

class RingAttack : public ::testing::TestWithParam<RingAttackCase> {};

TEST_P(RingAttack, RootsServerGivesUpThatConnectionAndServesOn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the attacker is another account, after setuid";
    }
    const RingAttackCase& attack = GetParam();
    const std::string path = "\\\\.\\pipe\\" + qrtest::Narrow(qrtest::UniquePipeName("ring"));
    auto victim = qrtest::ChildProcess::StartHelper("Victim", {path});
    ASSERT_TRUE(victim->WaitForLine("listening")) << victim->Output();
    const std::size_t descriptors = OpenDescriptors(victim->Pid());
    const std::size_t peakKb = PeakKb(victim->Pid());

    auto attacker =
        qrtest::ChildProcess::StartHelper("Attacker", {attack.account, attack.attack, path});
    ASSERT_TRUE(attacker->WaitForLine("ready")) << attacker->Output();
    ExpectLines(*victim, attack.whileHeld);
    attacker->Kill();
    int exitCode = 0;
    attacker->Wait(exitCode);
    ExpectLines(*victim, attack.onceGone);

    EXPECT_TRUE(Exchange(path, "after the attack"));
    EXPECT_TRUE(victim->WaitForLine("served after the attack")) << victim->Output();
    EXPECT_TRUE(DescriptorsComeDownTo(victim->Pid(), descriptors + 1)) << "descriptors kept";
    EXPECT_LT(PeakKb(victim->Pid()), peakKb + 256 * 1024) << "allocated by the attacker's length";
    victim->Kill();
}

const RingAttackCase kRingAttacks[] = {
    {"HeadBeyondTheRing", "nobody", "head-beyond-the-ring", "read 109", ""},
    {"HeadBackwardsAfterAMessage", "quillrun-test", "head-backwards", "served hello\nread 109", ""},
    {"TailAheadOfWhatTheServerWrote", "nobody", "tail-ahead", "served one\nwrite 109", ""},
    {"TailBackwards", "quillrun-test", "tail-backwards", "served one\nserved two\nwrite 109", ""},
    {"EndlessLengthThenSilence", "nobody", "endless-length", "", "read 109"},
    {"RingRewrittenWhileTheServerReads", "quillrun-test", "rewrite-under-read",
     "served [a-z]{1000}", "read 109"},
    {"RaisedFlagsAndAFloodOfWakeUps", "nobody", "flood", "served flood", "read 109"},
};

INSTANTIATE_TEST_SUITE_P(Attacks, RingAttack, ::testing::ValuesIn(kRingAttacks),
                         [](const ::testing::TestParamInfo<RingAttackCase>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
