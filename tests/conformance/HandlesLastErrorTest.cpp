// Handles that are not pipe ends, CloseHandle, and the last error being the
// calling thread's own.
#include "Conformance.h"

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qrconf {
namespace {

// Every call that takes a pipe end.
struct PipeCall {
    // Becomes the first half of each case's name, so it must be unique in the table and hold just
    // letters, digits or underscores, as GoogleTest demands.
    const char* name;
    // The lambdas capture nothing, so they convert to this plain pointer and the row can be copied
    // into a test parameter.
    Outcome (*call)(HANDLE handle);
};

// Each row reduces its call to an Outcome, so that one test body can judge them all. Arguments
// other than the handle are valid, which leaves the handle as the one reason to fail.
const PipeCall kPipeCalls[] = {
    {"ReadFile", [](HANDLE handle) { return ReadText(handle).outcome; }},
    {"WriteFile", [](HANDLE handle) { return Write(handle, "lost"); }},
    {"FlushFileBuffers", [](HANDLE handle) { return Flush(handle); }},
    {"ConnectNamedPipe", [](HANDLE handle) { return Connect(handle); }},
    {"DisconnectNamedPipe", [](HANDLE handle) { return Disconnect(handle); }},
    {"SetNamedPipeHandleState",
     [](HANDLE handle) { return SetReadMode(handle, PIPE_READMODE_MESSAGE); }},
    {"GetNamedPipeHandleStateW",
     [](HANDLE handle) {
         Outcome outcome = HandleState(handle);
         outcome.count = 0; // the state, not a byte count
         return outcome;
     }},
    {"GetNamedPipeClientProcessId",
     [](HANDLE handle) {
         ULONG id = 0;
         // A known value goes in first, so that a failure that sets no last error shows up as
         // kPoison and not as some earlier call's code.
         SetLastError(kPoison);
         const BOOL ok = GetNamedPipeClientProcessId(handle, &id);
         return Outcome{ok, GetLastError(), 0};
     }},
    {"GetNamedPipeServerProcessId",
     [](HANDLE handle) {
         ULONG id = 0;
         SetLastError(kPoison);
         const BOOL ok = GetNamedPipeServerProcessId(handle, &id);
         return Outcome{ok, GetLastError(), 0};
     }},
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would print the
// bytes of the two pointers.
void PrintTo(const PipeCall& call, std::ostream* out) {
    *out << call.name;
}

// BadHandleCaseName uses these values as indexes, so a new kind needs its name at the same
// position in kinds there, and a case in MakeBadHandle.
enum class BadHandle { Null, PseudoHandle, ClosedServerEnd, ClosedClientEnd };

class BadHandles : public PipeTest,
                   public ::testing::WithParamInterface<std::tuple<PipeCall, BadHandle>> {
protected:
    // A value that is no open pipe end. A closed end is used at once, before
    // any other handle could take its value.
    HANDLE MakeBadHandle() {
        switch (std::get<1>(GetParam())) {
        case BadHandle::Null:
            return nullptr;
        case BadHandle::PseudoHandle:
            return INVALID_HANDLE_VALUE;
        case BadHandle::ClosedServerEnd:
            return Closed(NewInstance());
        case BadHandle::ClosedClientEnd: {
            // Kept in a member because a local would close the server end on return; this way the
            // client end is the only one closed when the call under test runs.
            m_server = NewInstance();
            return Closed(NewClient(false));
        }
        }
        return nullptr;
    }

private:
    // Takes ownership, and copies the value out before Close, so that the result does not depend
    // on what the owner holds afterwards.
    static HANDLE Closed(OwnedHandle handle) {
        HANDLE value = handle.Get();
        EXPECT_TRUE(Succeeded(handle.Close()));
        return value;
    }

    OwnedHandle m_server;
};

// The pseudo-handle differs from the other kinds: it stands for the current process, so it names a
// real object of the wrong type, and the pipe calls must still answer 6.
TEST_P(BadHandles, FailWith6) {
    const HANDLE handle = MakeBadHandle();
    EXPECT_TRUE(FailedWith(std::get<0>(GetParam()).call(handle), ERROR_INVALID_HANDLE));
}

// ReadFile with BadHandle::ClosedServerEnd, whose value is 2, becomes "ReadFile_ClosedServerEnd".
std::string
BadHandleCaseName(const ::testing::TestParamInfo<std::tuple<PipeCall, BadHandle>>& paramInfo) {
    static const char* const kinds[] = {"Null", "PseudoHandle", "ClosedServerEnd",
                                        "ClosedClientEnd"};
    return std::string(std::get<0>(paramInfo.param).name) + "_" +
           kinds[static_cast<int>(std::get<1>(paramInfo.param))];
}

// Nine calls times four kinds of handle make 36 cases.
INSTANTIATE_TEST_SUITE_P(
    Calls, BadHandles,
    ::testing::Combine(::testing::ValuesIn(kPipeCalls),
                       ::testing::Values(BadHandle::Null, BadHandle::PseudoHandle,
                                         BadHandle::ClosedServerEnd, BadHandle::ClosedClientEnd)),
    BadHandleCaseName);

using Handles = PipeTest;

TEST_F(Handles, CloseHandleRefusesNullAndClosedHandlesWith6) {
    EXPECT_TRUE(FailedWith(CloseHandleOutcome(nullptr), ERROR_INVALID_HANDLE));
    for (const bool serverEnd : {true, false}) {
        SCOPED_TRACE(serverEnd ? "server end" : "client end");
        OwnedHandle server = NewInstance();
        // For the server end, ownership moves to end and server is left empty. For the client end,
        // server stays open until the iteration finishes, so only the client's value goes stale.
        OwnedHandle end = serverEnd ? std::move(server) : NewClient(false);
        HANDLE value = end.Get();
        ASSERT_TRUE(Succeeded(end.Close()));
        // Nothing may be opened between the two closes: a new handle could take the same value,
        // and this close would then succeed on it.
        EXPECT_TRUE(FailedWith(CloseHandleOutcome(value), ERROR_INVALID_HANDLE));
    }
}

// INVALID_HANDLE_VALUE and the process pseudo-handle are the same value, so closing it is no
// error. The delivery afterwards shows that the open pipe ends survived.
TEST_F(Handles, ClosingThePseudoHandleOfTheProcessSucceedsAndChangesNothing) {
    EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
    Connection connection = NewConnection();
    EXPECT_TRUE(Succeeded(CloseHandleOutcome(INVALID_HANDLE_VALUE)));
    EXPECT_TRUE(Delivers(connection.client.Get(), connection.server.Get(), "still open"));
}

using LastError = PipeTest;

// Waits without a call that could set the last error itself (waits on a
// mutex may), for another thread to set `flag`.
bool SpinUntil(const std::atomic<bool>& flag) {
    // The bound turns a thread that never sets the flag into a false result instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + qrtest::Bound();
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The flags force one order: this thread sets kPoison, the other fails an open, this thread reads
// its own error and sets another, and the other reads its error again. Each thread thus looks
// after the other has changed its own value.
TEST_F(LastError, BelongsToTheCallingThread) {
    std::atomic<bool> poisoned{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> changed{false};
    // Plain variables suffice here: the other thread writes them, and this one reads them only
    // after join.
    DWORD afterFailure = 0;
    DWORD afterOthersChange = 0;
    const std::wstring path = Path();
    std::thread other([&] {
        SpinUntil(poisoned);
        afterFailure = OpenPipe(path).error;
        // Set only once the open has failed and its error is stored, so this thread cannot read
        // its own last error too early.
        failed = true;
        SpinUntil(changed);
        afterOthersChange = GetLastError();
    });
    SetLastError(kPoison);
    poisoned = true;
    ASSERT_TRUE(SpinUntil(failed));
    const DWORD mine = GetLastError();
    SetLastError(ERROR_PIPE_BUSY);
    changed = true;
    other.join();
    EXPECT_EQ(afterFailure, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(mine, kPoison) << "another thread's failure changed this thread's last error";
    // With one value shared by both threads, the other would find 231 (ERROR_PIPE_BUSY) here
    // instead of its own 2.
    EXPECT_EQ(afterOthersChange, ERROR_FILE_NOT_FOUND)
        << "this thread's SetLastError changed another thread's";
}

// Both process ids, asked from either end.
Outcome ProcessId(HANDLE handle, BOOL(WINAPI* ask)(HANDLE, PULONG), ULONG* id) {
    SetLastError(kPoison);
    const BOOL ok = ask(handle, id);
    return Outcome{ok, GetLastError(), 0};
}

// What one end answers about either process once the client end has closed
// or the server end has disconnected: 0 for this process's id, else the
// error.
struct LaterAnswer {
    // Also selects the action in ExpectAnswers: exactly "client closed" closes the client, and
    // other text disconnects the server.
    const char* after;
    End asked;
    BOOL(WINAPI* ask)(HANDLE, PULONG);
    DWORD error;
};

class ProcessIds : public PipeTest {
protected:
    // Each answer from a connection of its own.
    void ExpectAnswers(const std::vector<LaterAnswer>& answers) {
        for (const LaterAnswer& answer : answers) {
            SCOPED_TRACE(std::string(answer.after) + ", asked at the " +
                         (answer.asked == End::Server ? "server" : "client") + " end for the " +
                         (answer.ask == &GetNamedPipeClientProcessId ? "client's" : "server's") +
                         " id");
            // A fresh connection for each row, since closing or disconnecting would spoil it for
            // the next.
            Connection connection = NewConnection();
            if (std::string(answer.after) == "client closed") {
                ASSERT_TRUE(Succeeded(connection.client.Close()));
            } else {
                ASSERT_TRUE(Succeeded(qrconf::Disconnect(connection.server.Get())));
            }
            // Starts as kPoison so that a failing call that writes the id anyway is noticed.
            ULONG id = kPoison;
            const Outcome outcome = ProcessId(connection.Of(answer.asked).Get(), answer.ask, &id);
            if (answer.error == 0) {
                EXPECT_TRUE(Succeeded(outcome));
                // Both ends belong to this process, so the client's and the server's id are equal;
                // the check cannot tell one from the other.
                EXPECT_EQ(id, CurrentProcessId());
            } else {
                EXPECT_TRUE(FailedWith(outcome, answer.error));
                EXPECT_EQ(id, kPoison) << "a failed call wrote the id";
            }
        }
    }
};

constexpr BOOL(WINAPI* kProcessIdCalls[])(HANDLE, PULONG) = {&GetNamedPipeClientProcessId,
                                                             &GetNamedPipeServerProcessId};

// Two ends times two questions give four answers, all this process's id.
TEST_F(ProcessIds, EitherEndTellsBoth) {
    Connection connection = NewConnection();
    for (HANDLE end : {connection.server.Get(), connection.client.Get()}) {
        for (auto ask : kProcessIdCalls) {
            ULONG id = 0;
            EXPECT_TRUE(Succeeded(ProcessId(end, ask, &id)));
            EXPECT_EQ(id, CurrentProcessId());
        }
    }
}

// The ends are connected and valid, so the missing output pointer is the only thing to refuse.
TEST_F(ProcessIds, ANullPointerHasNoRoomForTheId) {
    if (UnderWine()) {
        GTEST_SKIP() << "Wine 8.0 gives 1784; Windows' own pipe tests expect 122";
    }
    Connection connection = NewConnection();
    for (HANDLE end : {connection.server.Get(), connection.client.Get()}) {
        for (auto ask : kProcessIdCalls) {
            EXPECT_TRUE(FailedWith(ProcessId(end, ask, nullptr), ERROR_INSUFFICIENT_BUFFER));
        }
    }
}

// A server end keeps both ids while its client has only closed: the instance
// is still connected until the server disconnects it. A disconnected
// instance still knows its own process.
TEST_F(ProcessIds, TheServerEndKnowsItsClientUntilItDisconnectsAndItselfAfter) {
    // The client end is not asked after "client closed", as its handle is gone by then.
    ExpectAnswers({
        {"client closed", End::Server, &GetNamedPipeClientProcessId, 0},
        {"client closed", End::Server, &GetNamedPipeServerProcessId, 0},
        {"server disconnected", End::Server, &GetNamedPipeServerProcessId, 0},
    });
}

// A disconnected instance has no client any more (1168), and its client
// learns that it is no longer connected (233), whichever id it asks for.
TEST_F(ProcessIds, AfterADisconnectTheServerEndHasNoClientAndItsClientIsNotConnected) {
    if (UnderWine()) {
        GTEST_SKIP() << "Wine 8.0 still tells both ids; Windows' own pipe tests expect 1168 on "
                        "the server end and 233 on the client end";
    }
    // The server's question about its own id is left out here because it still succeeds, as the
    // test before this one expects.
    ExpectAnswers({
        {"server disconnected", End::Server, &GetNamedPipeClientProcessId, ERROR_NOT_FOUND},
        {"server disconnected", End::Client, &GetNamedPipeClientProcessId,
         ERROR_PIPE_NOT_CONNECTED},
        {"server disconnected", End::Client, &GetNamedPipeServerProcessId,
         ERROR_PIPE_NOT_CONNECTED},
    });
}

} // namespace
} // namespace qrconf
