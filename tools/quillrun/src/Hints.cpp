// What a user can do about the system error codes they meet: a line each,
// in the words of this build's platform.
#include "Hints.h"

#include "Output.h"

namespace quillrun {

namespace {

constexpr unsigned long kFileNotFound = 2;
constexpr unsigned long kAccessDenied = 5;
constexpr unsigned long kBadNetworkPath = 53;
constexpr unsigned long kBrokenPipe = 109;
constexpr unsigned long kNameTooLong = 206;
constexpr unsigned long kPipeBusy = 231;
constexpr unsigned long kNoData = 232;
constexpr unsigned long kPipeNotConnected = 233;

#ifdef _WIN32
constexpr const char* kAccessHint =
    "access denied: a server started with --access default lets in its own account, "
    "administrators and LocalSystem; one with --access library every authenticated account "
    "(see 'quillrun serve --help')";
constexpr const char* kUnreachableHint =
    "that server cannot be reached: is its name right, and is it on the network?";
#else
constexpr const char* kAccessHint =
    "access denied: a server started with --access default lets in its own account and root; "
    "one with --access library every local account but nobody (see 'quillrun serve --help')";
// The Linux layer has no network transport: a pipe on another machine is
// never reachable from here, whatever the name.
constexpr const char* kUnreachableHint =
    "no pipe on another machine can be reached from Linux: leave out --server, and run the "
    "client on the server's machine";
#endif

} // namespace

std::string HintFor(unsigned long code) {
    switch (code) {
    case kFileNotFound:
        return "no pipe of that name: is a server running under that name (quillrun serve NAME)?";
    case kAccessDenied:
        return kAccessHint;
    case kNameTooLong:
        return "the name is too long: a pipe's path, \\\\.\\pipe\\ included, holds at "
               "most " +
               std::to_string(kMaxPipePath) + " characters";
    case kBrokenPipe:
    case kPipeNotConnected:
        return "the other end closed the connection: the server ended, or dropped this client";
    case kNoData:
        return "the other end is closing the connection: the server ended, or dropped this "
               "client, since the last message";
    case kBadNetworkPath:
        return kUnreachableHint;
    case kPipeBusy:
        return "the pipe is busy: its server is talking to another client; try again later, or "
               "give --wait DURATION to keep trying for that long";
    default:
        return std::string();
    }
}

} // namespace quillrun
