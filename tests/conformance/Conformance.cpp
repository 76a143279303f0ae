/*
 * Makes the tests' named pipe calls and turns what each leaves behind into an Outcome, Received or
 * Opened value, which the assertion helpers then compare field by field. Calls on a handle or a
 * path go through Poisoned, while CreateInstance and OpenPipe do the same steps themselves because
 * they return a handle. Background runs one such call on a second thread and hands its Outcome
 * back through an event. PipeTest builds a connection in a fixed order: the server instance, then
 * the client, then a Connect that has to find the client already there.
 */
#include "Conformance.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#if !defined(_WIN32)
#include <fstream>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qrconf {

bool UnderWine() {
#if defined(_WIN32)
    // GetModuleHandleA takes no reference on the module, so there is nothing to free. Wine's ntdll
    // exports wine_get_version and the one of Windows does not.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// WaitNamedPipeW takes milliseconds and the cast drops the unit, so qrtest::Bound() has to count
// in milliseconds.
DWORD BoundTimeOut() {
    return static_cast<DWORD>(qrtest::Bound().count());
}

std::wstring PipePath(const std::wstring& name) {
    return L"\\\\.\\pipe\\" + name;
}

// A xorshift generator with a fixed seed, so each run gets the same bytes. They may include zero
// bytes, so the result has to be handled by its size, not as a C string.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // The state must not start at 0: shifts and XORs would keep it there and every byte would be
    // 0.
    std::uint32_t state = 0x9e3779b9u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xffu);
    }
    return bytes;
}

// A poisoned field prints as 3735928559 with "(untouched)" after it, which tells a value the call
// never set from one it set wrongly.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << (outcome.ok ? "TRUE" : "FALSE") << ", last error " << outcome.error
               << (outcome.error == kPoison ? " (untouched)" : "") << ", count " << outcome.count
               << (outcome.count == kPoison ? " (untouched)" : "");
}

::testing::AssertionResult Succeeded(const Outcome& outcome) {
    // The count is left out because it is no byte count here: Flush and Connect leave it at 0, and
    // HandleState stores the pipe's state in it.
    if (outcome.ok && outcome.error == kPoison) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "expected TRUE with the last error untouched, got " << outcome;
}

::testing::AssertionResult Succeeded(const Outcome& outcome, DWORD count) {
    if (outcome.ok && outcome.error == kPoison && outcome.count == count) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected TRUE with the last error untouched and count "
                                         << count << ", got " << outcome;
}

::testing::AssertionResult FailedWith(const Outcome& outcome, DWORD error) {
    // For Read and Write the count starts poisoned, so 0 means the call itself cleared it.
    // Wrappers without a count pass too, since Outcome starts it at 0.
    if (!outcome.ok && outcome.error == error && outcome.count == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "expected FALSE, last error " << error << ", count 0, got " << outcome;
}

::testing::AssertionResult MoreData(const Outcome& outcome, DWORD count) {
    // Reading 4096 bytes of a longer message gives FALSE, 234 and count 4096: the data delivered
    // is good and the rest stays in the pipe for the next read.
    if (!outcome.ok && outcome.error == ERROR_MORE_DATA && outcome.count == count) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "expected FALSE, last error 234, count " << count << ", got " << outcome;
}

namespace {

// Runs a call that reports a BOOL, with the last error poisoned.
template <typename Call> Outcome Poisoned(Call call) {
    // The count stays at 0 here; wrappers that have one store it after this returns.
    Outcome outcome;
    SetLastError(kPoison);
    outcome.ok = call();
    // Has to come straight after the call, since any other system call in between could change the
    // thread's last error.
    outcome.error = GetLastError();
    return outcome;
}

} // namespace

Outcome Read(HANDLE handle, void* buffer, DWORD size) {
    // The lambda captures this by reference, so ReadFile writes into it. Without an OVERLAPPED the
    // call waits until there is data or an error.
    DWORD count = kPoison;
    Outcome outcome = Poisoned([&] { return ReadFile(handle, buffer, size, &count, nullptr); });
    outcome.count = count;
    return outcome;
}

Outcome Write(HANDLE handle, const void* data, DWORD size) {
    DWORD count = kPoison;
    Outcome outcome = Poisoned([&] { return WriteFile(handle, data, size, &count, nullptr); });
    outcome.count = count;
    return outcome;
}

Outcome Write(HANDLE handle, const std::string& data) {
    // Sends the characters without a terminating null, so "to the client" is 13 bytes, and zero
    // bytes inside the data go along.
    return Write(handle, data.data(), static_cast<DWORD>(data.size()));
}

Outcome Flush(HANDLE handle) {
    return Poisoned([&] { return FlushFileBuffers(handle); });
}

// Waits for a client if there is none. A client that opened the instance earlier makes it return
// FALSE with ERROR_PIPE_CONNECTED, which NewConnection counts on.
Outcome Connect(HANDLE handle) {
    return Poisoned([&] { return ConnectNamedPipe(handle, nullptr); });
}

Outcome Disconnect(HANDLE handle) {
    return Poisoned([&] { return DisconnectNamedPipe(handle); });
}

// Only waits for an instance that is ready for a client and does not reserve it; the caller still
// has to open the pipe.
Outcome WaitForPipe(const std::wstring& path, DWORD timeOut) {
    return Poisoned([&] { return WaitNamedPipeW(path.c_str(), timeOut); });
}

// The two null pointers leave the other settings of the handle as they are.
Outcome SetReadMode(HANDLE handle, DWORD mode) {
    return Poisoned([&] { return SetNamedPipeHandleState(handle, &mode, nullptr, nullptr); });
}

Outcome HandleState(HANDLE handle) {
    // Poisoned like a byte count, so a call that succeeds without reporting a state shows up as
    // "(untouched)".
    DWORD state = kPoison;
    Outcome outcome = Poisoned([&] {
        return GetNamedPipeHandleStateW(handle, &state, nullptr, nullptr, nullptr, nullptr, 0);
    });
    outcome.count = state;
    return outcome;
}

Outcome CloseHandleOutcome(HANDLE handle) {
    return Poisoned([&] { return CloseHandle(handle); });
}

Received ReadText(HANDLE handle, DWORD size) {
    Received received;
    std::string buffer(size, '\0');
    received.outcome = Read(handle, &buffer[0], size);
    // A poisoned count is larger than the buffer and leaves data empty. Without this check substr
    // would cut the count down to the buffer's length and pass the zero filling off as received
    // data.
    if (received.outcome.count <= size) {
        received.data = buffer.substr(0, received.outcome.count);
    }
    return received;
}

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
    // Without this check a move onto itself would close the handle and then store the closed value
    // again.
    if (this != &other) {
        if (Valid()) {
            CloseHandle(m_handle);
        }
        m_handle = other.Release();
    }
    return *this;
}

OwnedHandle::~OwnedHandle() {
    if (Valid()) {
        CloseHandle(m_handle);
    }
}

Outcome OwnedHandle::Close() {
    // Release() comes first, so the destructor does not close the handle a second time, even when
    // this close fails.
    return CloseHandleOutcome(Release());
}

HANDLE OwnedHandle::Release() {
    HANDLE handle = m_handle;
    m_handle = nullptr;
    return handle;
}

::testing::AssertionResult Created(const Opened& opened) {
    // Opening differs from the other calls: success has to set the last error to 0, so a poisoned
    // value fails here.
    if (opened.handle.Valid() && opened.error == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "expected a handle with the last error set to 0, got "
           << (opened.handle.Valid() ? "a handle" : "no handle") << ", last error " << opened.error;
}

::testing::AssertionResult RefusedWith(const Opened& opened, DWORD error) {
    // Compares with INVALID_HANDLE_VALUE and not with !Valid(), so a null handle does not pass as
    // a refusal.
    if (opened.handle.Get() == INVALID_HANDLE_VALUE && opened.error == error) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "expected INVALID_HANDLE_VALUE with last error " << error << ", got "
           << (opened.handle.Get() == INVALID_HANDLE_VALUE ? "INVALID_HANDLE_VALUE" : "a handle")
           << ", last error " << opened.error;
}

Opened CreateInstance(const std::wstring& path, const ServerOptions& options) {
    SetLastError(kPoison);
    HANDLE handle = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, options.pipeMode,
                                     options.maxInstances, options.bufferSize, options.bufferSize,
                                     options.defaultTimeOut, options.security);
    // Read before the OwnedHandle is built, so that nothing comes between the call and its last
    // error.
    const DWORD error = GetLastError();
    return Opened{OwnedHandle(handle), error};
}

// A client end starts in byte read mode even on a message pipe, so callers that want whole
// messages have to switch it, as NewClient does.
Opened OpenPipe(const std::wstring& path) {
    SetLastError(kPoison);
    // The flags the library's client passes.
    HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    const DWORD error = GetLastError();
    return Opened{OwnedHandle(handle), error};
}

Background::Background(std::function<Outcome()> call) {
    // The lambda keeps `this`, so the object has to stay where it is until the thread is joined;
    // copying is deleted for that.
    m_thread = std::thread([this, call = std::move(call)] {
#if !defined(_WIN32)
        m_threadId = static_cast<long>(::syscall(SYS_gettid));
#endif
        m_callerId = GetCurrentThreadId();
        // Set after both ids are stored, so a caller that has waited for the start can read them.
        m_started.Set();
        m_outcome = call();
        m_early = !m_released;
        // The outcome and m_early are stored before this, and this before m_done. Were m_done set
        // first, a test that ended right after Result() could reach the destructor with m_returned
        // still false and end the program.
        m_returned = true;
        m_done.Set();
    });
}

Background::~Background() {
    // This looks once and does not wait, so a test has to see the call return, normally through
    // Result(), before the object goes.
    if (!m_returned) {
        std::fprintf(stderr, "a call on another thread never returned; ending the test program\n");
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers, which could hang on the blocked thread. It
        // need not flush streams either, hence the fflush before it.
        std::_Exit(3);
    }
    m_thread.join();
}

bool Background::WaitAsleep(std::chrono::milliseconds bound) {
#if defined(_WIN32)
    return WaitStarted(bound);
#else
    // Taken before the wait for the start, so that both waits share one bound.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (!WaitStarted(bound)) {
        return false;
    }
    const std::string stat = "/proc/self/task/" + std::to_string(m_threadId) + "/stat";
    while (!m_returned) {
        // Opened anew in each round, because the kernel writes the state into the file when it is
        // read.
        std::ifstream file(stat);
        if (!file) {
            return true; // no /proc to look at: as on Windows
        }
        std::string line;
        std::getline(file, line);
        // The state follows the command name, which is in parentheses and
        // may hold anything, so it is found from the last ')'.
        const std::size_t name = line.rfind(')');
        // In "42 (a) b) S 1" the last ')' is at index 8 and the state at 10. An empty or cut line
        // fails the first two checks and is read again in the next round.
        if (name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S') {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
#endif
}

Outcome Background::Result(std::chrono::milliseconds bound) {
    if (!m_done.WaitFor(bound)) {
        ADD_FAILURE() << "the call did not return within " << bound.count() << " ms";
        return Outcome{FALSE, kPoison, kPoison};
    }
    return m_outcome;
}

void PrintTo(End end, std::ostream* out) {
    *out << (end == End::Server ? "server end" : "client end");
}

std::string EndName(const ::testing::TestParamInfo<End>& paramInfo) {
    return paramInfo.param == End::Server ? "Server" : "Client";
}

::testing::AssertionResult Delivers(HANDLE from, HANDLE to, const std::string& text) {
    const DWORD size = static_cast<DWORD>(text.size());
    // Write and read run on the same thread, so the text has to fit the pipe's buffer, or the
    // write would wait for a reader that never comes. It also has to fit ReadText's default of
    // 4096 bytes.
    const Outcome written = Write(from, text);
    // Returns before the read, which could block for good if nothing was written.
    if (!Succeeded(written, size)) {
        return ::testing::AssertionFailure() << "writing \"" << text << "\": " << written;
    }
    const Received received = ReadText(to);
    if (!Succeeded(received.outcome, size) || received.data != text) {
        return ::testing::AssertionFailure() << "reading \"" << text << "\": " << received.outcome
                                             << ", \"" << received.data << "\"";
    }
    return ::testing::AssertionSuccess();
}

OwnedHandle PipeTest::NewInstance(const ServerOptions& options) {
    Opened instance = CreateInstance(Path(), options);
    EXPECT_TRUE(Created(instance)) << "CreateNamedPipeW";
    // The move is needed: a member of a local is not moved by itself on return, and OwnedHandle
    // cannot be copied. After a refusal the caller gets the invalid handle and the test runs on.
    return std::move(instance.handle);
}

OwnedHandle PipeTest::NewClient(bool messageMode) {
    Opened client = OpenPipe(Path());
    EXPECT_TRUE(Created(client)) << "CreateFileW";
    if (messageMode) {
        EXPECT_TRUE(Succeeded(SetReadMode(client.handle.Get(), PIPE_READMODE_MESSAGE)));
    }
    return std::move(client.handle);
}

PipeTest::Connection PipeTest::NewConnection(bool messageMode, const ServerOptions& options) {
    Connection connection;
    connection.server = NewInstance(options);
    connection.client = NewClient(messageMode);
    // The client came first, so the instance is connected already.
    EXPECT_TRUE(FailedWith(Connect(connection.server.Get()), ERROR_PIPE_CONNECTED));
    return connection;
}

} // namespace qrconf
