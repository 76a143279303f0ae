/*
 * Times a set of methods against each other in short batches and prints how they compare.
 * RunInterleaved calibrates an iteration count per method and size, lays the batches out as Cells,
 * registers each with Google Benchmark and runs them; RunBatch leaves its times in the Session,
 * indexed by cell. After the run these go back into the Cells, from which the tables take
 * quantiles over rounds. NaN stands for "no figure" all the way: the tables drop it or show it as
 * a dash. BenchMain comes first, because the same program also serves as the peer process.
 */
#include "BenchHarness.h"

#include "BenchProcess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace qrbench {

namespace {

// Bounds calibration twice: no trial grows beyond the first one to reach this count, and no
// calibrated count exceeds it. A count given by --iterations is not held to it.
constexpr long long kMaxIterations = 200000;

// An empty text gives an empty list, which Selected reads as "every method". An empty item between
// commas is kept, one after a trailing comma is not: "a,,b" gives three items, "a," gives one.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        items.push_back(item);
    }
    return items;
}

// Names must match exactly; there are no patterns or prefixes.
bool Selected(const Options& options, const Method& method) {
    return options.methods.empty() || std::find(options.methods.begin(), options.methods.end(),
                                                method.Name()) != options.methods.end();
}

double Seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// The iteration count that makes one batch of `method` at `size` last about
// options.batchSeconds, measured on a few growing trial batches.
long long Calibrate(Method& method, unsigned char* message, std::uint32_t size,
                    const Options& options, std::uint64_t& tag) {
    // Two round trips before any timing keep first-call costs out of the trials. Calibration calls
    // RoundTrip without BatchStarts, so anything a method does only within a batch has no part in
    // the estimate.
    for (int warm = 0; warm < 2; ++warm) {
        Stamp(message, size, tag++);
        if (!method.RoundTrip(message, size)) {
            throw std::runtime_error("the reply differs from the message");
        }
    }
    // Trials grow fourfold until one lasts an eighth of a batch, long enough to extrapolate from.
    // With 20 ms batches and 10 us per call, the trials of 1, 4, 16 and 64 calls fall short of 2.5
    // ms; 256 calls take 2.56 ms, and 0.02 * 256 / 0.00256 gives 2000 iterations.
    long long trial = 1;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        for (long long i = 0; i < trial; ++i) {
            Stamp(message, size, tag++);
            if (!method.RoundTrip(message, size)) {
                throw std::runtime_error("the reply differs from the message");
            }
        }
        const double elapsed = Seconds(std::chrono::steady_clock::now() - start);
        if (elapsed >= options.batchSeconds / 8 || trial >= kMaxIterations) {
            // The floor of 1e-9 s keeps the division finite should the clock not have moved during
            // the trial.
            const double wanted =
                options.batchSeconds * static_cast<double>(trial) / std::max(elapsed, 1e-9);
            return std::clamp(static_cast<long long>(std::llround(wanted)), options.minIterations,
                              kMaxIterations);
        }
        trial *= 4;
    }
}

// One batch: `method` at `sizes[sizeIndex]` in round `round`.
struct Cell {
    // An index into the methods, as sizeIndex is into options.sizes; keeping positions rather than
    // values lets the tables find a cell by its row and column.
    std::size_t method = 0;
    std::size_t sizeIndex = 0;
    int round = 0;
    long long iterations = 0;
    double seconds = std::numeric_limits<double>::quiet_NaN();    // mean round trip (RunBatch's)
    double cpuSeconds = std::numeric_limits<double>::quiet_NaN(); // both processes, per call
    // Set by CollectingReporter while the benchmarks run; the two times above are filled in only
    // after the run.
    bool failed = false;
};

// The console reporter, which also notes each batch that failed.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // Both references must outlive the run, and the cells must keep their positions, since the
    // index holds positions in that vector.
    CollectingReporter(const std::map<std::string, std::size_t>& index, std::vector<Cell>& cells)
        : benchmark::ConsoleReporter(OO_Tabular), m_index(index), m_cells(cells) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // function_name is the name as Register gave it, without the suffixes the library
            // appends for iterations and real time, so it matches the key of the index.
            const auto found = m_index.find(run.run_name.function_name);
            if (run.run_type != Run::RT_Iteration || found == m_index.end()) {
                continue;
            }
            // A batch skipped with an error counts as failed, and so do the later batches of a
            // method that broke once, because RunBatch skips those with an error too.
            if (run.error_occurred || run.iterations <= 0) {
                m_cells[found->second].failed = true;
            }
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
    }

private:
    const std::map<std::string, std::size_t>& m_index;
    std::vector<Cell>& m_cells;
};

// The dash for NaN is what lets every table print a missing figure without a check of its own.
std::string Fixed(double value, int digits) {
    if (std::isnan(value)) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// One decimal below 100 us, none from there on: 12.34 us prints as 12.3 and 250.6 us as 251.
std::string Micros(double seconds) {
    const double us = seconds * 1e6;
    return Fixed(us, us < 100 ? 1 : 0);
}

// The value `field` of method `m` at size index `s`, round by round (NaN
// where the batch failed or did not run), per message.
std::vector<double> RoundValues(const std::vector<Method*>& methods, const std::vector<Cell>& cells,
                                const Options& options, std::size_t m, std::size_t s,
                                double Cell::*field) {
    // One slot per round, whether or not the batch gave a figure: PairedRatios matches two methods
    // by position, so a gap must stay a gap.
    std::vector<double> values(static_cast<std::size_t>(options.rounds),
                               std::numeric_limits<double>::quiet_NaN());
    // A call may carry a burst of messages, so the time per call is divided by their number; NaN
    // stays NaN through the division.
    const double perCall = methods[m]->MessagesPerCall(options.sizes[s]);
    for (const Cell& cell : cells) {
        if (cell.method == m && cell.sizeIndex == s) {
            values[static_cast<std::size_t>(cell.round)] = cell.*field / perCall;
        }
    }
    return values;
}

// Needed before Quantile, which sorts: a NaN compares false with everything and would break the
// ordering std::sort relies on.
std::vector<double> Present(const std::vector<double>& values) {
    std::vector<double> present;
    for (double value : values) {
        if (!std::isnan(value)) {
            present.push_back(value);
        }
    }
    return present;
}

// Per round, numerator over denominator, where both ran.
std::vector<double> PairedRatios(const std::vector<double>& top,
                                 const std::vector<double>& bottom) {
    // Rounds are matched by position and a round lacking either side is left out: {20, NaN, 30}
    // over {10, 12, 20} gives {2, 1.5}. The result can so be shorter than the number of rounds,
    // and empty if no round has both.
    std::vector<double> ratios;
    for (std::size_t round = 0; round < top.size(); ++round) {
        if (!std::isnan(top[round]) && !std::isnan(bottom[round]) && bottom[round] > 0) {
            ratios.push_back(top[round] / bottom[round]);
        }
    }
    return ratios;
}

void PrintComparison(const Comparison& comparison, const std::vector<Method*>& methods,
                     const std::vector<Cell>& cells, const Options& options) {
    const std::string& top = methods[comparison.numerator]->Name();
    const std::string& bottom = methods[comparison.denominator]->Name();
    std::printf("\n%s\n", comparison.title.c_str());
    // The denominator's column comes first, as the baseline, then the numerator's; the values
    // printed per row below must keep this order.
    std::printf("| size | %s us | %s us | ratio | IQR | rounds | goal |\n", bottom.c_str(),
                top.c_str());
    std::printf("|---|---|---|---|---|---|---|\n");
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        const std::vector<double> topTimes =
            RoundValues(methods, cells, options, comparison.numerator, s, &Cell::seconds);
        const std::vector<double> bottomTimes =
            RoundValues(methods, cells, options, comparison.denominator, s, &Cell::seconds);
        // The median is taken of the ratios within rounds, not of the two medians printed beside
        // it, so the columns need not divide to it. Times of 10, 20, 40 over 10, 10, 40 give
        // ratios 1, 2, 1 and a median of 1, though the medians are 20 and 10. Drift that slows a
        // whole round cancels out this way.
        const std::vector<double> ratios = PairedRatios(topTimes, bottomTimes);
        // A comparison without a goal function, or whose function returns 0 for this size, shows a
        // dash in the goal column.
        const double goal = comparison.goal ? comparison.goal(options.sizes[s]) : 0.0;
        const double ratio = Quantile(ratios, 0.5);
        std::string goalText = "-";
        // The verdict uses the unrounded ratio, and is left off when no round has both methods.
        if (goal > 0) {
            goalText = "<= " + Fixed(goal, 2) +
                       (std::isnan(ratio) ? "" : (ratio <= goal ? " (met)" : " (missed)"));
        }
        // The rounds column is the number of ratios, so it falls below options.rounds when batches
        // failed.
        std::printf("| %s | %s | %s | x%s | %s-%s | %zu | %s |\n",
                    SizeText(options.sizes[s]).c_str(),
                    Micros(Quantile(Present(bottomTimes), 0.5)).c_str(),
                    Micros(Quantile(Present(topTimes), 0.5)).c_str(), Fixed(ratio, 3).c_str(),
                    Fixed(Quantile(ratios, 0.25), 2).c_str(),
                    Fixed(Quantile(ratios, 0.75), 2).c_str(), ratios.size(), goalText.c_str());
    }
}

// Writes the header and the separator of a table with one label column and one column per size;
// each row printed under it must have exactly as many cells.
void PrintSizeHeading(const char* first, const Options& options) {
    std::printf("| %s |", first);
    for (std::uint32_t size : options.sizes) {
        std::printf(" %s |", SizeText(size).c_str());
    }
    std::printf("\n|---|");
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        std::printf("---|");
    }
    std::printf("\n");
}

// Every comparison's median ratio, one line each.
void PrintSummary(const std::vector<Comparison>& comparisons, const std::vector<Method*>& methods,
                  const std::vector<Cell>& cells, const Options& options) {
    std::printf("\nMedian ratios at a glance\n");
    PrintSizeHeading("ratio", options);
    // The caller has already dropped comparisons with an unselected method, so a dash here means
    // that no round gave a ratio at that size.
    for (const Comparison& comparison : comparisons) {
        std::printf("| %s / %s |", methods[comparison.numerator]->Name().c_str(),
                    methods[comparison.denominator]->Name().c_str());
        for (std::size_t s = 0; s < options.sizes.size(); ++s) {
            const double ratio =
                Quantile(PairedRatios(RoundValues(methods, cells, options, comparison.numerator, s,
                                                  &Cell::seconds),
                                      RoundValues(methods, cells, options, comparison.denominator,
                                                  s, &Cell::seconds)),
                         0.5);
            std::printf(" x%s |", Fixed(ratio, 2).c_str());
        }
        std::printf("\n");
    }
}

// One row per selected method: the quantile `q` over rounds of `field` at
// each size, in microseconds.
void PrintQuantileRows(const std::vector<Method*>& methods, const std::vector<Cell>& cells,
                       const Options& options, double Cell::*field, double q) {
    PrintSizeHeading("method", options);
    for (std::size_t m = 0; m < methods.size(); ++m) {
        if (!Selected(options, *methods[m])) {
            continue;
        }
        std::printf("| %s |", methods[m]->Name().c_str());
        for (std::size_t s = 0; s < options.sizes.size(); ++s) {
            // A method that does not measure the field has no values left here; Quantile then
            // returns NaN and the cell shows a dash.
            const std::vector<double> values =
                Present(RoundValues(methods, cells, options, m, s, field));
            std::printf(" %s |", Micros(Quantile(values, q)).c_str());
        }
        std::printf("\n");
    }
}

// The CPU time of both processes per message, median over rounds, for the
// methods that measure it.
void PrintCpu(const std::vector<Method*>& methods, const std::vector<Cell>& cells,
              const Options& options) {
    // One cell with a CPU time is enough to print the table; with none the whole section is left
    // out instead of a table of dashes.
    const bool any = std::any_of(cells.begin(), cells.end(),
                                 [](const Cell& cell) { return !std::isnan(cell.cpuSeconds); });
    if (!any) {
        return;
    }
    std::printf("\nCPU time of both processes together per round trip (per message where a "
                "call carries several), us, median over rounds\n");
    PrintQuantileRows(methods, cells, options, &Cell::cpuSeconds, 0.5);
}

// The slowest batch of each method, over the rounds: where several pairs run
// at once, a batch is its slowest pair's, so this is the worst any pair saw.
void PrintWorst(const std::vector<Method*>& methods, const std::vector<Cell>& cells,
                const Options& options) {
    std::printf("\nWorst batch: the slowest round's mean round trip (per message where a call "
                "carries several), us\n");
    // The quantile 1.0 is the largest of the values present, so a failed batch does not count as
    // the worst.
    PrintQuantileRows(methods, cells, options, &Cell::seconds, 1.0);
}

} // namespace

// Accepts only the form flag=value. The check for '=' right after the flag keeps a longer flag
// with the same beginning from matching. When it returns false, `value` is untouched, so the
// caller can try one flag after another; "--rounds=" matches with an empty value, which Initialize
// treats as not given.
bool TakeFlagValue(const char* arg, const char* flag, std::string& value) {
    const std::size_t length = std::strlen(flag);
    if (std::strncmp(arg, flag, length) != 0 || arg[length] != '=') {
        return false;
    }
    value = arg + length + 1;
    return true;
}

// The default for a method that cannot measure CPU time: RunBatch subtracts two of these and still
// has NaN, which the tables leave out.
double Method::CpuSeconds() const {
    return std::numeric_limits<double>::quiet_NaN();
}

bool Initialize(int& argc, char** argv, Options& options) {
    const char* env = std::getenv("QUILLRUN_BENCH_SHORT");
    // An empty value or "0" leaves short mode off; any other value turns it on, as does --short.
    bool shortMode = env != nullptr && *env != '\0' && std::strcmp(env, "0") != 0;
    std::string rounds;
    std::string batch;
    std::string sizes;
    std::string methods;
    std::string fixed;
    // Arguments not taken here move down over those that were, so that Google Benchmark sees only
    // its own flags and unknown ones; argv[0] stays.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            shortMode = true;
        } else if (!TakeFlagValue(argv[i], "--rounds", rounds) &&
                   !TakeFlagValue(argv[i], "--batch-ms", batch) &&
                   !TakeFlagValue(argv[i], "--sizes", sizes) &&
                   !TakeFlagValue(argv[i], "--methods", methods) &&
                   !TakeFlagValue(argv[i], "--iterations", fixed)) {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // Keeps argv ended by a null pointer after the shrinking. `kept` never exceeds the old argc,
    // so the slot exists.
    argv[argc] = nullptr;

    options.shortMode = shortMode;
    // Short mode goes first and the explicit flags after it, so --short --rounds=5 runs 5 short
    // rounds.
    if (shortMode) {
        options.rounds = 3;
        options.batchSeconds = 0.02;
        options.minIterations = 2;
    }
    if (!rounds.empty()) {
        // Text that is no number reads as 0 and so becomes one round; there is always at least
        // one.
        options.rounds = std::max(1, std::atoi(rounds.c_str()));
    }
    if (!batch.empty()) {
        // Given in milliseconds and kept in seconds, with 1 ms as the least: 50 becomes 0.05.
        options.batchSeconds = std::max(1.0, std::atof(batch.c_str())) / 1000.0;
    }
    options.sizes = DefaultSizes();
    if (!sizes.empty()) {
        options.sizes.clear();
        // An item that is no number reads as 0, the empty message. A non-empty text always yields
        // at least one item, so options.sizes is never left empty, which RunInterleaved relies on.
        for (const std::string& size : SplitList(sizes)) {
            options.sizes.push_back(
                static_cast<std::uint32_t>(std::strtoul(size.c_str(), nullptr, 10)));
        }
    }
    options.methods = SplitList(methods);
    // 0, also the result when the flag is absent or negative, means that the counts are
    // calibrated.
    options.fixedIterations = std::max(0LL, std::atoll(fixed.c_str()));

    // Runs last, on the arguments left over; whatever the library does not know either is reported
    // and ends the program.
    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

std::vector<std::uint32_t> DefaultSizes() {
    // The largest, 16 MiB, is exactly the most FloorLink carries: a larger default would make its
    // Send throw.
    return {0, 64, 4096, 65536, 1u << 20, 16u << 20};
}

std::string SizeText(std::uint32_t size) {
    // Only whole multiples are shortened, so no size is rounded: 65536 gives "64 KiB" but 1536
    // gives "1536 B". The lower bounds also keep 0, a multiple of everything, at "0 B".
    if (size >= (1u << 20) && size % (1u << 20) == 0) {
        return std::to_string(size >> 20) + " MiB";
    }
    if (size >= 1024 && size % 1024 == 0) {
        return std::to_string(size >> 10) + " KiB";
    }
    return std::to_string(size) + " B";
}

// Marks a message by its two end bytes, which SameMessage compares, so that a stale reply shows.
// Iteration 0x0102 gives 0x02 first and 0x01 ^ 0xA5 = 0xA4 last. With a single byte the second
// write wins, so that byte changes only every 256 iterations. The cost does not grow with the
// size.
void Stamp(unsigned char* message, std::uint32_t size, std::uint64_t iteration) {
    if (size == 0) {
        return;
    }
    message[0] = static_cast<unsigned char>(iteration);
    message[size - 1] = static_cast<unsigned char>((iteration >> 8) ^ 0xA5u);
}

// Compares the length and the two stamped bytes only, so the check costs the same at 16 MiB as at
// 64 B; a change in the middle goes unnoticed. A null reply is accepted only for an empty message.
bool SameMessage(const unsigned char* reply, std::uint32_t replySize, const unsigned char* message,
                 std::uint32_t size) {
    if (replySize != size) {
        return false;
    }
    return size == 0 ||
           (reply != nullptr && reply[0] == message[0] && reply[size - 1] == message[size - 1]);
}

// Takes its values by copy because it sorts them. `q` must lie within 0 and 1 and no value may be
// NaN.
double Quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::sort(values.begin(), values.end());
    // Interpolates between the two nearest values: for {1, 2, 4, 8} and q = 0.5 the position is
    // 1.5, halfway between 2 and 4, so 3. At q = 1 the position is the last index, and the min
    // above keeps the upper neighbour inside the vector.
    const double position = q * static_cast<double>(values.size() - 1);
    const std::size_t below = static_cast<std::size_t>(position);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    const double fraction = position - static_cast<double>(below);
    return values[below] + (values[above] - values[below]) * fraction;
}

namespace {

// Everything a run's batches share.
struct Session {
    // References to the caller's objects, as are the options: both must live until the benchmarks
    // have run.
    const std::vector<Method*>& methods;
    const Options& options;
    std::vector<unsigned char> message;
    // Runs on from calibration through every batch and is never reset, so successive messages
    // carry successive stamps.
    std::uint64_t tag = 0;
    std::vector<bool> broken;    // per method: a batch of it failed
    std::vector<double> seconds; // per cell: wall time per call of the timed loop
    std::vector<double> cpu;     // per cell: CPU per call, both processes
};

// One batch as Google Benchmark runs it: a few untimed round trips, then the
// timed loop. A method whose batch failed is skipped from then on.
void RunBatch(benchmark::State& state, Session& session, const Cell& cell, std::size_t index,
              long long warmUp) {
    // After a failure the two ends may no longer agree on which message comes next, so the method
    // is not tried again.
    if (session.broken[cell.method]) {
        state.SkipWithError("an earlier batch of this method failed");
        return;
    }
    Method& method = *session.methods[cell.method];
    unsigned char* message = session.message.data();
    const std::uint32_t size = session.options.sizes[cell.sizeIndex];
    try {
        // Comes before the warm-up, so the untimed round trips already run under the conditions of
        // the batch.
        method.BatchStarts(size);
        // Not timed: Google Benchmark starts the clock at the loop.
        for (long long i = 0; i < warmUp; ++i) {
            Stamp(message, size, session.tag++);
            if (!method.RoundTrip(message, size)) {
                throw std::runtime_error("the reply differs from the message");
            }
        }
        // Read after the warm-up, so that its CPU time is not charged to the timed calls.
        const double cpuBefore = method.CpuSeconds();
        // The tables use this clock and not the library's own result, because BatchEnds must be
        // able to correct the figure.
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            Stamp(message, size, session.tag++);
            if (!method.RoundTrip(message, size)) {
                throw std::runtime_error("the reply differs from the message");
            }
        }
        const double calls = static_cast<double>(state.iterations());
        double seconds = Seconds(std::chrono::steady_clock::now() - start) / calls;
        double cpu = (method.CpuSeconds() - cpuBefore) / calls;
        // Takes both figures by reference, so a method may replace them, as one with several pairs
        // does to report its slowest. They are stored only afterwards: if this throws, the cell
        // keeps its NaN.
        method.BatchEnds(seconds, cpu);
        session.seconds[index] = seconds;
        session.cpu[index] = cpu;
    } catch (const std::exception& error) {
        try {
            double seconds = 0;
            double cpu = 0;
            // Ends the batch on the failure path too, with figures nobody reads. A method's
            // BatchEnds must therefore bear a call after its BatchStarts threw, and a second call
            // after it threw itself.
            method.BatchEnds(seconds, cpu);
        } catch (const std::exception&) {
            // The batch has failed already; its first failure is the one to report.
        }
        session.broken[cell.method] = true;
        state.SkipWithError(error.what());
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                            static_cast<std::int64_t>(size));
}

// Iterations per method and size; 0 for a method not selected.
std::vector<std::vector<long long>> CalibrateAll(Session& run) {
    // Indexed by method, then by size, with an entry for unselected methods as well, so that the
    // positions agree with run.methods. A failure during calibration is not caught here and ends
    // the whole run, whereas one in a batch costs only its method.
    std::vector<std::vector<long long>> iterations(run.methods.size());
    for (std::size_t m = 0; m < run.methods.size(); ++m) {
        for (std::uint32_t size : run.options.sizes) {
            long long count = 0;
            if (Selected(run.options, *run.methods[m])) {
                count = run.options.fixedIterations > 0
                            ? run.options.fixedIterations
                            : Calibrate(*run.methods[m], run.message.data(), size, run.options,
                                        run.tag);
            }
            iterations[m].push_back(count);
        }
    }
    return iterations;
}

// Round by round, size by size; within a size the order of the methods
// turns with the round and runs backwards on odd rounds, so that no method
// always follows the same one.
std::vector<Cell> Schedule(const std::vector<std::vector<long long>>& iterations,
                           const Options& options) {
    const std::size_t methods = iterations.size();
    std::vector<Cell> cells;
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t s = 0; s < options.sizes.size(); ++s) {
            for (std::size_t k = 0; k < methods; ++k) {
                // With three methods, round 0 runs 0, 1, 2, round 1 runs 1, 0, 2 and round 2 runs
                // 2, 0, 1: on odd rounds the turned index is mirrored, so 1, 2, 0 becomes 1, 0, 2.
                std::size_t m = (k + static_cast<std::size_t>(round)) % methods;
                if (round % 2 == 1) {
                    m = methods - 1 - m;
                }
                if (iterations[m][s] == 0) {
                    continue; // not selected
                }
                Cell cell;
                cell.method = m;
                cell.sizeIndex = s;
                cell.round = round;
                cell.iterations = iterations[m][s];
                cells.push_back(cell);
            }
        }
    }
    return cells;
}

// Registers each cell as a benchmark; returns each benchmark's cell by name.
std::map<std::string, std::size_t> Register(Session& run, const std::vector<Cell>& cells) {
    std::map<std::string, std::size_t> index;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        // Copied, since the lambda below runs long after this loop; `run` is captured by reference
        // and must outlive the registered benchmarks.
        const Cell cell = cells[c];
        const std::uint32_t size = run.options.sizes[cell.sizeIndex];
        const std::string name = run.methods[cell.method]->Name() + "/" + std::to_string(size) +
                                 "/round:" + std::to_string(cell.round);
        // The position `c` ties everything together: the reporter finds the cell by it, and
        // RunBatch stores its times under it.
        index[name] = c;
        // A twentieth of the batch, but at least two calls, or one in short mode: 2000 iterations
        // get 100 warm-up calls, 10 get 2.
        const long long warmUp = std::max(cell.iterations / 20, run.options.shortMode ? 1LL : 2LL);
        // The library runs benchmarks in the order of registration, which is what carries out the
        // interleaving of Schedule. The fixed iteration count keeps it from choosing its own with
        // extra runs of the batch.
        benchmark::RegisterBenchmark(name.c_str(),
                                     [&run, cell, c, warmUp](benchmark::State& state) {
                                         RunBatch(state, run, cell, c, warmUp);
                                     })
            ->Iterations(cell.iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    return index;
}

void PrintComparisons(const Session& run, const std::vector<Comparison>& comparisons,
                      const std::vector<Cell>& cells) {
    const Options& options = run.options;
    std::printf("\nMean round trip (per message where a call carries several) per batch:\n"
                "median over rounds. Ratio: median over rounds of the two batches' ratio\n"
                "within a round, with its interquartile range.\n"
                "%d rounds, batches of about %.0f ms%s.\n",
                options.rounds, options.batchSeconds * 1000,
                options.shortMode ? " (short mode)" : "");
    // A comparison needs both its methods; with one left out by --methods it is dropped whole,
    // here and in the summary.
    std::vector<Comparison> selected;
    for (const Comparison& comparison : comparisons) {
        if (Selected(options, *run.methods[comparison.numerator]) &&
            Selected(options, *run.methods[comparison.denominator])) {
            selected.push_back(comparison);
            PrintComparison(comparison, run.methods, cells, options);
        }
    }
    PrintSummary(selected, run.methods, cells, options);
    PrintCpu(run.methods, cells, options);
    PrintWorst(run.methods, cells, options);
    std::fflush(stdout);
}

} // namespace

int RunInterleaved(const std::vector<Method*>& methods, const std::vector<Comparison>& comparisons,
                   const Options& options) {
    // options.sizes must not be empty, since the result is dereferenced at once. One buffer of the
    // largest size serves every batch, and it has at least one byte even when the only size is 0.
    const std::uint32_t largest = *std::max_element(options.sizes.begin(), options.sizes.end());
    Session run{methods,
                options,
                std::vector<unsigned char>(std::max<std::uint32_t>(largest, 1)),
                0,
                std::vector<bool>(methods.size(), false),
                {},
                {}};
    for (std::size_t i = 0; i < run.message.size(); ++i) {
        // The bytes go 0, 131, 6, 137 and so on. GoodbyeLink.h counts on the 131 in second place
        // to tell its goodbye from a message, so the pattern cannot change alone.
        run.message[i] = static_cast<unsigned char>(i * 131u);
    }

    std::vector<Cell> cells = Schedule(CalibrateAll(run), options);
    // Sized once the cells are known and before any batch writes by index; the NaN stays for a
    // batch that fails or never runs.
    run.seconds.assign(cells.size(), std::numeric_limits<double>::quiet_NaN());
    run.cpu.assign(cells.size(), std::numeric_limits<double>::quiet_NaN());
    const std::map<std::string, std::size_t> index = Register(run, cells);
    CollectingReporter reporter(index, cells);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The registered lambdas refer to `run`, which ends with this function, so they are removed as
    // soon as they have run.
    benchmark::ClearRegisteredBenchmarks();
    // RunBatch works on copies of the cells, so its times are brought back here, before any table
    // is printed.
    for (std::size_t c = 0; c < cells.size(); ++c) {
        cells[c].seconds = run.seconds[c];
        cells[c].cpuSeconds = run.cpu[c];
    }
    PrintComparisons(run, comparisons, cells);

    const auto failed =
        std::count_if(cells.begin(), cells.end(), [](const Cell& cell) { return cell.failed; });
    // The tables are printed even so, with gaps; only the exit code and this line tell that they
    // are incomplete.
    if (failed > 0) {
        std::fprintf(stderr, "bench: %lld batches failed\n", static_cast<long long>(failed));
        return 1;
    }
    return 0;
}

int BenchMain(int argc, char** argv, const qrprocess::Helpers& peers,
              const std::function<int(const Options&)>& run) {
    // Looked up outside the try, so that the handler can still tell a peer's failure from the
    // run's.
    const char* peer = qrprocess::AskedHelper(argc, argv);
    try {
        // Must come before Initialize, which would reject a helper's arguments as unrecognized. In
        // helper mode the process does its part as the peer and ends here with that exit code.
        if (const std::optional<int> peerExit = qrprocess::RunHelperIfAsked(argc, argv, peers)) {
            return *peerExit;
        }
        Options options;
        if (!Initialize(argc, argv, options)) {
            return 1;
        }
        return run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench: %s: %s\n", peer != nullptr ? peer : "run", error.what());
        // A peer that threw exits with 98, the benchmark itself with 1.
        return peer != nullptr ? 98 : 1;
    }
}

} // namespace qrbench
