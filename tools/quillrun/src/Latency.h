// The summary that ping prints over its round trips.
#ifndef QUILLRUN_TOOL_LATENCY_H
#define QUILLRUN_TOOL_LATENCY_H

#include <vector>

namespace quillrun {

struct LatencySummary {
    double minimum = 0;
    double median = 0; // the mean of the two middle values for an even count
    double p99 = 0;    // nearest rank: the smallest value at or above 99% of them
    double maximum = 0;
};

// All zero for no samples.
LatencySummary Summarize(std::vector<double> samples);

} // namespace quillrun

#endif
