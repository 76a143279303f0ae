// The peak memory of a reader of one large message: the reader measures its
// own peak before and after taking the message, checks a marker on every page
// of it, and answers with its figures in a small message of their own.
#ifndef QUILLRUN_BENCH_READERFIGURES_H
#define QUILLRUN_BENCH_READERFIGURES_H

#include <cstdint>

namespace qrbench {

struct ReaderFigures {
    unsigned long long before = 0;
    unsigned long long after = 0;
    unsigned long long received = 0;
    unsigned long long badPages = 0;
};

constexpr std::uint32_t kReaderFiguresSize = 4 * 8;
constexpr std::uint32_t kReaderMessageSize = 64u << 20;

void MarkPages(unsigned char* message, std::uint32_t size);
unsigned long long BadPages(const unsigned char* message, std::uint32_t size);

void EncodeFigures(const ReaderFigures& figures, unsigned char* out); // kReaderFiguresSize bytes
ReaderFigures DecodeFigures(const unsigned char* in);

// The table of readers of one kReaderMessageSize message: its heading, then
// one line per reader, whose goal is growth within the message plus 1 MiB.
// PrintReader is false when the reader saw a damaged message.
void PrintReaderHeading();
bool PrintReader(const char* reader, const ReaderFigures& figures);

} // namespace qrbench

#endif
