/*
 * Decodes fuzz input into integers, byte runs and page writes, and carries a page write out on a
 * SharedState. ReadPageWrite touches no page; Apply finds the target through FieldAt, so a write
 * can be decoded well before it is applied.
 */
#include "InputParts.h"

#include <atomic>

namespace handshakefuzz {

// Two statements fix the order of the draws: the first word is the low half.
std::uint64_t Word64(FuzzInput& input) {
    const std::uint64_t low = input.Word32();
    return low | std::uint64_t{input.Word32()} << 32;
}

std::uint16_t Word16(FuzzInput& input) {
    return static_cast<std::uint16_t>(input.Byte() | input.Byte() << 8);
}

std::vector<unsigned char> Bytes(FuzzInput& input, std::size_t count) {
    std::vector<unsigned char> bytes(count);
    for (unsigned char& byte : bytes) {
        byte = input.Byte();
    }
    return bytes;
}

// 127 gives 127 bytes, 128 gives 1 KiB and 255 gives 128 KiB.
std::size_t Amount(std::uint8_t amount) {
    return amount < 128 ? amount : (amount - 127u) * 1024u;
}

namespace {

// FieldAt sets exactly one of the two pointers, and Apply relies on that to choose the width.
struct FieldRef {
    std::atomic<std::uint32_t>* word = nullptr;
    std::atomic<std::uint64_t>* wide = nullptr;
};

FieldRef FieldAt(SharedState& page, unsigned field) {
    if (field == 0) {
        return {&page.flags, nullptr};
    }
    // Stream fields count from 1, after the flags: field kPerStream is the first stream's last,
    // and kPerStream + 1 the second stream's first.
    SharedState::Stream& stream = page.streams[(field - 1) / kPerStream];
    switch (static_cast<Counter>((field - 1) % kPerStream)) {
    case Counter::Head:
        return {nullptr, &stream.head};
    case Counter::WriterWaiting:
        return {&stream.writerWaiting, nullptr};
    case Counter::WakeAtMessages:
        return {nullptr, &stream.wakeAtMessages};
    case Counter::WakeAtBytes:
        return {nullptr, &stream.wakeAtBytes};
    case Counter::WakeAtTail:
        return {nullptr, &stream.wakeAtTail};
    case Counter::Quota:
        return {&stream.quota, nullptr};
    case Counter::Tail:
        return {nullptr, &stream.tail};
    case Counter::ConsumedMessages:
        return {nullptr, &stream.consumedMessages};
    case Counter::ConsumedBytes:
        return {nullptr, &stream.consumedBytes};
    default:
        return {&stream.readerWaiting, nullptr};
    }
}

} // namespace

PageWrite ReadPageWrite(FuzzInput& input) {
    PageWrite write;
    write.field = static_cast<std::uint8_t>(input.Byte() % kFields);
    write.form = input.Byte();
    // Form 3 draws a byte too, though Apply ignores it.
    write.value = write.form % 4 == 0 ? Word64(input) : input.Byte();
    return write;
}

void Apply(SharedState& page, const PageWrite& write) {
    const FieldRef field = FieldAt(page, write.field);
    const std::uint64_t present = field.wide != nullptr ? field.wide->load() : field.word->load();
    std::uint64_t value = write.value;
    switch (write.form % 4) {
    case 2:
        // Form 2 adds and form 6 subtracts. The arithmetic is unsigned and wraps, so 0 less 1
        // becomes all ones.
        value = (write.form & 4) != 0 ? present - write.value : present + write.value;
        break;
    case 3:
        value = ~std::uint64_t{0};
        break;
    default:
        break;
    }
    if (field.wide != nullptr) {
        field.wide->store(value);
    } else {
        // A 32-bit field keeps the low half of the value.
        field.word->store(static_cast<std::uint32_t>(value));
    }
}

} // namespace handshakefuzz
