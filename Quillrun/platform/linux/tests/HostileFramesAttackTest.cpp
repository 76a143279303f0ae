// What a server of another local account can send root's library client
// as frames: parts of a body with waits between them (a byte-mode client),
// a negative length, a length with no body, a body shorter than its length,
// a frame split by root's cancel, and data that never stops. Root's Read
// must take whole frames or fail with a code, commit no memory on the
// server's word, and end within moments of root's cancel or close. The
// server is a helper that becomes `nobody` or the test account and writes
// the pipe through the layer.
#include "AttackerTools.h"
#include "BoundedCall.h"
#include "TestSupport.h"

#include <Quillrun.h>
#include <gtest/gtest.h>
#include <win32_api.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qrattack;

// FrameServer <account> <pipe path> <step>...: serves the pipe as the
// account, to anyone, and once root's client is on makes each step:
//   l<n>        a length message of n (signed)
//   m<n>:<b>    a message of n bytes of value b
//   flush       waits until root has read all so far, and says "flushed"
//   await       takes one frame of root's (two messages)
//   endless     messages of 64 KiB for as long as root takes them; says
//               "flowing" once root has taken a megabyte of them
//   empties     empty messages for as long as root takes them; says
//               "flowing" once root has taken a thousand
// Then holds on until it is ended.
QR_TEST_HELPER(FrameServer) {
    if (!BecomeAttacker(args.at(0))) {
        return 2;
    }
    const std::wstring path = qrtest::Widen(args.at(1));
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE); // everyone
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 1 << 20,
                                         1 << 20, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
        qrtest::Signal("error " + std::to_string(GetLastError()));
        return 1;
    }
    qrtest::Signal("listening");
    ConnectNamedPipe(pipe, nullptr);
    DWORD count = 0;
    std::vector<unsigned char> bytes;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& step = args[i];
        if (step[0] == 'l') {
            const std::int32_t length = std::stoi(step.substr(1));
            WriteFile(pipe, &length, sizeof length, &count, nullptr);
        } else if (step[0] == 'm') {
            const std::size_t colon = step.find(':');
            bytes.assign(std::stoul(step.substr(1, colon - 1)),
                         static_cast<unsigned char>(std::stoul(step.substr(colon + 1))));
            WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
        } else if (step == "flush") {
            FlushFileBuffers(pipe);
            qrtest::Signal("flushed");
        } else if (step == "await") {
            bytes.resize(1 << 16);
            ReadFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
            ReadFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
        } else if (step == "empties") {
            for (int written = 0; WriteFile(pipe, bytes.data(), 0, &count, nullptr); ++written) {
                if (written == 1000) {
                    qrtest::Signal("flowing");
                }
            }
        } else if (step == "endless") {
            bytes.assign(1 << 16, 0x55);
            for (int written = 0;
                 WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
                 ++written) {
                if (written == 16) {
                    qrtest::Signal("flowing");
                }
            }
        }
    }
    for (;;) {
        pause();
    }
}

// Root's peak resident memory so far.
std::size_t PeakKb() {
    std::ifstream status("/proc/self/status");
    for (std::string field; status >> field;) {
        if (field == "VmHWM:") {
            std::size_t kb = 0;
            status >> kb;
            return kb;
        }
    }
    return 0;
}

// What one Read of root's gave: "<size> <first byte>", "dropped", "pipe
// <code> <state>" or "memory <state>".
std::string ReadOnce(IProcessConnection& client) {
    unsigned char* buffer = nullptr;
    try {
        const int size = client.Read(&buffer);
        std::string outcome = buffer == nullptr ? "dropped"
                                                : std::to_string(size) + " " +
                                                      std::to_string(size > 0 ? buffer[0] : 0);
        // Every byte is the first one's: nothing padded, nothing shifted.
        for (int i = 1; i < size; ++i) {
            if (buffer[i] != buffer[0]) {
                outcome += " damaged at " + std::to_string(i);
                break;
            }
        }
        client.FreeBuffer(&buffer);
        return outcome;
    } catch (const CNamedPipeIOException& e) {
        return "pipe " + std::to_string(e.GetErrorCode()) + " " + std::to_string(client.GetState());
    } catch (const std::bad_alloc&) {
        return "memory " + std::to_string(client.GetState());
    }
}

// Cancels root's call on `thread` again and again until it has `ended`, or,
// with `once`, until a cancel lands (CancelSynchronousIo says TRUE): a host
// may trust that one to end the call.
void CancelUntil(DWORD thread, const std::atomic<bool>& ended, bool once) {
    const HANDLE handle = OpenThread(THREAD_TERMINATE, FALSE, thread);
    while (!ended) {
        if (CancelSynchronousIo(handle) && once) {
            break;
        }
        std::this_thread::yield();
    }
    CloseHandle(handle);
}

// What root does to its first Read: nothing; cancel it once the server has
// flushed; cancel it (until it ends, or once), or close its handle, once the
// server's data flows.
enum class Interrupt {
    None,
    CancelAfterFlush,
    CancelWhileFlowing,
    CancelOnceWhileFlowing,
    CloseWhileFlowing
};

struct FramesCase {
    const char* name;
    const char* account;
    bool byteMode; // root's client opened with TryConnect
    std::vector<std::string> steps;
    Interrupt interrupt;
    // What root's Reads give, in turn ("write" between them: root sends a
    // frame, which the server awaits; "a|b": either one).
    std::vector<std::string> reads;
};

void PrintTo(const FramesCase& attack, std::ostream* out) {
    *out << attack.name;
}

class HostileFrames : public ::testing::TestWithParam<FramesCase> {};

TEST_P(HostileFrames, RootTakesWholeFramesOrFailsWithACode) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the attacker is another account, after setuid";
    }
    const FramesCase& attack = GetParam();
    const std::string path = "\\\\.\\pipe\\" + qrtest::Narrow(qrtest::UniquePipeName("frames"));
    std::vector<std::string> args{attack.account, path};
    args.insert(args.end(), attack.steps.begin(), attack.steps.end());
    auto server = qrtest::ChildProcess::StartHelper("FrameServer", args);
    ASSERT_TRUE(server->WaitForLine("listening")) << server->Output();
    const std::wstring name = qrtest::Widen(path.substr(9)); // after "\\.\pipe\"
    IProcessConnection* client = ClientPipeNew(name.c_str(), nullptr);
    if (attack.byteMode) {
        ASSERT_TRUE(client->TryConnect());
    } else {
        ASSERT_NO_THROW(client->Connect());
    }
    const std::size_t peakBefore = PeakKb();
    std::vector<std::string> outcomes;
    for (const std::string& expected : attack.reads) {
        if (expected == "write") {
            client->Write(reinterpret_cast<const unsigned char*>("go"), 2);
            outcomes.push_back("write");
            continue;
        }
        if (attack.interrupt == Interrupt::None || outcomes.size() > 0) {
            outcomes.push_back(ReadOnce(*client));
            continue;
        }
        // The first Read, on a thread of its own, interrupted by root itself.
        const auto tid = std::make_shared<std::atomic<DWORD>>(0);
        const auto ended = std::make_shared<std::atomic<bool>>(false);
        const auto outcome = std::make_shared<std::string>();
        qrtest::BoundedCall read([client, tid, ended, outcome] {
            *tid = GetCurrentThreadId();
            *outcome = ReadOnce(*client);
            *ended = true;
        });
        EXPECT_TRUE(server->WaitForLine(
            attack.interrupt == Interrupt::CancelAfterFlush ? "flushed" : "flowing"))
            << server->Output();
        while (*tid == 0) {
            std::this_thread::yield();
        }
        const auto interruptedAt = std::chrono::steady_clock::now();
        if (attack.interrupt == Interrupt::CloseWhileFlowing) {
            client->Close();
        } else {
            CancelUntil(*tid, *ended, attack.interrupt == Interrupt::CancelOnceWhileFlowing);
        }
        ASSERT_TRUE(read.EndsWithinTheBound()) << "root's Read went on after it was stopped";
        RecordProperty("interrupt_to_end_us",
                       std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - interruptedAt)
                                          .count()));
        outcomes.push_back(*outcome);
    }
    RecordProperty("peak_rise_kb", std::to_string(PeakKb() - peakBefore));
    ASSERT_EQ(outcomes.size(), attack.reads.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const std::string alternatives = "|" + attack.reads[i] + "|";
        EXPECT_NE(alternatives.find("|" + outcomes[i] + "|"), std::string::npos)
            << "read " << i << ": " << outcomes[i] << ", not " << attack.reads[i];
    }
    // A stream that flows costs what root took of it before its cancel,
    // which the machine's load decides; every other frame a constant.
    const bool flows = attack.interrupt == Interrupt::CancelWhileFlowing ||
                       attack.interrupt == Interrupt::CancelOnceWhileFlowing ||
                       attack.interrupt == Interrupt::CloseWhileFlowing;
    if (!flows) {
        EXPECT_LT(PeakKb() - peakBefore, 64u << 10) << "KiB over the start";
    }
    client->Close();
    PipeDelete(&client);
    server->Kill();
}

const FramesCase kFrames[] = {
    {"ByteModeBodyInPartsWithAWaitBetween",
     "nobody",
     true,
     {"l1000", "m600:7", "flush", "m400:7", "l3", "m3:2"},
     Interrupt::None,
     {"1000 7", "3 2"}},
    {"NegativeLength", "quillrun-test", false, {"l-1", "m4:9"}, Interrupt::None, {"memory 8"}},
    {"LargestLengthWithNoBody",
     "nobody",
     false,
     {"l2147483647", "l3", "m3:2"},
     Interrupt::None,
     {"pipe 13 1"}},
    {"BodyShorterThanItsLength",
     "quillrun-test",
     false,
     {"l4096", "m100:7", "l3", "m3:2"},
     Interrupt::None,
     {"pipe 13 1", "3 2"}},
    {"CancelBetweenTheLengthAndTheBody",
     "nobody",
     false,
     {"l3000", "flush", "await", "m3000:6", "l3", "m3:2"},
     Interrupt::CancelAfterFlush,
     {"pipe 995 1", "write", "3000 6", "3 2"}},
    {"CancelWhileDataKeepsFlowing",
     "quillrun-test",
     true,
     {"l2147483647", "endless"},
     Interrupt::CancelWhileFlowing,
     {"pipe 995 1"}},
    // A peer whose every message is empty keeps a byte-mode Read reading
    // the length for good; a host that cancels once, when its cancel lands,
    // must see that Read end.
    {"OneCancelWhileEmptyMessagesKeepComing",
     "nobody",
     true,
     {"empties"},
     Interrupt::CancelOnceWhileFlowing,
     {"pipe 995 1"}},
    {"CloseWhileDataKeepsFlowing",
     "nobody",
     true,
     {"l2147483647", "endless"},
     Interrupt::CloseWhileFlowing,
     // Closed while a read waits, or between two of them; the close's own
     // state code may come last.
     {"pipe 109 1|pipe 6 1|pipe 109 17|pipe 6 17"}},
};

INSTANTIATE_TEST_SUITE_P(Attacks, HostileFrames, ::testing::ValuesIn(kFrames),
                         [](const ::testing::TestParamInfo<FramesCase>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
