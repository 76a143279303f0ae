// Root's side of the attack tests: the victim, a server that root runs in
// a helper of its own, root's client, and what the victim holds.
//
// Victim <pipe path> <first|any>: one instance anyone may open (with
// FILE_FLAG_FIRST_PIPE_INSTANCE for "first"), serving one client
// after another, echoing every message. Says "listening" once it does,
// "served <message>" for each message, "<call> <code>" for the call that
// ended a connection, and "connect <code>" when it could not listen and
// stopped.
#ifndef QUILLRUN_PLATFORM_LINUX_TESTS_VICTIMSIDE_H
#define QUILLRUN_PLATFORM_LINUX_TESTS_VICTIMSIDE_H

#include <cstddef>
#include <string>

namespace qrattack {

// Root's client: one message and its echo, waiting as the library does.
bool Exchange(const std::string& path, const std::string& text);

// How many descriptors the process holds, give or take a constant: a figure
// to compare.
std::size_t OpenDescriptors(unsigned long pid);

// Waits until the process holds at most `most` descriptors: a server that
// is taking or letting go of a client holds a few more for a moment, one
// that keeps them holds them for good.
bool DescriptorsComeDownTo(unsigned long pid, std::size_t most);

} // namespace qrattack

#endif
