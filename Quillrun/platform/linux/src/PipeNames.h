// The abstract socket names of a pipe (Namespace.h tells what each is for):
// how they are spelled, and nothing else, so that tools and tests can spell
// them too.
#ifndef QUILLRUN_LINUX_PIPENAMES_H
#define QUILLRUN_LINUX_PIPENAMES_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qrlinux {
namespace pipenames {

constexpr char kTag[] = {'Q', 'R', 'P', '1'};
constexpr std::size_t kDigestSize = 16;                            // of a pipe's key (PipePath.cpp)
constexpr std::size_t kPrefixSize = sizeof kTag + 4 + kDigestSize; // tag, namespace, digest
constexpr std::size_t kStampSize = 8;
constexpr std::size_t kNonceSize = 16; // of a listener's name, from getrandom
constexpr std::size_t kParametersSize = 3 + 3 * 4;
constexpr std::size_t kMaxName = sizeof(sockaddr_un{}.sun_path) - 1; // after the leading NUL
constexpr char kNameRole = 'N';
constexpr char kInstanceRole = 'P';
constexpr char kListenerRole = 'L';

inline void PutWord(std::string& out, std::uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

inline std::uint32_t GetWord(const std::string& in, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, in.data() + at, sizeof value);
    return value;
}

// The namespace of this process's pipes: QUILLRUN_PIPE_NAMESPACE, hashed.
// A setuid or otherwise privileged process ignores it: the account that
// started it must not choose whose pipes it creates and opens.
inline std::uint32_t NamespaceId() {
    const char* configured = secure_getenv("QUILLRUN_PIPE_NAMESPACE");
    if (configured == nullptr || configured[0] == '\0') {
        return 0;
    }
    std::uint32_t hash = 0x811c9dc5u;
    for (const char* c = configured; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 0x01000193u;
    }
    return hash == 0 ? 1 : hash;
}

// What every name of the pipe whose key has this digest starts with.
inline std::string PipePrefix(const std::string& digest) {
    std::string prefix(kTag, sizeof kTag);
    PutWord(prefix, NamespaceId());
    prefix += digest;
    prefix.resize(kPrefixSize, '\0');
    return prefix;
}

} // namespace pipenames

// The socket address of an abstract name.
inline void AbstractAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const std::size_t size = name.size() < pipenames::kMaxName ? name.size() : pipenames::kMaxName;
    std::memcpy(address.sun_path + 1, name.data(), size);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
}

} // namespace qrlinux

#endif
