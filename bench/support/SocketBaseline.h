// The raw baseline for the platform benchmark: the same framing over an
// AF_UNIX stream socket, with no flush, where the system has one to compare
// with (Linux). Elsewhere StartSocketMethod gives null and the reason.
#ifndef QUILLRUN_BENCH_SOCKETBASELINE_H
#define QUILLRUN_BENCH_SOCKETBASELINE_H

#include "BenchHarness.h"

#include <memory>
#include <string>
#include <vector>

namespace qrbench {

// A write of the 4-byte length, a write of the body (none for an empty one);
// the reader reads the length, allocates the body with array new and reads
// it. Null, with `absent` saying why, where there is no such socket.
std::unique_ptr<Method> StartSocketMethod(const std::string& name, std::string& absent);
int SocketEchoPeer(const std::vector<std::string>& args);

} // namespace qrbench

#endif
