/*
 * Checks that a large message arrived whole and reports how much memory its reader needed.
 * MarkPages stamps one byte per page before sending, and BadPages recomputes the stamps on the
 * received copy and counts the differences. The figures travel as a fixed block of 32 bytes
 * through EncodeFigures and DecodeFigures, which must keep the same order of values. PrintReader
 * turns them into a table row under PrintReaderHeading's columns.
 */
#include "ReaderFigures.h"

#include "BenchHarness.h"
#include "PeakResident.h"

#include <cstdio>
#include <string>

namespace qrbench {

namespace {

constexpr std::uint32_t kPageSize = 4096;
// How far past one message the reader's peak may grow: code, stacks, the
// allocator's bookkeeping.
constexpr unsigned long long kMemoryAllowance = 1u << 20;

unsigned char PageMark(std::uint32_t at) {
    // Pages 0, 1 and 2 get 1, 8 and 15; page 37 gives 260, cut to 4. As 7 is odd, a mark repeats
    // only after 256 pages, so neighbouring pages that changed places are noticed.
    return static_cast<unsigned char>((at / kPageSize) * 7u + 1u);
}

std::string Kib(unsigned long long bytes) {
    return std::to_string(bytes / 1024);
}

} // namespace

void MarkPages(unsigned char* message, std::uint32_t size) {
    // A size of 10000 marks offsets 0, 4096 and 8192; an empty message has no marks.
    for (std::uint32_t at = 0; at < size; at += kPageSize) {
        message[at] = PageMark(at);
    }
}

unsigned long long BadPages(const unsigned char* message, std::uint32_t size) {
    unsigned long long bad = 0;
    for (std::uint32_t at = 0; at < size; at += kPageSize) {
        bad += message[at] == PageMark(at) ? 0u : 1u;
    }
    return bad;
}

void EncodeFigures(const ReaderFigures& figures, unsigned char* out) {
    const unsigned long long values[4] = {figures.before, figures.after, figures.received,
                                          figures.badPages};
    for (int v = 0; v < 4; ++v) {
        for (int b = 0; b < 8; ++b) {
            // Lowest byte first, whatever the machine's own order: 0x1234 becomes 34 12 and six
            // zero bytes.
            out[v * 8 + b] = static_cast<unsigned char>(values[v] >> (8 * b));
        }
    }
}

ReaderFigures DecodeFigures(const unsigned char* in) {
    unsigned long long values[4] = {};
    for (int v = 0; v < 4; ++v) {
        for (int b = 0; b < 8; ++b) {
            // Widened before the shift, which goes up to 56 bits and would not fit an int.
            values[v] |= static_cast<unsigned long long>(in[v * 8 + b]) << (8 * b);
        }
    }
    return {values[0], values[1], values[2], values[3]};
}

void PrintReaderHeading() {
    std::printf("\nPeak resident memory of the reader process of one %s message\n"
                "(%s before and after the read; goal: growth within the message plus %s)\n",
                SizeText(kReaderMessageSize).c_str(), PeakResidentSource(),
                SizeText(static_cast<std::uint32_t>(kMemoryAllowance)).c_str());
    std::printf("| reader | peak before KiB | peak after KiB | growth KiB | growth / message | "
                "growth over the message KiB | goal |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
}

bool PrintReader(const char* reader, const ReaderFigures& figures) {
    // The subtraction is unsigned and would wrap round to a huge growth if the second figure were
    // smaller.
    const unsigned long long growth =
        figures.after > figures.before ? figures.after - figures.before : 0;
    // Signed, as growth may stay below the message: 60 MiB for the 64 MiB message prints -4096
    // KiB.
    const long long over =
        static_cast<long long>(growth) - static_cast<long long>(kReaderMessageSize);
    const bool intact = figures.received == kReaderMessageSize && figures.badPages == 0;
    // The limit is 64 MiB plus 1 MiB, so 65 MiB exactly still meets the goal. A missed goal shows
    // in the row but does not change the result, which tells only whether the message was intact.
    const bool met = growth <= kReaderMessageSize + kMemoryAllowance;
    std::printf("| %s | %s | %s | %s | x%.4f | %lld | %s |\n", reader, Kib(figures.before).c_str(),
                Kib(figures.after).c_str(), Kib(growth).c_str(),
                static_cast<double>(growth) / kReaderMessageSize, over / 1024,
                !intact ? "message damaged" : (met ? "met" : "missed"));
    return intact;
}

} // namespace qrbench
