// A ring end checks the count its peer publishes against its own: a count
// no honest peer could have published makes the look fail, and a count at
// the very edge of what is possible does not.
#include "Ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using qrlinux::RingReader;
using qrlinux::RingWriter;

constexpr std::size_t kCapacity = 16;
constexpr std::uint64_t kFar = ~std::uint64_t{0};

// The reader has seen the writer's head at `seenHead` and taken `taken`
// bytes of it; then the writer publishes `forgedHead`.
struct ReaderCase {
    const char* name;
    std::uint64_t seenHead;
    std::uint64_t taken;
    std::uint64_t forgedHead;
    bool accepted;
    std::size_t available; // when accepted
};

void PrintTo(const ReaderCase& row, std::ostream* out) {
    *out << row.name;
}

class ForgedHead : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ForgedHead, IsAcceptedOnlyWhenAWriterCouldHavePublishedIt) {
    const ReaderCase& row = GetParam();
    std::atomic<std::uint64_t> head{row.seenHead};
    std::atomic<std::uint64_t> tail{0};
    std::vector<unsigned char> ring(kCapacity);
    std::vector<unsigned char> out(kCapacity);
    RingReader reader(head, tail, ring.data(), kCapacity);
    std::size_t count = 0;
    ASSERT_TRUE(reader.Available(count));
    reader.Take(out.data(), static_cast<std::size_t>(row.taken));
    ASSERT_EQ(tail.load(), row.taken);

    head.store(row.forgedHead);
    count = 12345;
    EXPECT_EQ(reader.Available(count), row.accepted);
    EXPECT_EQ(count, row.accepted ? row.available : 0);
}

const ReaderCase kReaderCases[] = {
    {"NothingWritten", 0, 0, 0, true, 0},
    {"ExactlyTheCapacityAhead", 0, 0, kCapacity, true, kCapacity},
    {"MoreThanTheCapacityAhead", 0, 0, kCapacity + 1, false, 0},
    {"TheCapacityAheadOfWhatWasTaken", 10, 10, 10 + kCapacity, true, kCapacity},
    {"MoreThanTheCapacityAheadOfWhatWasTaken", 10, 10, 10 + kCapacity + 1, false, 0},
    {"TheSameHeadAgain", 10, 4, 10, true, 6},
    {"BackwardsButPastWhatWasTaken", 10, 4, 9, false, 0},
    {"BackwardsBehindWhatWasTaken", 10, 10, 3, false, 0},
    {"AtTheEndOfTheCounts", 0, 0, kFar, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Counts, ForgedHead, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& row) {
                             return std::string(row.param.name);
                         });

// The writer has put `put` bytes and seen the reader's tail at `seenTail`;
// then the reader publishes `forgedTail`.
struct WriterCase {
    const char* name;
    std::uint64_t put;
    std::uint64_t seenTail;
    std::uint64_t forgedTail;
    bool accepted;
    std::size_t room; // when accepted
};

void PrintTo(const WriterCase& row, std::ostream* out) {
    *out << row.name;
}

class ForgedTail : public ::testing::TestWithParam<WriterCase> {};

TEST_P(ForgedTail, IsAcceptedOnlyWhenAReaderCouldHavePublishedIt) {
    const WriterCase& row = GetParam();
    std::atomic<std::uint64_t> head{0};
    std::atomic<std::uint64_t> tail{row.seenTail};
    std::vector<unsigned char> ring(kCapacity);
    const std::vector<unsigned char> in(kCapacity, 'x');
    RingWriter writer(head, tail, ring.data(), kCapacity);
    writer.Put(in.data(), static_cast<std::size_t>(row.put));
    writer.Publish();
    std::size_t count = 0;
    ASSERT_TRUE(writer.Room(count));
    ASSERT_EQ(head.load(), row.put);

    tail.store(row.forgedTail);
    count = 12345;
    EXPECT_EQ(writer.Room(count), row.accepted);
    EXPECT_EQ(count, row.accepted ? row.room : 0);
}

const WriterCase kWriterCases[] = {
    {"NothingWritten", 0, 0, 0, true, kCapacity},
    {"Full", kCapacity, 0, 0, true, 0},
    {"AllTaken", 10, 4, 10, true, kCapacity},
    {"TheSameTailAgain", 10, 4, 4, true, kCapacity - 6},
    {"AheadOfTheHead", 10, 4, 11, false, 0},
    {"BackwardsButWithinTheRing", 10, 4, 3, false, 0},
    {"AtTheEndOfTheCounts", 10, 4, kFar, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Counts, ForgedTail, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase>& row) {
                             return std::string(row.param.name);
                         });

// Messages as Channel frames them (a 4-byte length, then the body), 11
// bytes each, so that over 16 of them one starts at every place in the ring
// and its length and its body are split over the ring's end at every place.
TEST(Ring, CarriesMessagesAcrossItsEnd) {
    std::atomic<std::uint64_t> head{0};
    std::atomic<std::uint64_t> tail{0};
    std::vector<unsigned char> ring(kCapacity, 0xEE);
    RingWriter writer(head, tail, ring.data(), kCapacity);
    RingReader reader(head, tail, ring.data(), kCapacity);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (std::size_t round = 0; round < kCapacity; ++round) {
        const std::string body = letters.substr(round, 7);
        const std::uint32_t length = static_cast<std::uint32_t>(body.size());
        std::size_t room = 0;
        ASSERT_TRUE(writer.Room(room));
        ASSERT_EQ(room, kCapacity);
        writer.Put(reinterpret_cast<const unsigned char*>(&length), sizeof length);
        writer.Put(reinterpret_cast<const unsigned char*>(body.data()), body.size());
        writer.Publish();

        std::size_t available = 0;
        ASSERT_TRUE(reader.Available(available));
        ASSERT_EQ(available, sizeof length + body.size());
        unsigned char header[sizeof length];
        reader.Take(header, sizeof header);
        EXPECT_EQ(std::memcmp(header, &length, sizeof length), 0) << "round " << round;
        std::string got(body.size(), '\0');
        reader.Take(reinterpret_cast<unsigned char*>(&got[0]), got.size());
        EXPECT_EQ(got, body) << "round " << round;
    }
    EXPECT_EQ(tail.load(), kCapacity * 11);
}

} // namespace
