// The round-trip benchmark shared by the programs: methods that carry one
// message to a peer and back, run size by size and round by round with the
// methods interleaved, timed by Google Benchmark, and summed up as medians of
// paired per-round ratios against a baseline measured in the same run.
#ifndef QUILLRUN_BENCH_BENCHHARNESS_H
#define QUILLRUN_BENCH_BENCHHARNESS_H

#include "process/AsciiText.h"
#include "process/HelperMode.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qrbench {

struct Options {
    bool shortMode = false;
    // Many short rounds pair the methods more closely than a few long ones:
    // the host's speed drifts within seconds.
    int rounds = 30;
    double batchSeconds = 0.125; // one batch of one method at one size
    long long minIterations = 3;
    long long fixedIterations = 0; // when set, every batch has this many, uncalibrated
    std::vector<std::uint32_t> sizes;
    std::vector<std::string> methods; // when set, only these methods run
};

// Takes our own flags out of argv, then hands the rest to Google Benchmark:
//   --short          (or QUILLRUN_BENCH_SHORT=1) a few rounds of short batches
//   --rounds=N       rounds of every method at every size
//   --batch-ms=N     the time one batch is calibrated to
//   --sizes=A,B,...  message sizes in bytes
//   --methods=a,b    only these methods (for profiling one of them)
//   --iterations=N   every batch N round trips, no calibration (for counting
//                    system calls per round trip: compare two values of N)
// False, with the reason on standard error, for an argument nobody knows.
bool Initialize(int& argc, char** argv, Options& options);
// Whether `arg` is `flag=value`, and then its value.
bool TakeFlagValue(const char* arg, const char* flag, std::string& value);

// Sizes of the round-trip table: 0 B, 64 B, 4 KiB, 64 KiB, 1 MiB, 16 MiB.
std::vector<std::uint32_t> DefaultSizes();
std::string SizeText(std::uint32_t size);

// One way of carrying a message to the peer, which echoes it, and back.
class Method {
public:
    explicit Method(std::string name) : m_name(std::move(name)) {}
    virtual ~Method() = default;
    const std::string& Name() const { return m_name; }
    // Sends the first `size` bytes of `message` and takes the reply; false when
    // the reply differs in size, in its first byte or in its last byte.
    // Throws when a call fails.
    virtual bool RoundTrip(const unsigned char* message, std::uint32_t size) = 0;
    // How many messages one RoundTrip carries each way; the tables show the
    // time per message.
    virtual std::uint32_t MessagesPerCall(std::uint32_t /*size*/) const { return 1; }
    // The CPU time both processes of this exchange have used so far, in
    // seconds; NaN where it is not measured. Read before and after each batch.
    virtual double CpuSeconds() const;
    // Around each batch, its warm-up and its timed loop. A method that runs
    // other exchanges beside the timed one starts them in BatchStarts and
    // stops them in BatchEnds, which follows every batch that started, also
    // one that failed. BatchEnds may replace the batch's figures, both per
    // call: the timed loop's mean wall time and the CPU time of both
    // processes.
    virtual void BatchStarts(std::uint32_t /*size*/) {}
    virtual void BatchEnds(double& /*seconds*/, double& /*cpuSeconds*/) {}

private:
    std::string m_name;
};

// Marks the message of one iteration in its first and last byte, so that a
// stale or misframed reply is caught.
void Stamp(unsigned char* message, std::uint32_t size, std::uint64_t iteration);
bool SameMessage(const unsigned char* reply, std::uint32_t replySize, const unsigned char* message,
                 std::uint32_t size);

// A ratio to report: numerator's round trip over denominator's, paired by
// round. The goal, if any, is reported beside the median, never enforced.
struct Comparison {
    std::size_t numerator;
    std::size_t denominator;
    std::string title;
    std::function<double(std::uint32_t size)> goal; // 0: no goal at this size
};

// Calibrates, registers and runs every (round, size, method) batch under
// Google Benchmark, then prints one table per comparison. Returns the exit
// code: 0 when every batch completed with intact replies.
int RunInterleaved(const std::vector<Method*>& methods, const std::vector<Comparison>& comparisons,
                   const Options& options);

// The main of a benchmark program: a peer mode when argv asks for one (this
// program again, started by PeerProcess), otherwise `run` with the options;
// an exception from either is reported and ends the program with a failure.
int BenchMain(int argc, char** argv, const qrprocess::Helpers& peers,
              const std::function<int(const Options&)>& run);

// Pipe names and peer arguments are ASCII.
using qrprocess::Narrow;
using qrprocess::Widen;

// Median and quartiles of a sample (linear interpolation); NaN when empty.
double Quantile(std::vector<double> values, double q);

} // namespace qrbench

#endif
