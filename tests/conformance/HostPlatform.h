// What the namespace tests need of the host beyond the pipe calls: its name,
// the environment, the descriptors this process holds and may hold, and the SID our Linux
// layer gives this process's account.
#ifndef QUILLRUN_TESTS_CONFORMANCE_HOSTPLATFORM_H
#define QUILLRUN_TESTS_CONFORMANCE_HOSTPLATFORM_H

#include <string>
#include <vector>

namespace qrconf {

std::string HostName();

// Sets a variable ("" unsets it) and returns what it was ("" for unset).
// Windows: does nothing, and returns "".
std::string SetEnvironment(const char* variable, const std::string& value);

struct Descriptor {
    int fd;
    std::string target; // what /proc/self/fd/<fd> links to
};
// This process's descriptors (Linux); none on Windows.
std::vector<Descriptor> OpenDescriptors();
bool ClosesOnExec(int fd);

// Lets this process hold at least `count` descriptors, as far as its hard
// limit allows (Linux: each pipe end holds a few); nothing on Windows.
void AllowDescriptors(unsigned long count);

// S-1-22-1-<effective uid> as our Linux layer lays it out; empty on Windows,
// where the token's SID is the system's.
std::vector<unsigned char> OwnAccountSid();

} // namespace qrconf

#endif
