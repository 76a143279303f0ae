/*
 * Sets up AF_UNIX stream connections and moves length-prefixed frames over them. A
 * ScratchSocketListener makes a private folder with a listening socket, a peer reaches it through
 * ConnectUnixSocket, and Accept returns the connected descriptor, which the caller then owns. A
 * stream keeps no message boundaries, so the frame functions rely on TransferAll to move exact
 * byte counts. Setup failures throw with errno's text, while frame functions return false and
 * leave errno for the caller to judge.
 */
#include "support/linux/UnixSocket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qrbench {

namespace {

sockaddr_un Address(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating null as well: with Linux's 108-byte field the
    // longest that passes has 107 characters.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Moves all `size` bytes, carrying on after a partial transfer; false on an
// error or when the peer has closed (errno stays 0 then). No SIGPIPE: a
// closed peer is an error like any other.
bool TransferAll(int fd, char* at, std::size_t size, bool sending) {
    while (size > 0) {
        // One call may move less than asked: of 100 bytes, 60 may come first, and the loop then
        // asks for the other 40.
        const ssize_t done = sending ? ::send(fd, at, size, MSG_NOSIGNAL) : ::recv(fd, at, size, 0);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        at += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    // The cast lets both directions share one loop; when sending, the bytes are only read.
    return TransferAll(fd, static_cast<char*>(const_cast<void*>(data)), size, true);
}

bool ReadAll(int fd, void* data, std::size_t size) {
    return TransferAll(fd, static_cast<char*>(data), size, false);
}

} // namespace

void FailWithErrno(const char* what) {
    throw std::runtime_error(std::string(what) + " failed: " + std::strerror(errno));
}

ScratchSocketListener::ScratchSocketListener() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/quillrun-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        FailWithErrno("mkdtemp");
    }
    m_folder = folder;
    m_path = m_folder + "/socket";
    const sockaddr_un address = Address(m_path);
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Once listen has succeeded, a peer can connect even before Accept is called; the system
    // queues it.
    if (m_listener < 0 ||
        ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 1) != 0) {
        // The destructor does not run when a constructor throws, so the clean-up happens here. Its
        // calls may change errno, which is put back for the message.
        const int error = errno;
        Remove();
        errno = error;
        FailWithErrno("listening on an AF_UNIX socket");
    }
}

ScratchSocketListener::~ScratchSocketListener() {
    Remove();
}

int ScratchSocketListener::Accept() {
    // SOCK_CLOEXEC keeps the descriptor out of programs started later. A copy held there would
    // keep the connection open after our close, and the peer would not see its end.
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    // An accepted connection no longer needs the path, so it goes at once, also when accept
    // failed.
    Remove();
    if (fd < 0) {
        errno = error;
        FailWithErrno("accept");
    }
    return fd;
}

// May run twice, from Accept and again from the destructor: -1 and the empty folder name mark what
// is already done. The socket file goes first, since rmdir removes only an empty folder.
void ScratchSocketListener::Remove() {
    if (m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
    }
    if (!m_folder.empty()) {
        ::unlink(m_path.c_str());
        ::rmdir(m_folder.c_str());
        m_folder.clear();
    }
}

int ConnectUnixSocket(const std::string& path) {
    const sockaddr_un address = Address(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved because close may change errno before the message is built.
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        errno = error;
        FailWithErrno("connecting to the AF_UNIX socket");
    }
    return fd;
}

bool SendSocketFrame(int fd, const unsigned char* data, std::uint32_t size) {
    // The length goes out in the machine's own byte order, which both ends share. An empty message
    // is just these 4 bytes.
    return WriteAll(fd, &size, 4) && (size == 0 || WriteAll(fd, data, size));
}

bool ReceiveSocketFrame(int fd, std::unique_ptr<unsigned char[]>& body, std::uint32_t& size) {
    std::uint32_t length = 0;
    if (!ReadAll(fd, &length, 4)) {
        return false;
    }
    // An empty frame still gives a non-null buffer. `size` is set only after the whole body has
    // arrived, so a failed call leaves it as it was.
    body.reset(new unsigned char[length]);
    if (length > 0 && !ReadAll(fd, body.get(), length)) {
        return false;
    }
    size = length;
    return true;
}

} // namespace qrbench
