// Windows only: no baseline socket. AF_UNIX sockets exist only on recent
// Windows 10 and are not available under Wine, so the platform benchmark
// compares the flushed pipe exchange with the same exchange unflushed.
#include "support/SocketBaseline.h"

#include <cstdio>

namespace qrbench {

std::unique_ptr<Method> StartSocketMethod(const std::string&, std::string& absent) {
    absent = "no AF_UNIX stream socket to compare with on Windows (and none under Wine); "
             "the baseline is the same pipe exchange without FlushFileBuffers";
    return nullptr;
}

int SocketEchoPeer(const std::vector<std::string>&) {
    std::fprintf(stderr, "bench: no socket peer on Windows\n");
    return 1;
}

} // namespace qrbench
