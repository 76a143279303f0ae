// Linux only: the AF_UNIX stream baseline, on a named socket in a scratch
// folder, framed like the pipes but with no flush.
#include "support/SocketBaseline.h"

#include "support/BenchProcess.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qrbench {

namespace {

[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed: " + std::strerror(errno));
}

sockaddr_un Address(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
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
    return TransferAll(fd, static_cast<char*>(const_cast<void*>(data)), size, true);
}

bool ReadAll(int fd, void* data, std::size_t size) {
    return TransferAll(fd, static_cast<char*>(data), size, false);
}

bool SendFrame(int fd, const unsigned char* data, std::uint32_t size) {
    return WriteAll(fd, &size, 4) && (size == 0 || WriteAll(fd, data, size));
}

bool ReceiveFrame(int fd, std::unique_ptr<unsigned char[]>& body, std::uint32_t& size) {
    std::uint32_t length = 0;
    if (!ReadAll(fd, &length, 4)) {
        return false;
    }
    body.reset(new unsigned char[length]);
    if (length > 0 && !ReadAll(fd, body.get(), length)) {
        return false;
    }
    size = length;
    return true;
}

class SocketMethod : public Method {
public:
    explicit SocketMethod(const std::string& name) : Method(name) {
        char folder[] = "/tmp/quillrun-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            Fail("mkdtemp");
        }
        const std::string path = std::string(folder) + "/socket";
        const sockaddr_un address = Address(path);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0) {
            Fail("listening on an AF_UNIX socket");
        }
        m_peer = PeerProcess::Start("socket-echo", {path});
        m_socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int acceptError = errno;
        ::close(listener);
        ::unlink(path.c_str());
        ::rmdir(folder);
        if (m_socket < 0) {
            errno = acceptError;
            Fail("accept");
        }
    }

    ~SocketMethod() override {
        m_peer->ExpectExit();
        ::close(m_socket);
        m_peer->Finish(30);
    }

    bool RoundTrip(const unsigned char* message, std::uint32_t size) override {
        std::unique_ptr<unsigned char[]> reply;
        std::uint32_t replySize = 0;
        if (!SendFrame(m_socket, message, size) || !ReceiveFrame(m_socket, reply, replySize)) {
            Fail("a socket round trip");
        }
        return SameMessage(reply.get(), replySize, message, size);
    }

private:
    int m_socket = -1;
    std::unique_ptr<PeerProcess> m_peer;
};

} // namespace

std::unique_ptr<Method> StartSocketMethod(const std::string& name, std::string&) {
    return std::make_unique<SocketMethod>(name);
}

int SocketEchoPeer(const std::vector<std::string>& args) {
    const sockaddr_un address = Address(args.at(0));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Fail("connecting to the AF_UNIX socket");
    }
    std::unique_ptr<unsigned char[]> body;
    std::uint32_t size = 0;
    for (;;) {
        errno = 0;
        if (!ReceiveFrame(fd, body, size) || !SendFrame(fd, body.get(), size)) {
            break;
        }
        body.reset();
    }
    const int error = errno;
    ::close(fd);
    // A read of 0 bytes (the benchmark has closed its end) is the normal end.
    if (error != 0 && error != ECONNRESET && error != EPIPE) {
        std::fprintf(stderr, "bench: peer socket-echo: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}

} // namespace qrbench
