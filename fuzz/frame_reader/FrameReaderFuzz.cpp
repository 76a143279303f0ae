// The frame reader against a peer that may send anything: ReadMessage on a
// handle record, and Read through a server endpoint, over a scripted pipe
// that serves the input's messages and failures.
//
// Input: a flags byte (bit 0: byte read mode; bit 1: through the endpoint),
// the limit (4 bytes), then events, each an op byte and what it needs:
//   op % 4 == 0  a frame: a 4-byte length message with the next 4 bytes, then
//                a body by the form byte that follows (form % 4: as long as
//                announced; shorter, or longer, by the next byte + 1; none)
//   op % 4 == 1  one message of as many raw bytes as the next byte says
//   op % 4 == 2  a failed read, its code picked by the next byte (995 is a
//                cancel: the next call goes on with the frame)
//   op % 4 == 3  an empty message
// Every call must leave the state code the outcome calls for, deliver the
// body's bytes exactly as the pipe served them or fail (13 for a frame that
// ends short in message read mode), read into no more than it allocated,
// allocate for a body only what the peer has sent of it (past a first piece),
// and nothing for a message over the limit.
#include "AllocationWatch.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "ScriptedPipe.h"

#include "Quillrun.h"
#include "transfer/ReadMessage.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

using fuzzcheck::Require;

namespace {

// Limits above this are read as this: a larger one only decides how much
// memory a run takes, not which path the reader follows.
constexpr int kLargestLimit = 1 << 16;
constexpr std::size_t kLargestBody = kLargestLimit + 256;
// What a failure may allocate besides a body: the exception and its text.
constexpr std::size_t kFailureBytes = 4096;
// What a reader may allocate for a long body before the peer has sent that
// much of it.
constexpr std::size_t kFirstPiece = quillrun::frames::kFirstPiece;
constexpr int kMostCalls = 64;

const DWORD kFailureCodes[] = {
    ERROR_BROKEN_PIPE, ERROR_PIPE_NOT_CONNECTED, ERROR_INVALID_HANDLE,   ERROR_NO_DATA,
    ERROR_MORE_DATA,   ERROR_NOT_ENOUGH_MEMORY,  ERROR_OPERATION_ABORTED};

std::vector<unsigned char> Body(std::size_t size, std::uint8_t salt) {
    std::vector<unsigned char> body(size);
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<unsigned char>(salt + i * 7);
    }
    return body;
}

void AddFrame(FuzzInput& input, scripted::Pipe& pipe, std::uint8_t salt) {
    const std::uint32_t announced = input.Word32();
    std::vector<unsigned char> length(4);
    std::memcpy(length.data(), &announced, sizeof announced);
    pipe.AddMessage(std::move(length));
    const std::uint8_t form = input.Byte();
    const std::size_t delta = std::size_t{input.Byte()} + 1;
    std::size_t size = std::min<std::size_t>(announced, kLargestBody);
    switch (form % 4) {
    case 0:
        break;
    case 1:
        size = size > delta ? size - delta : 0;
        break;
    case 2:
        size = std::min(size + delta, kLargestBody);
        break;
    default:
        return;
    }
    pipe.AddMessage(Body(size, salt));
}

void AddRawMessage(FuzzInput& input, scripted::Pipe& pipe) {
    std::vector<unsigned char> bytes(input.Byte());
    for (unsigned char& byte : bytes) {
        byte = input.Byte();
    }
    pipe.AddMessage(std::move(bytes));
}

void Script(FuzzInput& input, scripted::Pipe& pipe) {
    while (!input.Empty()) {
        const std::uint8_t op = input.Byte();
        switch (op % 4) {
        case 0:
            AddFrame(input, pipe, op);
            break;
        case 1:
            AddRawMessage(input, pipe);
            break;
        case 2:
            pipe.AddFailure(kFailureCodes[input.Byte() % std::size(kFailureCodes)]);
            break;
        default:
            pipe.AddMessage({});
            break;
        }
    }
}

// What one call of the reader gave.
struct Outcome {
    enum Kind { Delivered, Dropped, ReadFailed, NotAllocated } kind = Delivered;
    unsigned char* buffer = nullptr;
    int size = 0;
    DWORD code = 0;
};

// What the reader has taken of the frame at the front of the pipe, over the
// calls that read it: a cancelled call (995) leaves it to the next one.
struct FrameSoFar {
    std::vector<unsigned char> length; // its first 4 bytes
    std::vector<unsigned char> body;   // what came after them

    // Sorts the reads of one call into the frame's length and body.
    void Add(const std::vector<scripted::Read>& reads) {
        for (const scripted::Read& read : reads) {
            if (length.size() < 4) {
                Require(read.asked == 4 - length.size(),
                        "a read of the length asks for the rest of it");
                length.insert(length.end(), read.served.begin(), read.served.end());
            } else {
                body.insert(body.end(), read.served.begin(), read.served.end());
            }
        }
    }
    bool LengthTaken() const { return length.size() == 4; }
    int Announced() const {
        std::uint32_t value = 0;
        std::memcpy(&value, length.data(), sizeof value);
        return static_cast<int>(value);
    }
    void Forget() {
        length.clear();
        body.clear();
    }
};

void CheckOutcome(const Outcome& outcome, int limit, int state, const scripted::Pipe& pipe,
                  const std::vector<scripted::Read>& reads, const AllocationWatch& watch,
                  FrameSoFar& frame) {
    const std::size_t allocated = watch.Bytes(); // before the checks allocate themselves
    Require(!reads.empty(), "a call reads");
    Require(frame.LengthTaken() || reads[0].asked == 4 - frame.length.size(),
            "a call starts with the length, unless a cancelled one took it");
    for (const scripted::Read& read : reads) {
        Require(read.state == Reading, "the state is Reading while a call reads");
    }
    frame.Add(reads);
    const int announced = frame.LengthTaken() ? frame.Announced() : 0;
    const bool allocates = frame.LengthTaken() && announced >= 0 && announced <= limit;
    if (AllocationWatch::Counting()) {
        // Memory follows what the peer sent: a first piece before the body
        // has shown up, the whole body once it has.
        const std::size_t body = static_cast<std::size_t>(allocates ? announced : 0);
        const std::size_t allowed =
            std::min(body, kFirstPiece) + (frame.body.size() >= kFirstPiece ? body : 0);
        Require(allocated <= allowed + kFailureBytes,
                "a call allocates no more than what the peer sent of a body within the limit");
    }
    const scripted::Read& last = reads.back();
    switch (outcome.kind) {
    case Outcome::Delivered:
        Require(state == ReadDone, "a delivered message leaves ReadDone");
        Require(last.ok && allocates && outcome.size == announced,
                "a delivery has the announced length");
        Require(outcome.buffer != nullptr &&
                    frame.body.size() == static_cast<std::size_t>(announced) &&
                    std::equal(frame.body.begin(), frame.body.end(), outcome.buffer),
                "the delivered bytes are the pipe's, every one of them");
        break;
    case Outcome::Dropped:
        Require(state == ReadDone, "a dropped message leaves ReadDone");
        Require(frame.LengthTaken() && announced > limit && outcome.buffer == nullptr &&
                    outcome.size == 0,
                "only a message over the limit is dropped, and nothing is delivered");
        Require(last.ok, "a drop ends with a good read");
        if (pipe.ByteReadMode()) {
            Require(frame.body.size() == static_cast<std::size_t>(announced),
                    "in byte read mode a drop takes the announced length");
        } else {
            Require(pipe.AtMessageBoundary(), "in message read mode a drop takes the whole body");
        }
        break;
    case Outcome::ReadFailed:
        Require(state == Failed, "a failed read leaves Failed");
        if (last.ok) {
            Require(outcome.code == ERROR_INVALID_DATA && !pipe.ByteReadMode() &&
                        (!frame.LengthTaken() ||
                         frame.body.size() < static_cast<std::size_t>(announced)),
                    "a good read fails a call only as a frame that ended short, 13");
        } else {
            Require(outcome.code == last.code, "the exception has the failed read's code");
        }
        if (outcome.code == ERROR_OPERATION_ABORTED) {
            return; // the next call goes on with this frame
        }
        break;
    case Outcome::NotAllocated:
        Require(state == Reading, "a length that cannot be allocated leaves Reading");
        Require(frame.LengthTaken() && announced < 0 && frame.body.empty(),
                "only a negative length cannot be allocated, and its body stays");
        break;
    }
    frame.Forget();
}

// One call, its exceptions turned into outcomes; any other exception ends
// the process.
Outcome Attempt(const std::function<void(Outcome&)>& call) {
    Outcome outcome;
    try {
        call(outcome);
    } catch (const CNamedPipeIOException& failure) {
        outcome.kind = Outcome::ReadFailed;
        outcome.code = failure.GetErrorCode();
    } catch (const std::bad_alloc&) {
        outcome.kind = Outcome::NotAllocated;
    }
    return outcome;
}

void ReadRecord(scripted::Pipe& pipe, int limit) {
    CPipeHandle record;
    EndpointFrame frame;
    FrameSoFar frameSoFar;
    record.m_handle = scripted::PipeHandle();
    pipe.ObserveState([&record] { return record.m_state; });
    for (int call = 0; call < kMostCalls && !(call > 0 && pipe.Exhausted()); ++call) {
        AllocationWatch watch;
        Outcome outcome = Attempt([&](Outcome& result) {
            result.buffer = ReadMessage(record, frame, limit, &result.size);
            result.kind = result.buffer != nullptr ? Outcome::Delivered : Outcome::Dropped;
        });
        CheckOutcome(outcome, limit, record.m_state, pipe, pipe.TakeReads(), watch, frameSoFar);
        delete[] outcome.buffer;
    }
}

void ReadEndpoint(scripted::Pipe& pipe, int limit) {
    IProcessConnection* endpoint = ServerPipeNew(L"fuzz", 0, 0, limit, true);
    Require(endpoint != nullptr, "the scripted pipe makes an endpoint");
    pipe.ObserveState([endpoint] { return endpoint->GetState(); });
    FrameSoFar frameSoFar;
    unsigned char untouched = 0;
    for (int call = 0; call < kMostCalls && !(call > 0 && pipe.Exhausted()); ++call) {
        AllocationWatch watch;
        unsigned char* buffer = &untouched;
        Outcome outcome = Attempt([&](Outcome& result) {
            result.size = endpoint->Read(&buffer);
            result.buffer = buffer;
            result.kind = buffer != nullptr ? Outcome::Delivered : Outcome::Dropped;
        });
        if (outcome.kind == Outcome::ReadFailed || outcome.kind == Outcome::NotAllocated) {
            Require(buffer == &untouched, "a failed Read leaves the host's pointer");
            buffer = nullptr;
        }
        CheckOutcome(outcome, limit, endpoint->GetState(), pipe, pipe.TakeReads(), watch,
                     frameSoFar);
        endpoint->FreeBuffer(&buffer);
        Require(buffer == nullptr, "FreeBuffer nulls the host's pointer");
    }
    PipeDelete(&endpoint);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint8_t flags = input.Byte();
    const int limit = std::min(static_cast<int>(input.Word32()), kLargestLimit);
    scripted::Pipe pipe((flags & 1) != 0);
    Script(input, pipe);
    if ((flags & 2) != 0) {
        ReadEndpoint(pipe, limit);
    } else {
        ReadRecord(pipe, limit);
    }
    return 0;
}
