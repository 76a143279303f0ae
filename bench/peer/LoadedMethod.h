// Several pairs of one method at once, as a loaded machine runs them: one
// pair is timed by the harness, the others exchange the same messages
// beside it for the whole batch. A batch is as slow as its slowest pair, and
// its CPU time is that of every process per call of every pair.
#ifndef QUILLRUN_BENCH_PEER_LOADEDMETHOD_H
#define QUILLRUN_BENCH_PEER_LOADEDMETHOD_H

#include "peer/PeerMethods.h"
#include "peer/Placement.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qrbench {

class LoadedMethod : public Method {
public:
    LoadedMethod(const std::string& name, std::vector<std::unique_ptr<PeerMethod>> pairs);
    ~LoadedMethod() override;

    bool RoundTrip(const unsigned char* message, std::uint32_t size) override;
    std::uint32_t MessagesPerCall(std::uint32_t size) const override;
    double CpuSeconds() const override;
    void BatchStarts(std::uint32_t size) override;
    void BatchEnds(double& seconds, double& cpuSeconds) override;

private:
    struct Beside {
        long long calls = 0;
        double seconds = 0; // from its first call to the end of its last
        std::string failure;
    };

    void StopBeside();

    std::vector<std::unique_ptr<PeerMethod>> m_pairs; // the first one is timed
    std::vector<Beside> m_beside;                     // the others, this batch
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    long long m_timedCalls = 0;
    double m_cpuAtStart = 0;
};

// A single pair, or placement.Pairs() of them under one LoadedMethod.
std::unique_ptr<Method> StartPairs(const std::string& name, const Placement& placement,
                                   const std::function<std::unique_ptr<PeerMethod>()>& startPair);

} // namespace qrbench

#endif
