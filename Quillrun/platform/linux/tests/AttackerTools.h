// What an attacker on another local account has to hand against root's
// pipes: an account to become, root's pipe's names, a bare connection, a
// shared page and a hello that pass the server's checks, and a client made
// by hand. They speak the layer's own names and wire format (PipeNames.h,
// Handshake.h, the shared memory of Channel.h and Ring.h), as an attacker
// who read the source would.
#ifndef QUILLRUN_PLATFORM_LINUX_TESTS_ATTACKERTOOLS_H
#define QUILLRUN_PLATFORM_LINUX_TESTS_ATTACKERTOOLS_H

#include "Channel.h"
#include "Ring.h"
#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qrattack {

using qrlinux::SharedState;
using qrlinux::UniqueFd;

constexpr int kWaitMs = 20000; // a bound only a hang reaches

// Becomes `account` for good, and dies with the test: an attacker that
// holds on never outlives it. Says why when it cannot.
bool BecomeAttacker(const std::string& account);

// The prefix of the names of the pipe at `path`.
std::string PrefixOf(const std::string& path);

// Waits until root's instance listens with nobody queued, and connects to
// it; `listener` (may be null) says at which name.
UniqueFd ConnectToVictim(const std::string& prefix, std::string* listener = nullptr);

// Whether some listener of root's is listed, taking connects.
bool VictimListening(const std::string& prefix);

// Sends `descriptors` over `socket`, as many to a byte as one message can
// carry: whether all went.
bool SendDescriptors(int socket, const std::vector<int>& descriptors);

// `count` files of /proc/pressure/cpu, each with a trigger written into it,
// as any account may make them: the last close of each waits 10-20 ms in
// the kernel. None where the kernel has no such files.
std::vector<UniqueFd> PressureTriggers(std::size_t count);

// A shared page that passes the server's checks.
UniqueFd ForgedPage();

// What our clients' hellos ask for, opened for reading and writing.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;

// Waits for the server's admission of our connection and takes it: false
// (EACCES) for a refusal or a close.
bool AwaitAdmission(int fd);

// Sends a proper hello that carries `descriptors` and asks for `access`:
// at once, and where the kernel refuses the descriptors until the server
// has admitted us, again after the admission.
bool SendHello(int fd, const std::vector<int>& descriptors, DWORD access = kReadWrite);

// A message as it goes through a ring: its 4-byte length, then the body.
std::string Frame(const std::string& body);

// A client made by hand: a proper hello with a page it keeps mapped, then
// the ring protocol step by step, so that an attack can break any one rule
// of it. The attacks write far less than a ring holds.
class ForgedPeer {
public:
    ForgedPeer() = default;
    ForgedPeer(const ForgedPeer&) = delete;
    ForgedPeer& operator=(const ForgedPeer&) = delete;
    ~ForgedPeer();

    // Connects to root's instance with a hello that carries our page and
    // `control`, by default one end of a socketpair of ours as our clients
    // send, and asks for `access`.
    bool Connect(const std::string& prefix, int control = -1, DWORD access = kReadWrite);

    // The counters of the stream we write, and of the stream we read.
    SharedState::Stream& Out() { return m_shared->streams[SharedState::kToServer]; }
    SharedState::Stream& In() { return m_shared->streams[SharedState::kToClient]; }
    // The ring of a direction (the layout of Channel.h).
    unsigned char* RingAt(SharedState::Direction direction) {
        return reinterpret_cast<unsigned char*>(m_shared) + SharedState::kPageSize +
               static_cast<std::size_t>(direction) * SharedState::kRingSize;
    }
    // What we publish of ourselves for the server's waits (Spin.h).
    qrlinux::Presence& OwnPresence() { return m_shared->ends[0]; }
    int Data() const { return m_data.Get(); }
    int Control() const { return m_control; }

    // Puts `bytes` into our ring, publishes them at once, and wakes the
    // server if it said it sleeps.
    void Send(const std::string& bytes);
    void WakeServer();

    // Waits until the server has taken `tail` bytes of what we wrote.
    bool AwaitTail(std::uint64_t tail);

    // Waits for the server's next message and takes it off the ring.
    bool Take(std::string& body);
    // Tells the server we have read `body`, and wakes it if it sleeps.
    void Acknowledge(const std::string& body);
    // Takes the server's next message and acknowledges it.
    bool Echo();

private:
    bool AwaitBytes(std::size_t count);

    UniqueFd m_page;
    UniqueFd m_data;
    UniqueFd m_ownControl;
    int m_control = -1;
    SharedState* m_shared = nullptr;
    std::optional<qrlinux::RingWriter> m_writer;
    std::optional<qrlinux::RingReader> m_reader;
};

} // namespace qrattack

#endif
