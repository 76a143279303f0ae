// A call that another thread cancels with CancelSynchronousIo: the library
// throws with 995, and a cancel between messages costs nothing, so the
// endpoint goes on.
#include "PipeTestKit.h"
#include "Quillrun.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace qrkit;

// Runs `call` on this thread while another one cancels it. The cancel is
// repeated until it finds the call blocked (TRUE), since one that comes
// before the call blocks is not remembered.
PipeFailure CancelledWhileIn(const std::function<void()>& call) {
    const HANDLE self = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
    EXPECT_NE(self, nullptr) << ::GetLastError();
    std::atomic<bool> returned{false};
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        while (!returned && !cancelled) {
            if (::CancelSynchronousIo(self)) {
                cancelled = true;
            } else {
                EXPECT_EQ(::GetLastError(), ERROR_NOT_FOUND);
                std::this_thread::yield();
            }
        }
    });
    const PipeFailure failure = CatchPipeFailure(call);
    returned = true;
    canceller.join();
    ::CloseHandle(self);
    EXPECT_TRUE(cancelled) << "the call returned without blocking";
    return failure;
}

void ExpectAborted(const PipeFailure& failure) {
    EXPECT_TRUE(failure.thrown);
    EXPECT_EQ(failure.code, ERROR_OPERATION_ABORTED) << failure.what;
}

// A message from `writer` arrives whole at `reader`. Write waits until the
// message is read, so it runs on a thread of its own.
void ExpectDelivered(IProcessConnection* writer, IProcessConnection* reader) {
    const std::vector<unsigned char> message = Pattern(3000, 7);
    std::thread sender([&] { writer->Write(message.data(), Size(message)); });
    unsigned char* buffer = nullptr;
    const int size = reader->Read(&buffer);
    sender.join();
    ASSERT_EQ(size, Size(message));
    EXPECT_TRUE(MatchesPattern(buffer, message.size(), 7));
    reader->FreeBuffer(&buffer);
}

TEST(Cancel, ReadThrows995AndTheEndpointReadsTheNextMessageWhole) {
    const std::wstring name = qrtest::UniquePipeName("cancelread");
    ScopedServer server(name);
    ScopedClient client(name);
    client->Connect();
    server->Connect();
    // Either end waiting for the other's next message.
    for (const bool serverReads : {true, false}) {
        SCOPED_TRACE(serverReads ? "server reads" : "client reads");
        IProcessConnection* reader = serverReads ? server.endpoint : client.endpoint;
        IProcessConnection* writer = serverReads ? client.endpoint : server.endpoint;
        unsigned char* buffer = nullptr;
        ExpectAborted(CancelledWhileIn([&] { reader->Read(&buffer); }));
        EXPECT_EQ(buffer, nullptr);
        ExpectDelivered(writer, reader);
    }
}

TEST(Cancel, ConnectThrows995AndTheEndpointTakesTheNextClient) {
    const std::wstring name = qrtest::UniquePipeName("cancelconnect");
    ScopedServer server(name);
    ExpectAborted(CancelledWhileIn([&] { server->Connect(); }));

    ScopedClient client(name);
    client->Connect();
    server->Connect();
    ExpectDelivered(client.endpoint, server.endpoint);
}

} // namespace
