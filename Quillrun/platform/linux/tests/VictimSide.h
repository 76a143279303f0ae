// Root's side of the attack tests: the victim, a server that root runs in
// a helper of its own, root's client, and what the victim holds.
//
// Victim <pipe path> <first|any> [<policy>]: one instance (with
// FILE_FLAG_FIRST_PIPE_INSTANCE for "first"), serving one client after
// another, echoing every message. Its policy: "everyone" (the default) lets
// anyone open it, "owner" only root (the default descriptor), "root-list"
// is a list that names root alone, "others-read" and "others-write" give
// root every right and every other account only GENERIC_READ or
// GENERIC_WRITE, "authenticated" lets every account but nobody read and
// write. Says "listening" once it does, "took <message>" for each
// message it reads, "served <message>" once it has echoed it, "<call>
// <code>" for the call that ended a connection, and "connect <code>" when
// it could not listen and stopped.
#ifndef QUILLRUN_PLATFORM_LINUX_TESTS_VICTIMSIDE_H
#define QUILLRUN_PLATFORM_LINUX_TESTS_VICTIMSIDE_H

#include <win32_api.h>

#include <cstddef>
#include <string>

namespace qrattack {

// Root's client: one message and its echo, waiting as the library does
// (open; when busy, wait for up to 5 s and open again). `persist` opens
// again after that, until the test's bound.
bool Exchange(const std::string& path, const std::string& text, bool persist = true);

// A descriptor for one of the victim's policies, as the victim makes it.
class VictimPolicy {
public:
    explicit VictimPolicy(const std::string& policy);
    // Null for the default descriptor.
    SECURITY_ATTRIBUTES* Attributes() { return m_default ? nullptr : &m_attributes; }

private:
    bool m_default = false;
    SECURITY_DESCRIPTOR m_descriptor{};
    alignas(DWORD) unsigned char m_acl[256] = {};
    SECURITY_ATTRIBUTES m_attributes{sizeof m_attributes, &m_descriptor, FALSE};
};

// How many descriptors the process holds, give or take a constant: a figure
// to compare.
std::size_t OpenDescriptors(unsigned long pid);

// Waits until the process holds at most `most` descriptors: a server that
// is taking or letting go of a client holds a few more for a moment, one
// that keeps them holds them for good.
bool DescriptorsComeDownTo(unsigned long pid, std::size_t most);

} // namespace qrattack

#endif
