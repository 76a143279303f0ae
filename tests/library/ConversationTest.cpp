/*
 * A client in the test's process sends five bytes to a server endpoint in a second process and
 * gets them back. The test waits for the helper's "listening" line before it connects, then writes
 * and reads the echo. The helper's exit code 0 shows that its own calls went through as well.
 */
#include "Quillrun.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using qrtest::Bound;

QR_TEST_HELPER(EchoServer) {
    const std::wstring name = qrtest::Widen(args.at(0));
    IProcessConnection* server = ServerPipeNew(name.c_str(), 4096, 4096, 1 << 20, true);
    // Printed once the instance exists and before Connect blocks, so the client cannot meet a
    // missing pipe.
    qrtest::Signal("listening");
    server->Connect();
    unsigned char* message = nullptr;
    const int size = server->Read(&message);
    server->Write(message, size);
    server->FreeBuffer(&message);
    server->Disconnect();
    server->Close();
    PipeDelete(&server);
    return 0;
}

TEST(Conversation, ClientAndServerInTwoProcessesExchangeAMessage) {
    const std::wstring name = qrtest::UniquePipeName("conv");
    auto child = qrtest::ChildProcess::StartHelper("EchoServer", {qrtest::Narrow(name)});
    ASSERT_TRUE(child->WaitForLine("listening"));

    IProcessConnection* client = ClientPipeNew(name.c_str(), nullptr);
    client->Connect();
    EXPECT_EQ(client->GetState(), Opened);
    const std::string text = "hello";
    client->Write(reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
    EXPECT_EQ(client->GetState(), Flushed);
    unsigned char* reply = nullptr;
    const int size = client->Read(&reply);
    ASSERT_EQ(size, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 5), text);
    client->FreeBuffer(&reply);
    client->Close();
    PipeDelete(&client);

    int exitCode = -1;
    ASSERT_TRUE(child->Wait(exitCode));
    EXPECT_EQ(exitCode, 0);
}

} // namespace
