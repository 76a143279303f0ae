#include "Latency.h"

#include <algorithm>

namespace quillrun {

LatencySummary Summarize(std::vector<double> samples) {
    LatencySummary summary;
    if (samples.empty()) {
        return summary;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t count = samples.size();
    summary.minimum = samples.front();
    summary.maximum = samples.back();
    summary.median =
        count % 2 == 1 ? samples[count / 2] : (samples[count / 2 - 1] + samples[count / 2]) / 2;
    // Rank ceil(0.99 n) counted from 1, in integers so that 100 samples give
    // rank 99 exactly rather than whatever 0.99 * 100 rounds to.
    const std::size_t rank = (count * 99 + 99) / 100;
    summary.p99 = samples[rank - 1];
    return summary;
}

} // namespace quillrun
