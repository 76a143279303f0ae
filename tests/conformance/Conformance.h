// What the conformance tests share. Every platform call goes through a
// wrapper that poisons the thread's last error and the byte count first and
// reports what the call left in both, so that a call that forgets to set one,
// or sets it where Windows leaves it alone, is seen.
#ifndef QUILLRUN_TESTS_CONFORMANCE_H
#define QUILLRUN_TESTS_CONFORMANCE_H

#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>

namespace qrconf {

// Written into the last error and into every byte count before a call.
constexpr DWORD kPoison = 0xdeadbeef;

// The Win32 implementation under test is Wine's (checked at run time).
bool UnderWine();
// The platform is our Linux layer.
constexpr bool OnLinux() {
#if defined(_WIN32)
    return false;
#else
    return true;
#endif
}

using qrprocess::CurrentProcessId;

// A time-out for WaitNamedPipeW that only a hang reaches.
DWORD BoundTimeOut();

// "\\.\pipe\" + name.
std::wstring PipePath(const std::wstring& name);

// `size` bytes that differ from any shifted copy of themselves, to see that a
// long message arrives whole and in order.
std::string Pattern(std::size_t size);

// What one call left behind.
struct Outcome {
    BOOL ok = FALSE;
    DWORD error = 0; // the last error after the call
    DWORD count = 0; // the byte count, for reads and writes
};
std::ostream& operator<<(std::ostream& out, const Outcome& outcome);

// TRUE with the last error untouched (and the byte count given).
::testing::AssertionResult Succeeded(const Outcome& outcome);
::testing::AssertionResult Succeeded(const Outcome& outcome, DWORD count);
// FALSE with exactly `error` and a byte count of 0.
::testing::AssertionResult FailedWith(const Outcome& outcome, DWORD error);
// FALSE with 234 and `count` bytes delivered: a message longer than the buffer.
::testing::AssertionResult MoreData(const Outcome& outcome, DWORD count);

Outcome Read(HANDLE handle, void* buffer, DWORD size);
Outcome Write(HANDLE handle, const void* data, DWORD size);
Outcome Write(HANDLE handle, const std::string& data);
Outcome Flush(HANDLE handle);
Outcome Connect(HANDLE handle);
Outcome Disconnect(HANDLE handle);
Outcome WaitForPipe(const std::wstring& path, DWORD timeOut);
Outcome SetReadMode(HANDLE handle, DWORD mode);
// ok and error as usual; count holds the state GetNamedPipeHandleStateW reported.
Outcome HandleState(HANDLE handle);
Outcome CloseHandleOutcome(HANDLE handle);

// One read of at most `size` bytes, with what it delivered.
struct Received {
    Outcome outcome;
    std::string data;
};
Received ReadText(HANDLE handle, DWORD size = 4096);

// A handle that is closed when it goes, unless Close() or Release() came first.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : m_handle(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : m_handle(other.Release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle();

    HANDLE Get() const { return m_handle; }
    bool Valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    Outcome Close(); // closes now; the handle is gone afterwards
    HANDLE Release();

private:
    HANDLE m_handle = nullptr;
};

// What CreateNamedPipeW or CreateFileW left: the handle and the last error.
struct Opened {
    OwnedHandle handle;
    DWORD error = 0;
};
// A valid handle and the last error set to 0.
::testing::AssertionResult Created(const Opened& opened);
// INVALID_HANDLE_VALUE with exactly `error`.
::testing::AssertionResult RefusedWith(const Opened& opened, DWORD error);

struct ServerOptions {
    DWORD pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
    DWORD maxInstances = PIPE_UNLIMITED_INSTANCES;
    DWORD bufferSize = 4096; // both directions
    DWORD defaultTimeOut = NMPWAIT_WAIT_FOREVER;
    LPSECURITY_ATTRIBUTES security = nullptr;
};
Opened CreateInstance(const std::wstring& path, const ServerOptions& options = {});
// Opens for reading and writing, as the library's client does.
Opened OpenPipe(const std::wstring& path);

// A blocking call made on a thread of its own, so that the test can wait for
// it with a bound. A call that may return only once the test has done
// something (read the last data, freed an instance) is told so by Release()
// just before that; ReturnedEarly() then says whether it returned before.
// That catches a call that fails to block however the threads run.
class Background {
public:
    explicit Background(std::function<Outcome()> call);
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    // A call still blocked here would block the test program for good: the
    // program ends with a message instead (the test has failed already).
    ~Background();

    // Waits until the thread is about to make the call. Whether it is blocked
    // in it already cannot be seen from outside.
    bool WaitStarted(std::chrono::milliseconds bound = qrtest::Bound()) {
        return m_started.WaitFor(bound);
    }
    // Waits until the call has returned or its thread is asleep in the
    // system, which on Linux the kernel shows (/proc): a blocking call has
    // then most likely reached its wait. Windows shows no thread's state
    // like that, so there it only waits for the start.
    bool WaitAsleep(std::chrono::milliseconds bound = qrtest::Bound());
    void Release() { m_released = true; }
    // After WaitStarted(): the id of the thread that makes the call.
    DWORD CallerId() const { return m_callerId; }
    // Waits for the call; a call that never returns fails the test.
    Outcome Result(std::chrono::milliseconds bound = qrtest::Bound());
    // After Result(): the call returned before Release().
    bool ReturnedEarly() const { return m_early; }

private:
    std::atomic<DWORD> m_callerId{0};
    qrtest::Event m_started;
    qrtest::Event m_done;
    std::atomic<bool> m_returned{false};
    std::atomic<bool> m_released{false};
    bool m_early = false;
    Outcome m_outcome;
    long m_threadId = 0; // the kernel's id of the thread, on Linux
    std::thread m_thread;
};

// One end of a connection, for cases that run from either end.
enum class End { Server, Client };
void PrintTo(End end, std::ostream* out);
std::string EndName(const ::testing::TestParamInfo<End>& paramInfo);

// The name of a parameterised case whose row has a `name`.
template <typename Row> std::string RowName(const ::testing::TestParamInfo<Row>& paramInfo) {
    return paramInfo.param.name;
}

// Writes `text` as one message at `from` and expects it read whole at `to`.
::testing::AssertionResult Delivers(HANDLE from, HANDLE to, const std::string& text);

// Every test gets a pipe name of its own and creates its ends through here.
class PipeTest : public ::testing::Test {
public:
    struct Connection {
        OwnedHandle server;
        OwnedHandle client;

        OwnedHandle& Of(End end) { return end == End::Server ? server : client; }
        OwnedHandle& PeerOf(End end) { return end == End::Server ? client : server; }
    };

protected:
    std::wstring Path() const { return PipePath(m_name); }
    // A new instance of this test's pipe; fails the test if it is refused.
    OwnedHandle NewInstance(const ServerOptions& options = {});
    // A client end of this test's pipe, switched to message read mode unless
    // asked for byte mode.
    OwnedHandle NewClient(bool messageMode = true);

    // An instance with a client connected to it.
    Connection NewConnection(bool messageMode = true, const ServerOptions& options = {});

    const std::wstring m_name = qrtest::UniquePipeName("conf");
};

} // namespace qrconf

#endif
