#include "Latency.h"

#include <algorithm>

namespace quillrun {

namespace {

constexpr std::uint64_t kSteps = LatencyHistogram::kSteps;
constexpr int kStepBits = 7; // kSteps == 1 << kStepBits
static_assert(kSteps == std::uint64_t{1} << kStepBits);
// Durations under kSteps, then kSteps buckets for each power of two from
// kSteps up to 2^63.
constexpr std::size_t kBuckets = kSteps + (64 - kStepBits) * kSteps;

int HighestBit(std::uint64_t value) {
    int bit = 0;
    while (value >>= 1) {
        ++bit;
    }
    return bit;
}

std::size_t BucketOf(std::uint64_t nanoseconds) {
    if (nanoseconds < kSteps) {
        return static_cast<std::size_t>(nanoseconds);
    }
    const int shift = HighestBit(nanoseconds) - kStepBits;
    // (nanoseconds >> shift) is in [kSteps, 2 kSteps): the step within the
    // power of two, kSteps above it.
    return static_cast<std::size_t>(static_cast<std::uint64_t>(shift) * kSteps +
                                    (nanoseconds >> shift));
}

// The middle of the durations that fall into `bucket`.
std::uint64_t MiddleOf(std::size_t bucket) {
    if (bucket < kSteps) {
        return bucket;
    }
    const std::uint64_t shift = bucket / kSteps - 1;
    const std::uint64_t lowest = (kSteps + bucket % kSteps) << shift;
    const std::uint64_t width = std::uint64_t{1} << shift;
    return lowest + (width - 1) / 2;
}

double Seconds(std::uint64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e9;
}

} // namespace

LatencyHistogram::LatencyHistogram() : m_buckets(kBuckets, 0) {}

void LatencyHistogram::Add(std::chrono::nanoseconds duration) {
    const std::uint64_t nanoseconds =
        duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
    ++m_buckets[BucketOf(nanoseconds)];
    m_minimum = m_count == 0 ? nanoseconds : std::min(m_minimum, nanoseconds);
    m_maximum = std::max(m_maximum, nanoseconds);
    ++m_count;
}

std::uint64_t LatencyHistogram::AtRank(std::uint64_t rank) const {
    std::uint64_t below = 0;
    for (std::size_t bucket = 0; bucket < m_buckets.size(); ++bucket) {
        below += m_buckets[bucket];
        if (below >= rank) {
            // The exact extremes are closer than any bucket's middle.
            return std::clamp(MiddleOf(bucket), m_minimum, m_maximum);
        }
    }
    return m_maximum;
}

LatencySummary LatencyHistogram::Summarize() const {
    LatencySummary summary;
    if (m_count == 0) {
        return summary;
    }
    summary.minimum = Seconds(m_minimum);
    summary.maximum = Seconds(m_maximum);
    const std::uint64_t middle = m_count / 2 + 1; // the upper middle, counted from 1
    summary.median = m_count % 2 == 1 ? Seconds(AtRank(middle))
                                      : (Seconds(AtRank(middle - 1)) + Seconds(AtRank(middle))) / 2;
    // Rank ceil(0.99 n), in integers so that 100 durations give rank 99
    // exactly rather than whatever 0.99 * 100 rounds to.
    summary.p99 = Seconds(AtRank((m_count * 99 + 99) / 100));
    return summary;
}

} // namespace quillrun
