// The latencies of ping's round trips, and the summary it prints of them,
// kept in the same memory whatever the number of round trips.
#ifndef QUILLRUN_TOOL_LATENCY_H
#define QUILLRUN_TOOL_LATENCY_H

#include <chrono>
#include <cstdint>
#include <vector>

namespace quillrun {

struct LatencySummary { // seconds
    double minimum = 0;
    double median = 0; // the mean of the two middle values for an even count
    double p99 = 0;    // nearest rank: the smallest value at or above 99% of them
    double maximum = 0;
};

// A histogram of durations in nanoseconds with log-linear buckets: each
// power of two is split into kSteps buckets of equal width, so that a
// bucket's middle is within 1/(2 kSteps) of any duration in it; durations
// under kSteps nanoseconds have a bucket each. Its size is fixed (about
// 60 KB), whatever the count.
class LatencyHistogram {
public:
    static constexpr std::uint64_t kSteps = 128;
    // The most a median or p99 read from the histogram differs from the
    // exact one, relative to it; the minimum and maximum are exact.
    static constexpr double kRelativeError = 1.0 / (2 * kSteps);

    LatencyHistogram();

    void Add(std::chrono::nanoseconds duration);
    std::uint64_t Count() const { return m_count; }
    // All zero for no durations.
    LatencySummary Summarize() const;

private:
    // The duration at `rank`, counted from 1 in ascending order, within
    // kRelativeError.
    std::uint64_t AtRank(std::uint64_t rank) const;

    std::vector<std::uint64_t> m_buckets; // allocated once, in full
    std::uint64_t m_count = 0;
    std::uint64_t m_minimum = 0;
    std::uint64_t m_maximum = 0;
};

} // namespace quillrun

#endif
