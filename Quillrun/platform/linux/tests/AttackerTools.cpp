#include "AttackerTools.h"

#include "Handshake.h"
#include "Listeners.h"
#include "PassedDescriptors.h"
#include "PipeNames.h"
#include "PipePath.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qrattack {

namespace {

using qrlinux::AbstractListener;
namespace names = qrlinux::pipenames;

bool BecomeAccount(const std::string& account) {
    const passwd* entry = getpwnam(account.c_str());
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    return entry != nullptr && setgroups(0, nullptr) == 0 && setgid(entry->pw_gid) == 0 &&
           setuid(entry->pw_uid) == 0;
}

// The pipe's sockets of one role, whoever made them.
std::vector<AbstractListener> SocketsOf(const std::string& prefix, char role) {
    std::vector<AbstractListener> all;
    qrlinux::ListAbstractListeners(prefix + role, all);
    return all;
}

// Waits for a wake-up byte on `fd` and takes what came: false once the
// other end has gone or shut the connection down.
bool AwaitDoorbell(int fd) {
    pollfd end{fd, POLLIN | POLLRDHUP, 0};
    // A timeout counts as failure too, and so does a hang-up with a byte still queued.
    if (poll(&end, 1, kWaitMs) != 1 || (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return false;
    }
    // One call takes many queued wake-ups at once; callers check the shared counters again, so
    // their number does not matter.
    char wakes[4096];
    return recv(fd, wakes, sizeof wakes, MSG_DONTWAIT) > 0;
}

void RingDoorbell(int fd) {
    // The one byte is the literal's terminating zero. A full socket may refuse it without harm, as
    // wake-ups are then already queued.
    send(fd, "", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

bool BecomeAttacker(const std::string& account) {
    if (!BecomeAccount(account)) {
        qrtest::Signal("cannot become " + account);
        return false;
    }
    // Set after the change of account, because Linux clears this setting when the effective user
    // or group changes.
    prctl(PR_SET_PDEATHSIG, SIGKILL); // an attacker that holds on never outlives the test
    return true;
}

std::string PrefixOf(const std::string& path) {
    std::string prefix;
    const std::wstring wide = qrtest::Widen(path);
    EXPECT_EQ(qrlinux::PipePrefixOf(wide.c_str(), qrlinux::PathUse::Open, prefix), ERROR_SUCCESS);
    return prefix;
}

bool VictimListening(const std::string& prefix) {
    for (const AbstractListener& listener : SocketsOf(prefix, names::kListenerRole)) {
        if (listener.owner == 0 && listener.takesConnects) {
            return true;
        }
    }
    return false;
}

bool SendDescriptors(int socket, const std::vector<int>& descriptors) {
    for (std::size_t at = 0; at < descriptors.size(); at += qrlinux::kMostPassedDescriptors) {
        const std::size_t count =
            std::min(descriptors.size() - at, qrlinux::kMostPassedDescriptors);
        char byte = 0;
        iovec piece{&byte, 1};
        alignas(cmsghdr) char space[CMSG_SPACE(qrlinux::kMostPassedDescriptors * sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(header), descriptors.data() + at, count * sizeof(int));
        if (sendmsg(socket, &message, MSG_NOSIGNAL) != 1) {
            return false;
        }
    }
    return true;
}

std::vector<UniqueFd> PressureTriggers(std::size_t count) {
    // A window that is a multiple of 2 s is any account's to ask for.
    const char trigger[] = "some 500000 2000000";
    std::vector<UniqueFd> triggers;
    for (std::size_t i = 0; i < count; ++i) {
        UniqueFd fd(open("/proc/pressure/cpu", O_RDWR | O_CLOEXEC));
        if (!fd.Valid() || write(fd.Get(), trigger, sizeof trigger) < 0) {
            return {};
        }
        triggers.push_back(std::move(fd));
    }
    return triggers;
}

UniqueFd ConnectToVictim(const std::string& prefix, std::string* name) {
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
                if (name != nullptr) {
                    *name = listener.name;
                }
                return fd;
            }
        }
        poll(nullptr, 0, 1);
    }
    return UniqueFd();
}

UniqueFd ForgedPage() {
    UniqueFd memfd(memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    const std::uint32_t magic = qrlinux::SharedState::kMagic;
    // The size must be set before the seals, as F_SEAL_GROW would refuse it afterwards. Everything
    // past the magic stays zero.
    if (ftruncate(memfd.Get(), qrlinux::SharedState::kMappingSize) != 0 ||
        pwrite(memfd.Get(), &magic, sizeof magic, 0) != 4 ||
        fcntl(memfd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
        memfd.Reset();
    }
    return memfd;
}

bool AwaitAdmission(int fd) {
    pollfd said{fd, POLLIN, 0};
    unsigned char admission[qrlinux::kAdmissionSize] = {};
    if (poll(&said, 1, kWaitMs) != 1 ||
        recv(fd, admission, sizeof admission, MSG_DONTWAIT) !=
            static_cast<ssize_t>(sizeof admission) ||
        admission[0] != qrlinux::kAdmittedByte) {
        errno = EACCES;
        return false;
    }
    return true;
}

bool SendHello(int fd, const std::vector<int>& descriptors, DWORD access) {
    const qrlinux::Hello hello{qrlinux::Hello::kMagic, access};
    const auto send = [&] {
        return qrlinux::SendWithDescriptors(fd, &hello, sizeof hello, descriptors.data(),
                                            descriptors.size(),
                                            MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello);
    };
    // Tried at once, before the server has said a word: the kernel refuses
    // the descriptors (EPERM) until the server admits our account.
    if (send()) {
        return true;
    }
    return errno == EPERM && AwaitAdmission(fd) && send();
}

std::string Frame(const std::string& body) {
    // The length is in host byte order and leaves itself out: a body of 5 bytes makes a frame of
    // 9.
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
}

ForgedPeer::~ForgedPeer() {
    if (m_shared != nullptr) {
        munmap(m_shared, SharedState::kMappingSize);
    }
}

bool ForgedPeer::Connect(const std::string& prefix, int control, DWORD access) {
    m_page = ForgedPage();
    // Closes our copy of the end we hand over when Connect returns. The server then holds the only
    // one, so its closing shows up as a hang-up on ours.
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
    // With a caller's own `control`, the same descriptor is both sent and waited on, and it stays
    // the caller's to close.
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
    m_reader.emplace(In().head, In().tail, RingAt(SharedState::kToClient), SharedState::kRingSize);
    // Comes last, so the page is complete before the server can see it.
    m_data = ConnectToVictim(prefix);
    return m_data.Valid() && SendHello(m_data.Get(), {m_page.Get(), control}, access);
}

void ForgedPeer::Send(const std::string& bytes) {
    m_writer->Put(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    m_writer->Publish();
    WakeServer();
}

void ForgedPeer::WakeServer() {
    // Runs after the publish, so a server about to sleep either sees the new bytes or has its flag
    // seen here. The exchange also clears the flag, which keeps it to one wake-up per announced
    // sleep.
    if (Out().readerWaiting.exchange(0) != 0) {
        RingDoorbell(m_data.Get());
    }
}

bool ForgedPeer::AwaitTail(std::uint64_t tail) {
    // The largest value puts the message and byte thresholds out of reach, leaving the tail as the
    // one that counts.
    Out().wakeAtMessages = ~std::uint64_t{0};
    Out().wakeAtBytes = ~std::uint64_t{0};
    Out().wakeAtTail = tail;
    for (;;) {
        // The flag goes up before the tail is read. The other way round, the tail could move
        // between the check and the wait, and no wake-up would come.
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

bool ForgedPeer::Take(std::string& body) {
    std::uint32_t length = 0;
    if (!AwaitBytes(sizeof length)) {
        return false;
    }
    m_reader->Take(reinterpret_cast<unsigned char*>(&length), sizeof length);
    // The length is the server's word, so it is bounded before it sizes the string. A body larger
    // than the ring could never be there whole.
    if (length > SharedState::kRingSize || !AwaitBytes(length)) {
        return false;
    }
    body.assign(length, '\0');
    m_reader->Take(reinterpret_cast<unsigned char*>(&body[0]), length);
    return true;
}

void ForgedPeer::Acknowledge(const std::string& body) {
    // Counts the body without its 4-byte length. Both counters move before the flag is looked at,
    // so a woken writer finds them up to date.
    In().consumedBytes += body.size();
    In().consumedMessages += 1;
    if (In().writerWaiting.exchange(0) != 0) {
        RingDoorbell(m_control);
    }
}

bool ForgedPeer::Echo() {
    std::string body;
    if (!Take(body)) {
        return false;
    }
    Acknowledge(body);
    return true;
}

bool ForgedPeer::AwaitBytes(std::size_t count) {
    for (;;) {
        // Raised before looking, as in AwaitTail, but left up on success. A wake-up for bytes
        // already seen may therefore come later, and costs one more turn of the loop.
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
} // namespace qrattack
