/*
 * Keeps several pairs of one method busy during a batch. BatchStarts gives every pair but the
 * first a thread that repeats round trips until m_stop is set, while calls to RoundTrip drive the
 * first pair from outside. BatchEnds stops and joins the threads, then folds their results into
 * the batch's time and CPU figures. Each thread writes to its own Beside entry, which is read only
 * after the join.
 */
#include "peer/LoadedMethod.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qrbench {

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One pair beside the timed one: the same size of message, its own buffer
// and tags, round trips until told to stop.
void ExchangeUntilStopped(PeerMethod& pair, std::uint32_t size, const std::atomic<bool>& stop,
                          long long& calls, double& seconds, std::string& failure) {
    // A size of 0 still gets one byte of storage, though the size passed to the pair stays 0.
    std::vector<unsigned char> message(std::max<std::uint32_t>(size, 1));
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<unsigned char>(i * 131u);
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        for (std::uint64_t tag = 0; !stop.load(); ++tag) {
            Stamp(message.data(), size, tag);
            if (!pair.RoundTrip(message.data(), size)) {
                failure = "the reply differs from the message";
                break;
            }
            ++calls;
        }
    } catch (const std::exception& error) {
        // An exception that left the thread would end the program, so its text is kept for
        // BatchEnds to throw again on the harness's thread.
        failure = error.what();
    }
    seconds = SecondsSince(start);
}

} // namespace

LoadedMethod::LoadedMethod(const std::string& name, std::vector<std::unique_ptr<PeerMethod>> pairs)
    : Method(name), m_pairs(std::move(pairs)) {}

LoadedMethod::~LoadedMethod() {
    // The threads use m_pairs, m_beside and m_stop, so they must be joined before the members go.
    StopBeside();
}

bool LoadedMethod::RoundTrip(const unsigned char* message, std::uint32_t size) {
    ++m_timedCalls;
    return m_pairs.front()->RoundTrip(message, size);
}

std::uint32_t LoadedMethod::MessagesPerCall(std::uint32_t size) const {
    return m_pairs.front()->MessagesPerCall(size);
}

double LoadedMethod::CpuSeconds() const {
    double seconds = OwnCpuSeconds();
    for (const auto& pair : m_pairs) {
        seconds += pair->PeerCpuSeconds();
    }
    return seconds;
}

void LoadedMethod::BatchStarts(std::uint32_t size) {
    // Joins threads left from a batch that never reached BatchEnds, before the entries they write
    // to are replaced.
    StopBeside();
    m_stop = false;
    m_timedCalls = 0;
    // Sized in full before a thread starts, because each one holds a reference to its entry and a
    // growing vector would move them.
    m_beside.assign(m_pairs.size() - 1, Beside{});
    m_cpuAtStart = CpuSeconds();
    for (std::size_t i = 1; i < m_pairs.size(); ++i) {
        Beside& beside = m_beside[i - 1];
        PeerMethod& pair = *m_pairs[i];
        m_threads.emplace_back([this, &pair, &beside, size] {
            ExchangeUntilStopped(pair, size, m_stop, beside.calls, beside.seconds, beside.failure);
        });
    }
}

void LoadedMethod::BatchEnds(double& seconds, double& cpuSeconds) {
    const double cpu = CpuSeconds() - m_cpuAtStart;
    StopBeside();
    long long calls = m_timedCalls;
    // The slowest average wins: with 10 µs for the timed pair and 2 s over 100000 calls beside it,
    // seconds becomes 20 µs.
    for (const Beside& beside : m_beside) {
        if (!beside.failure.empty()) {
            throw std::runtime_error("a pair beside the timed one: " + beside.failure);
        }
        // A pair that completed no call in the batch took longer than all of it.
        seconds =
            std::max(seconds, beside.seconds / static_cast<double>(std::max(1LL, beside.calls)));
        calls += beside.calls;
    }
    // Shared among the calls of all pairs: 2 s of CPU over 400 calls gives 5 ms each.
    cpuSeconds = cpu / static_cast<double>(std::max(1LL, calls));
}

void LoadedMethod::StopBeside() {
    m_stop = true;
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    // Leaves nothing to join, so a second call does no harm.
    m_threads.clear();
}

std::unique_ptr<Method> StartPairs(const std::string& name, const Placement& placement,
                                   const std::function<std::unique_ptr<PeerMethod>()>& startPair) {
    if (placement.Pairs() == 1) {
        return startPair();
    }
    std::vector<std::unique_ptr<PeerMethod>> pairs;
    for (int i = 0; i < placement.Pairs(); ++i) {
        pairs.push_back(startPair());
    }
    return std::make_unique<LoadedMethod>(name, std::move(pairs));
}

} // namespace qrbench
