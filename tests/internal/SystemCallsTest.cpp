// The system calls behind the endpoints' operations: their arguments, how
// often they are made, and the state code an endpoint shows at each.
#include "CallRecorder.h"
#include "PipeTestKit.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace {

using namespace qrkit;
using qrcalls::Api;
using qrcalls::Call;
using qrcalls::Recording;

// Reduces recorded calls to the state codes seen at each, in the order they were made. A test then
// compares the whole sequence with one literal, so a missing, extra or misplaced call fails as
// surely as a wrong code.
std::vector<int> States(const std::vector<Call>& calls) {
    std::vector<int> states;
    for (const Call& call : calls) {
        states.push_back(call.state);
    }
    return states;
}

// The loop connects one endpoint twice, and an instance stays with its client until the server
// disconnects it, so two servers are made. With one, the second open would meet a busy pipe and
// the count of one open would not hold.
TEST(ClientCalls, OpenAsksForReadAndWriteAndLetsTheServerOnlyIdentifyTheClient) {
    const std::wstring name = qrtest::UniquePipeName("open");
    ScopedServer first(name);
    ScopedServer second(name);
    ScopedClient client(name);
    for (const bool tryOnly : {false, true}) {
        // A new recording for each pass, so the counts below cover a single Connect or TryConnect.
        Recording recording(client.endpoint);
        if (tryOnly) {
            ASSERT_TRUE(client->TryConnect());
        } else {
            client->Connect();
        }
        const std::vector<Call> opens = recording.Calls(Api::CreateFileW);
        // An assert and not an expectation, because element 0 is read next.
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].path, ServerPath(name));
        EXPECT_EQ(opens[0].access, GENERIC_READ | GENERIC_WRITE);
        EXPECT_EQ(opens[0].value,
                  static_cast<DWORD>(SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));
        const std::vector<Call> modes = recording.Calls(Api::SetNamedPipeHandleState);
        if (tryOnly) {
            // TryConnect leaves the handle in the byte read mode that CreateFileW gives it, so no
            // mode call may appear. It also shows Opening during the open, which Connect does not
            // do on an idle endpoint.
            EXPECT_TRUE(modes.empty());
            EXPECT_EQ(opens[0].state, Opening);
        } else {
            ASSERT_EQ(modes.size(), 1u);
            EXPECT_EQ(modes[0].value, static_cast<DWORD>(PIPE_READMODE_MESSAGE));
            // The mode has to be set on the handle that was just opened, not on the one the
            // endpoint still holds from the first pass.
            EXPECT_EQ(modes[0].handle, opens[0].handle);
        }
    }
}

// Connect makes its second attempt even when the first finds no pipe, but it keeps WaitNamedPipeW
// for a busy one. The endpoint is still Idle at both opens, since Connect stores no new state
// before it succeeds.
TEST(ClientCalls, MissingPipeIsTriedTwiceWithoutAWait) {
    const std::wstring name = qrtest::UniquePipeName("absent");
    ScopedClient client(name);
    Recording recording(client.endpoint);
    EXPECT_EQ(CatchPipeFailure([&] { client->Connect(); }).code, 2u);
    EXPECT_EQ(recording.Calls(Api::CreateFileW).size(), 2u);
    EXPECT_TRUE(recording.Calls(Api::WaitNamedPipeW).empty());
    EXPECT_EQ(States(recording.Calls(Api::CreateFileW)), (std::vector<int>{Idle, Idle}));
}

// The holder takes the only instance, so the first open of Connect finds the pipe busy. The hook
// then frees the instance just before the wait starts, which lets the second open succeed without
// the full wait passing.
TEST(ClientCalls, BusyPipeFreedDuringTheWaitIsOpenedByTheSecondAttempt) {
    const std::wstring name = qrtest::UniquePipeName("freed");
    ScopedServer server(name);
    ScopedClient holder(name);
    holder->Connect();
    server->Connect();

    ScopedClient late(name);
    {
        // This recording ends with its block, so the failed TryConnect adds nothing to the counts
        // taken for Connect below.
        Recording busy(late.endpoint);
        EXPECT_FALSE(late->TryConnect()); // never waits
        EXPECT_EQ(busy.Calls(Api::CreateFileW).size(), 1u);
        EXPECT_TRUE(busy.Calls(Api::WaitNamedPipeW).empty());
    }
    std::thread serving;
    Recording recording(late.endpoint);
    // The order matters: an instance has to be disconnected from its old client before it can
    // listen again. Connect then runs on a thread of its own, because it blocks until a client
    // comes and the hook must return for the wait to begin.
    recording.BeforeCall(Api::WaitNamedPipeW, [&] {
        holder->Close();
        server->Disconnect();
        serving = std::thread([&] { server->Connect(); });
    });
    late->Connect();
    // The server's Connect returns once the late client has opened the pipe. It is joined before
    // the server's state is read from this thread.
    serving.join();
    EXPECT_EQ(late->GetState(), Opened);
    EXPECT_EQ(server->GetState(), Connected);
    EXPECT_EQ(recording.Calls(Api::CreateFileW).size(), 2u);
    const std::vector<Call> waits = recording.Calls(Api::WaitNamedPipeW);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].value, 5000u);
    EXPECT_EQ(waits[0].path, ServerPath(name));
}

TEST(ClientCalls, HandleOfAnAttemptWhoseReadModeFailedIsClosed) {
    // A pipe of byte type: its client ends cannot read in message mode.
    const std::wstring name = qrtest::UniquePipeName("bytes");
    // One instance for each of the two attempts. An instance whose client has left stays taken
    // until it is disconnected, so with one alone the second attempt would end as busy and not at
    // the read mode.
    HANDLE instances[2];
    for (HANDLE& instance : instances) {
        instance = ::CreateNamedPipeW(ServerPath(name).c_str(), PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        ASSERT_NE(instance, INVALID_HANDLE_VALUE);
    }
    ScopedClient client(name);
    Recording recording(client.endpoint);
    const PipeFailure failure = CatchPipeFailure([&] { client->Connect(); });
    ASSERT_TRUE(failure.thrown);
    EXPECT_EQ(failure.what, "Error setting read mode on pipe " + qrtest::Narrow(ServerPath(name)) +
                                ". Internal error: " + HexCode(failure.code));
    // Both attempts did open the pipe, yet the endpoint shows neither: it keeps the state and the
    // null handle it had before Connect.
    EXPECT_EQ(client->GetState(), Idle);
    EXPECT_EQ(client->GetHandle(), nullptr);

    const std::vector<Call> opens = recording.Calls(Api::CreateFileW);
    const std::vector<Call> closes = recording.Calls(Api::CloseHandle);
    ASSERT_EQ(opens.size(), 2u);
    for (const Call& open : opens) {
        // The system may give the second open the value of a handle already closed, so one close
        // could match both opens here. The check on the instances below settles that each client
        // end is gone.
        EXPECT_TRUE(std::any_of(closes.begin(), closes.end(),
                                [&](const Call& close) { return close.handle == open.handle; }));
    }
    // Each instance has seen its client come and go.
    for (HANDLE instance : instances) {
        // ERROR_NO_DATA means that a client connected and has closed its end. A handle left open
        // would give ERROR_PIPE_CONNECTED instead.
        EXPECT_FALSE(::ConnectNamedPipe(instance, nullptr));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
        ::CloseHandle(instance);
    }
}

TEST(ServerCalls, InstanceIsADuplexMessagePipeAndARefusalIsTriedTwice) {
    const std::wstring name = qrtest::UniquePipeName("create");
    {
        // Made without an endpoint, since the call to record happens while the server endpoint is
        // being created.
        Recording recording;
        ScopedServer server(name);
        const std::vector<Call> creations = recording.Calls(Api::CreateNamedPipeW);
        ASSERT_EQ(creations.size(), 1u);
        EXPECT_EQ(creations[0].path, ServerPath(name));
        EXPECT_EQ(creations[0].access, static_cast<DWORD>(PIPE_ACCESS_DUPLEX));
        EXPECT_EQ(creations[0].value,
                  static_cast<DWORD>(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT));
    }
    Recording recording;
    // The added 300 characters take the name past what the system accepts for a pipe, so both
    // creation attempts are refused.
    const std::wstring refused = name + std::wstring(300, L'r');
    EXPECT_TRUE(
        CatchPipeFailure([&] { ServerPipeNew(refused.c_str(), 4096, 4096, 0, false); }).thrown);
    EXPECT_EQ(recording.Calls(Api::CreateNamedPipeW).size(), 2u);
}

TEST(EndpointStates, EachCallIsMadeInItsBeforeCodeAndElevenNeverShows) {
    const std::wstring name = qrtest::UniquePipeName("states");
    ScopedServer server(name);
    ScopedClient client(name);
    {
        Recording recording(client.endpoint);
        // The client opens the pipe before the server's Connect, which therefore finds its client
        // present and does not block this thread.
        ASSERT_TRUE(client->TryConnect());
        EXPECT_EQ(States(recording.Calls(Api::CreateFileW)), std::vector<int>{Opening});
    }
    {
        Recording recording(server.endpoint);
        server->Connect();
        EXPECT_EQ(States(recording.Calls(Api::ConnectNamedPipe)), std::vector<int>{Connecting});
        EXPECT_EQ(server->GetState(), Connected);
    }
    // The client's Write returns only after its message has been read, and the same holds for the
    // server's reply. The echo therefore needs its own thread; on one thread the first Write would
    // wait for a Read that could not start.
    std::thread peer([&] {
        unsigned char* buffer = nullptr;
        const int size = server->Read(&buffer);
        server->Write(buffer, size);
        server->FreeBuffer(&buffer);
    });
    std::vector<Call> writing;
    std::vector<Call> reading;
    {
        Recording recording(client.endpoint);
        const std::vector<unsigned char> body = Pattern(100, 1);
        client->Write(body.data(), Size(body));
        EXPECT_EQ(client->GetState(), Flushed);
        writing = recording.Calls();
    }
    {
        Recording recording(client.endpoint);
        unsigned char* buffer = nullptr;
        ASSERT_EQ(client->Read(&buffer), 100);
        EXPECT_EQ(client->GetState(), ReadDone);
        client->FreeBuffer(&buffer);
        reading = recording.Calls();
    }
    // Joined before Disconnect and Close below use the endpoint that the peer was working with.
    peer.join();
    // A message of 100 bytes takes three calls: 4 bytes of length, 100 bytes of body, then the
    // flush. Both writes show Writing and the flush shows Flushing; Flushed is stored after the
    // flush has returned.
    EXPECT_EQ(States(writing), (std::vector<int>{Writing, Writing, Flushing}));
    ASSERT_EQ(writing.size(), 3u);
    EXPECT_EQ(writing[0].api, Api::WriteFile);
    EXPECT_EQ(writing[0].value, 4u);
    EXPECT_EQ(writing[1].value, 100u);
    EXPECT_EQ(writing[2].api, Api::FlushFileBuffers);
    EXPECT_EQ(States(reading), (std::vector<int>{Reading, Reading}));
    ASSERT_EQ(reading.size(), 2u);
    EXPECT_EQ(reading[0].value, 4u);
    EXPECT_EQ(reading[1].value, 100u);

    {
        Recording recording(server.endpoint);
        server->Disconnect();
        EXPECT_EQ(States(recording.Calls(Api::DisconnectNamedPipe)),
                  std::vector<int>{Disconnecting});
        server->Close();
        // The recording spans Disconnect as well, so a handle closed there already would appear as
        // a second entry.
        EXPECT_EQ(States(recording.Calls(Api::CloseHandle)), std::vector<int>{Closing});
    }
    {
        Recording recording(client.endpoint);
        client->Close();
        EXPECT_EQ(States(recording.Calls(Api::CloseHandle)), std::vector<int>{Closing});
        EXPECT_EQ(client->GetState(), Closed);
    }
}

} // namespace
