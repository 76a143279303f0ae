// The platform's cost: the framed, flushed exchange the library makes, made
// with the platform calls alone (WriteFile 4 bytes, WriteFile body,
// FlushFileBuffers; the peer ReadFile 4 bytes, ReadFile body, in message read
// mode), as round trips between two processes, against a raw baseline in the
// same run: AF_UNIX stream sockets with the same framing and no flush on
// Linux, the same pipe exchange without FlushFileBuffers on Windows.
#include "support/BenchHarness.h"
#include "support/PipeExchange.h"
#include "support/SocketBaseline.h"

#include <cstdio>
#include <exception>

namespace {

using qrbench::Comparison;
using qrbench::Method;

// What our Linux layer aims for against raw framed sockets; reported only.
double SocketGoal(std::uint32_t size) {
    return size <= 4096 ? 1.3 : (size >= 65536 ? 1.1 : 0.0);
}

int Run(const qrbench::Options& options) {
    std::string absent;
    const std::unique_ptr<Method> socket = qrbench::StartSocketMethod("unix_stream", absent);
    const std::unique_ptr<Method> flushed = qrbench::StartPipeMethod("pipe_flush", true);
    const std::unique_ptr<Method> unflushed = qrbench::StartPipeMethod("pipe_noflush", false);
    std::vector<Method*> methods{flushed.get(), unflushed.get()};
    std::vector<Comparison> comparisons;
    if (socket) {
        methods.push_back(socket.get());
        comparisons.push_back({0, 2,
                               "pipe_flush / unix_stream: the framed, flushed pipe exchange "
                               "over raw framed AF_UNIX ping-pong",
                               SocketGoal});
        comparisons.push_back({1, 2, "pipe_noflush / unix_stream: the same without the flush", {}});
        comparisons.push_back({0, 1, "pipe_flush / pipe_noflush: what the flush costs", {}});
        std::printf("At 0 B the pipe frame still writes and reads its empty body message; the "
                    "socket baseline sends the length alone.\n");
    } else {
        std::printf("Baseline: %s.\n", absent.c_str());
        comparisons.push_back({0,
                               1,
                               "pipe_flush / pipe_noflush: the framed, flushed pipe "
                               "exchange over the same exchange unflushed",
                               {}});
    }
    std::printf("Every reader allocates each received body with array new, as the library "
                "does.\n");
    return qrbench::RunInterleaved(methods, comparisons, options);
}

} // namespace

int main(int argc, char** argv) {
    return qrbench::BenchMain(
        argc, argv,
        {{"pipe-echo", qrbench::PipeEchoPeer}, {"socket-echo", qrbench::SocketEchoPeer}}, Run);
}
