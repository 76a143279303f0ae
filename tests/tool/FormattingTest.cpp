// The tool's own parsing and formatting, where the edge cases are easier to
// reach in-process than through a pipe.
#include "Durations.h"
#include "Hints.h"
#include "Latency.h"
#include "Output.h"
#include "Preview.h"
#include "Sizes.h"
#include "Utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

using quillrun::ParseSize;

// Passes the length along with the pointer, so a zero byte inside the string is previewed like the
// others instead of ending it.
std::string Show(const std::string& bytes) {
    return quillrun::Preview(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(Preview, TextIsQuotedAndEscapedBinaryIsHexAndLongOnesAreCut) {
    // Some literals are split in two because a \x escape takes every hex digit that follows:
    // "\x9B31m" in one piece would be read as \x9B31. The row that starts with a zero byte gives
    // its length, 3, since the constructor from a plain literal would stop at that zero. The last
    // rows fix the cuts: 48 bytes of text or 16 bytes of binary are shown whole, and one byte more
    // brings the dots.
    const struct {
        std::string bytes;
        std::string preview;
    } cases[] = {
        {"", "(empty)"},
        {"hello", "\"hello\""},
        {"tab\there\r\n\"q\" \\", "\"tab\\there\\r\\n\\\"q\\\" \\\\\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {std::string("\x00\x01\xff", 3), "00 01 ff"},
        {"bell\x07", "62 65 6c 6c 07"},
        {"del\x7f", "64 65 6c 7f"},
        {"\xC3\x28", "c3 28"}, // broken UTF-8 is binary
        // What a terminal would act on: a C1 CSI, an override, an isolate,
        // marks. Shown escaped, never raw.
        {"a\xC2\x9B"
         "31m",
         "\"a\\u009B31m\""},
        {"abc\xE2\x80\xAE"
         "cba",
         "\"abc\\u202Ecba\""},
        {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C\xC2\x85",
         "\"\\u2066x\\u2069\\u200F\\u061C\\u0085\""},
        // What shows nothing, and could make a preview seem to end early.
        {"ok\xE2\x80\xA8"
         "fake\xE2\x80\x8B\xEF\xBB\xBF",
         "\"ok\\u2028fake\\u200B\\uFEFF\""},
        {"t\xF3\xA0\x80\x81", "\"t\\U000E0001\""},
        {std::string(48, 'a'), "\"" + std::string(48, 'a') + "\""},
        {std::string(49, 'a'), "\"" + std::string(48, 'a') + "\"..."},
        // A cut never splits a character: the two bytes of é would end at 49.
        {std::string(47, 'a') + "\xC3\xA9", "\"" + std::string(47, 'a') + "\"..."},
        {std::string(16, '\0'), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {std::string(17, '\0'), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Show(c.bytes), c.preview) << c.preview;
    }
    // The singular is for exactly 1; zero takes the plural.
    EXPECT_EQ(quillrun::Bytes(1), "1 byte");
    EXPECT_EQ(quillrun::Bytes(0), "0 bytes");
}

TEST(Sizes, DigitsWithBinarySuffixesAndNothingElse) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The suffixes are powers of 1024 in either case, so 64K is 65536. The limit is checked after
    // scaling: 17179869184 is 2^34 and fits, but G multiplies it by 2^30 and gives 2^64, one more
    // than kMax. The 2g row widens its 2 first because 2^31 does not fit a 32-bit int.
    const struct {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"4096", 4096},
        {"64K", 64 << 10},
        {"64kib", 64 << 10},
        {"1M", 1 << 20},
        {"1MiB", 1 << 20},
        {"2g", std::uint64_t{2} << 30},
        {"18446744073709551615", kMax},
        {"18446744073709551616", std::nullopt},
        {"17179869184G", std::nullopt}, // 2^64
        {"", std::nullopt},
        {"K", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 K", std::nullopt},
        {"1T", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        // Compares optionals, so a refused text cannot pass for a parsed 0.
        EXPECT_EQ(ParseSize(c.text), c.value) << "'" << c.text << "'";
    }
    // An empty string means the size is accepted. The upper bound is inclusive: 1M is 1048576,
    // which passes against that maximum and fails against 1048575.
    EXPECT_EQ(quillrun::CheckSize("1M", 0, 1 << 20), "");
    EXPECT_NE(quillrun::CheckSize("1M", 0, (1 << 20) - 1).find("out of range"), std::string::npos);
}

TEST(Durations, DigitsInSecondsOrWithAUnitAndNothingElse) {
    using std::chrono::milliseconds;
    // A number without a unit counts as seconds, and the longest duration is 1000000000 seconds in
    // whatever unit it is written: 277778h is 1000000800 seconds and is refused. A fraction needs
    // digits on both sides of its point, and what is left below a millisecond is dropped, so
    // 0.0001s becomes 0.
    const struct {
        const char* text;
        std::optional<milliseconds> value;
    } cases[] = {
        {"500ms", milliseconds(500)},
        {"2s", milliseconds(2000)},
        {"1m", milliseconds(60000)},
        {"2S", milliseconds(2000)},
        {"0s", milliseconds(0)},
        {"1000000000s", milliseconds(1000000000000)},
        {"1000000001s", std::nullopt},
        {"99999999999999999999ms", std::nullopt}, // more than 64 bits
        {"5", milliseconds(5000)},
        {"1h", milliseconds(3600000)},
        {"2H", milliseconds(7200000)},
        {"277778h", std::nullopt}, // past 1000000000 seconds
        {"", std::nullopt},
        {"ms", std::nullopt},
        {"h", std::nullopt},
        {"1d", std::nullopt},
        {"1.5s", milliseconds(1500)},
        {"250ms", milliseconds(250)},
        {"0.5", milliseconds(500)},
        {"1.25m", milliseconds(75000)},
        {"0.0001s", milliseconds(0)},                    // rounded down
        {"1.123456789123s", milliseconds(1123)},         // digits past the ninth ignored
        {"999999999.9999s", milliseconds(999999999999)}, // the fraction near the limit
        {"1000000000.5s", std::nullopt},                 // just past it
        {"1.s", std::nullopt},
        {".5s", std::nullopt},
        {"1..5s", std::nullopt},
        {"-1s", std::nullopt},
        {"1 s", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quillrun::ParseDuration(c.text), c.value) << "'" << c.text << "'";
    }
    EXPECT_EQ(quillrun::CheckDuration("2s"), "");
    // ParseDuration takes a zero, as the 0s row shows; refusing it is left to CheckDuration.
    EXPECT_NE(quillrun::CheckDuration("0ms").find("no time at all"), std::string::npos);
    // Too long is not "not a duration".
    for (const char* tooLong : {"99999999999999999999s", "1000000001", "277778h", "1.5e9"}) {
        const std::string why = quillrun::CheckDuration(tooLong);
        // Compares two booleans, so one line checks both directions: the first three texts must be
        // called too long, and 1.5e9, which is malformed because of its exponent, must be refused
        // for another reason.
        EXPECT_EQ(why.find("is too long") != std::string::npos, std::string(tooLong) != "1.5e9")
            << tooLong << ": " << why;
    }
}

TEST(Utf8, RoundTripsEveryPlaneAndRejectsWhatIsNotUtf8) {
    // The texts cover sequences of one to four bytes, up to U+10FFFF, the last code point there
    // is.
    for (const std::string text : {"", "plain", "r\xC3\xA9sum\xC3\xA9", "\xE5\x90\x8D",
                                   "\xF0\x9F\x98\x80 smile", "\xF4\x8F\xBF\xBF"}) {
        const std::optional<std::wstring> wide = quillrun::Utf8ToWide(text);
        // Stops the test here on a failure, because the next line dereferences the optional.
        ASSERT_TRUE(wide.has_value()) << text;
        EXPECT_EQ(quillrun::WideToUtf8(*wide), text);
    }
    // U+1F600 is one wchar_t on Linux, a surrogate pair on Windows.
    EXPECT_EQ(quillrun::Utf8ToWide("\xF0\x9F\x98\x80")->size(), sizeof(wchar_t) == 2 ? 2u : 1u);
    // In order: two overlong forms, a surrogate (U+D800), a value past U+10FFFF (U+110000), a
    // sequence that lacks its last byte, a continuation byte with no lead, and a byte that UTF-8
    // does not use, after valid text.
    for (const std::string bad : {"\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                  "\xE2\x82", "\x80", "ok\xFF"}) {
        // Prints the number of bytes and not the bytes, which are no valid text for a log.
        EXPECT_FALSE(quillrun::Utf8ToWide(bad).has_value())
            << "accepted " << bad.size() << " bytes";
    }
}

// Durations under 128 ns have a bucket each, so these are exact.
quillrun::LatencySummary SummaryOf(const std::vector<std::int64_t>& nanoseconds) {
    // Durations go in as whole nanoseconds and the summary comes out in seconds, so a 4 added here
    // is expected back as 4e-9.
    quillrun::LatencyHistogram histogram;
    for (const std::int64_t duration : nanoseconds) {
        histogram.Add(std::chrono::nanoseconds(duration));
    }
    return histogram.Summarize();
}

TEST(Latency, MedianAndNearestRankP99) {
    // With no samples there is no rank to look up; the summary must still come back, with a
    // maximum of 0.
    const quillrun::LatencySummary none = SummaryOf({});
    EXPECT_EQ(none.maximum, 0);

    // Added out of order on purpose. Sorted they are 1, 2, 3, 4: the median is the mean of the
    // middle two, 2.5, and p99 has rank ceil(3.96) = 4, the largest.
    const quillrun::LatencySummary even = SummaryOf({4, 1, 3, 2});
    EXPECT_DOUBLE_EQ(even.minimum, 1e-9);
    EXPECT_DOUBLE_EQ(even.median, 2.5e-9);
    EXPECT_DOUBLE_EQ(even.p99, 4e-9);
    EXPECT_DOUBLE_EQ(even.maximum, 4e-9);

    std::vector<std::int64_t> hundred;
    // Counts down, so a summary that relied on the order of arrival would give itself away.
    for (int i = 100; i >= 1; --i) {
        hundred.push_back(i);
    }
    const quillrun::LatencySummary ranked = SummaryOf(hundred);
    // The mean of the 50th and 51st values; p99 below is the value of rank 99, not the maximum.
    EXPECT_DOUBLE_EQ(ranked.median, 50.5e-9);
    EXPECT_DOUBLE_EQ(ranked.p99, 99e-9);

    hundred.push_back(1000); // 101 samples: rank ceil(99.99) = 100
    EXPECT_DOUBLE_EQ(SummaryOf(hundred).p99, 100e-9);
    // With an odd count the median is a sample itself, the 51st of 101. The 1000 lies beyond the
    // exact buckets, but neither percentile lands on it.
    EXPECT_DOUBLE_EQ(SummaryOf(hundred).median, 51e-9);
}

// Against the exact percentiles of the sorted durations: within the stated
// error for every spread a ping meets, from nanoseconds to hours, and the
// extremes exact.
TEST(Latency, ThePercentilesOfTheHistogramAreWithinItsStatedError) {
    // A fixed seed, so the engine yields the same sequence on every run. The spreads share it by
    // reference: adding or reordering one changes the numbers drawn by those after it.
    std::mt19937_64 random(29);
    const struct {
        const char* what;
        std::function<std::int64_t()> next;
    } spreads[] = {
        {"one value", [] { return std::int64_t{123456789}; }},
        {"microseconds to milliseconds",
         [&] { return std::uniform_int_distribution<std::int64_t>(1000, 10000000)(random); }},
        {"a long tail",
         [&] {
             // Uniform in the logarithm, so each power of ten between 100 ns and 4e12 ns (4000
             // seconds) is about equally likely. A uniform draw over the same range would almost
             // never give a short duration.
             return static_cast<std::int64_t>(std::exp(
                 std::uniform_real_distribution<double>(std::log(100.0), std::log(4e12))(random)));
         }},
        {"two clusters",
         [&] { return random() % 4 == 0 ? 50000000 + std::int64_t(random() % 1000) : 20000; }},
        {"powers of two and their neighbours",
         [&] {
             // The shift is at most 61, which keeps the power and its upper neighbour inside a
             // signed 64-bit integer.
             const std::int64_t power = std::int64_t{1} << (random() % 62);
             // Adds -1, 0 or 1. The remainder is unsigned and is made signed before the
             // subtraction. The smallest result is 1 - 1 = 0, still a valid duration.
             return power + std::int64_t(random() % 3) - 1;
         }},
    };
    for (const auto& spread : spreads) {
        // Names the spread in each failure below; the checks themselves print only the count.
        SCOPED_TRACE(spread.what);
        for (const std::size_t count :
             {std::size_t{1}, std::size_t{2}, std::size_t{1001}, std::size_t{20000}}) {
            std::vector<std::int64_t> durations;
            std::vector<double> seconds;
            for (std::size_t i = 0; i < count; ++i) {
                durations.push_back(std::max<std::int64_t>(0, spread.next()));
                // The extremes are compared with EXPECT_EQ further down, so this conversion to
                // seconds has to give the very same double as the one behind the summary.
                seconds.push_back(static_cast<double>(durations.back()) / 1e9);
            }
            std::sort(seconds.begin(), seconds.end());
            const double median = count % 2 == 1
                                      ? seconds[count / 2]
                                      : (seconds[count / 2 - 1] + seconds[count / 2]) / 2;
            // The nearest rank, ceil(0.99 * count), in integers, less one for the index. For 1001
            // samples that is 99198 / 100 = 991, index 990; for one sample 198 / 100 = 1, index 0.
            const double p99 = seconds[(count * 99 + 99) / 100 - 1];
            const quillrun::LatencySummary summary = SummaryOf(durations);
            const double error = quillrun::LatencyHistogram::kRelativeError;
            EXPECT_EQ(summary.minimum, seconds.front()) << count;
            EXPECT_EQ(summary.maximum, seconds.back()) << count;
            // The error allowed is a share of the exact value, so it shrinks with it: at an exact
            // 0 only 0 passes.
            EXPECT_LE(std::abs(summary.median - median), median * error) << count;
            EXPECT_LE(std::abs(summary.p99 - p99), p99 * error) << count;
        }
    }
    // --help rounds it to "0.4%", which must not understate it.
    EXPECT_LE(quillrun::LatencyHistogram::kRelativeError, 0.004);
}

} // namespace

namespace {

TEST(Hints, EveryCodeAUserCanActOnHasOne) {
    // A code stands in two rows where its one hint must contain both fragments, as 5 and 231 do.
    const struct {
        unsigned long code;
        const char* fragment;
    } cases[] = {
        {2, "no pipe of that name"},
        {5, "--access default lets in its own account"},
        {5, "--access library"},
#ifdef _WIN32
        {53, "cannot be reached"},
#else
        {53, "no pipe on another machine can be reached from Linux"},
#endif
        {109, "the other end closed the connection"},
        {206, "at most 256 characters"},
        {231, "the pipe is busy"},
        {231, "--wait DURATION"},
        {232, "the other end is closing the connection"},
        {233, "the other end closed the connection"},
    };
    for (const auto& c : cases) {
        // Looks for a fragment only, so the rest of a hint can be reworded without touching this
        // table.
        EXPECT_NE(quillrun::HintFor(c.code).find(c.fragment), std::string::npos)
            << c.code << ": " << quillrun::HintFor(c.code);
    }
    // A code without advice gives an empty string, not a general sentence.
    EXPECT_EQ(quillrun::HintFor(995), "");
}

} // namespace
