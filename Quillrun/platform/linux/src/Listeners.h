// The listening sockets of Linux's abstract socket namespace, as the kernel
// reports them: name, owning account and queue. The pipe namespace is built
// on this one listing (Namespace.cpp).
#ifndef QUILLRUN_LINUX_LISTENERS_H
#define QUILLRUN_LINUX_LISTENERS_H

#include <win32_api.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qrlinux {

struct AbstractListener {
    std::string name;          // the abstract name, without its leading NUL
    uid_t owner = 0;           // the account that created the socket: the kernel's word
    std::uint32_t queued = 0;  // connections waiting to be accepted
    bool takesConnects = true; // not shut down for reading: a connect may still queue
};

// Every listening socket of this network namespace whose abstract name starts
// with `prefix`. Asks sock_diag (NETLINK_SOCK_DIAG), which every account may
// ask and nobody else can answer for the kernel. ERROR_SUCCESS, or
// ERROR_NOT_SUPPORTED when the kernel will not tell.
DWORD ListAbstractListeners(const std::string& prefix, std::vector<AbstractListener>& found);

} // namespace qrlinux

#endif
