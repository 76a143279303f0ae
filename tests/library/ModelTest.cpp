// The connection model as a host sees it: the interface's table of functions,
// the state numbers, PipeDelete, and the exception thrown across the
// library's boundary.
#include "PipeTestKit.h"
#include "Quillrun.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <thread>
#include <typeinfo>

namespace qrhost {

// The interface in its published order, declared apart from Quillrun.h: a
// host compiled against that order calls the library's functions by their
// places in this table, so a function moved in the header lands elsewhere.
// Outside the unnamed namespace, so that the compiler cannot assume it knows
// every class derived from it.
class PublishedOrder {
public:
    virtual void Close() = 0;
    virtual void Connect() = 0;
    virtual bool TryConnect() = 0;
    virtual void Disconnect() = 0;
    virtual int GetState() = 0;
    virtual int Read(unsigned char** buffer) = 0;
    virtual void FreeBuffer(unsigned char** buffer) = 0;
    virtual void Write(const unsigned char* data, int size) = 0;
    virtual HANDLE GetHandle() = 0;
    virtual ~PublishedOrder() {}
};

} // namespace qrhost

namespace {

using namespace qrkit;
using qrhost::PublishedOrder;

static_assert(Idle == 0 && Failed == 1 && Creating == 2 && Created == 3 && Connecting == 4 &&
                  Connected == 5 && Opening == 6 && Opened == 7 && Reading == 8 && ReadDone == 9 &&
                  Writing == 10 && Flushing == 12 && Flushed == 13 && Disconnecting == 14 &&
                  Disconnected == 15 && Closing == 16 && Closed == 17,
              "GetState reports these numbers to hosts");

// Calls the library's object through PublishedOrder, which it is not of, by
// design; the sanitizer's check of the dynamic type is left out here.
__attribute__((no_sanitize("vptr"))) void CallEachPlace() {
    const std::wstring name = qrtest::UniquePipeName("order");
    // Two instances: the client's TryConnect takes one, its Connect the other.
    IProcessConnection* first = ServerPipeNew(name.c_str(), 4096, 4096, 1 << 20, true);
    IProcessConnection* second = ServerPipeNew(name.c_str(), 4096, 4096, 1 << 20, true);
    auto* client = reinterpret_cast<PublishedOrder*>(ClientPipeNew(name.c_str(), nullptr));

    EXPECT_EQ(client->GetState(), Idle);
    EXPECT_EQ(client->GetHandle(), nullptr);
    EXPECT_TRUE(client->TryConnect());
    EXPECT_EQ(client->GetState(), Opened);
    EXPECT_NE(client->GetHandle(), nullptr);
    client->Close();
    EXPECT_EQ(client->GetState(), Closed);
    EXPECT_EQ(client->GetHandle(), nullptr);
    client->Connect();
    EXPECT_EQ(client->GetState(), Opened);
    const HANDLE opened = client->GetHandle();
    EXPECT_NE(opened, nullptr);
    client->Disconnect(); // a client's Disconnect does nothing
    EXPECT_EQ(client->GetState(), Opened);
    EXPECT_EQ(client->GetHandle(), opened);

    // The instance the closed TryConnect handle was on has lost its client;
    // the other one has the connected client.
    IProcessConnection* server = nullptr;
    for (IProcessConnection* instance : {first, second}) {
        const PipeFailure failure = CatchPipeFailure([&] { instance->Connect(); });
        if (!failure.thrown) {
            server = instance;
        }
    }
    ASSERT_NE(server, nullptr);

    std::thread serving([server] {
        unsigned char* request = nullptr;
        const int size = server->Read(&request);
        server->Write(request, size); // back, as it came
        server->FreeBuffer(&request);
    });
    const std::vector<unsigned char> sent = Pattern(5, 1);
    client->Write(sent.data(), Size(sent));
    EXPECT_EQ(client->GetState(), Flushed);
    unsigned char* reply = nullptr;
    ASSERT_EQ(client->Read(&reply), 5);
    EXPECT_EQ(client->GetState(), ReadDone);
    EXPECT_TRUE(MatchesPattern(reply, 5, 1));
    client->FreeBuffer(&reply);
    EXPECT_EQ(reply, nullptr);
    serving.join();

    delete client; // the last place: the destructor, which closes the handle
    unsigned char* none = nullptr;
    EXPECT_EQ(CatchPipeFailure([&] { server->Read(&none); }).code, ERROR_BROKEN_PIPE);

    for (IProcessConnection* instance : {first, second}) {
        instance->Close();
        PipeDelete(&instance);
    }
}

TEST(ConnectionModel, EachPlaceOfThePublishedOrderReachesItsOperation) {
    CallEachPlace();
}

TEST(ConnectionModel, PipeDeleteDestroysTheEndpointAndNullsThePointer) {
    IProcessConnection* none = nullptr;
    PipeDelete(&none);
    EXPECT_EQ(none, nullptr);
    PipeDelete(nullptr); // hosts never pass it; the library ignores it

    const std::wstring name = qrtest::UniquePipeName("delete");
    IProcessConnection* client = ClientPipeNew(name.c_str(), nullptr);
    IProcessConnection* server = ServerPipeNew(name.c_str(), 4096, 4096, 0, true);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    PipeDelete(&client);
    server->Close();
    PipeDelete(&server);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(server, nullptr);
}

TEST(PipeException, ThrownInTheLibraryReadsTheSameAsEitherTypeAndWhenCopied) {
    const std::wstring name = qrtest::UniquePipeName("absent");
    const std::string expected =
        "Error connecting to pipe  " + qrtest::Narrow(ServerPath(name)) + ". Internal error: 0X2";
    IProcessConnection* client = ClientPipeNew(name.c_str(), nullptr);

    try {
        client->Connect();
        ADD_FAILURE() << "Connect to a missing pipe returned";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), expected);
        const auto* pipe = dynamic_cast<const CNamedPipeIOException*>(&e);
        ASSERT_NE(pipe, nullptr) << typeid(e).name();
        EXPECT_STREQ(pipe->what(), e.what());
    }

    try {
        client->Connect();
        ADD_FAILURE() << "Connect to a missing pipe returned";
    } catch (const CNamedPipeIOException& e) {
        EXPECT_EQ(std::string(e.what()), expected);
        const CNamedPipeIOException copy(e);
        EXPECT_EQ(std::string(copy.what()), expected);
        EXPECT_NE(copy.what(), e.what()); // its own text, not the original's
        EXPECT_EQ(copy.GetErrorCode(), 2u);
        EXPECT_FALSE(copy.GetPipeExists());
        const std::exception& base = copy;
        EXPECT_EQ(std::string(base.what()), expected);
    }
    PipeDelete(&client);
}

TEST(PipeException, OnlyCodeTwoSaysThePipeDoesNotExist) {
    const struct {
        DWORD code;
        bool pipeExists;
    } cases[] = {{0, true},   {1, true},   {2, false},        {3, true},
                 {109, true}, {231, true}, {0xFFFFFFFF, true}};
    for (const auto& c : cases) {
        const CNamedPipeIOException thrown("text", c.code);
        const CNamedPipeIOException copy(thrown);
        EXPECT_EQ(thrown.GetPipeExists(), c.pipeExists) << c.code;
        EXPECT_EQ(copy.GetPipeExists(), c.pipeExists) << c.code;
        EXPECT_EQ(copy.GetErrorCode(), c.code);
        EXPECT_STREQ(copy.what(), "text");
    }
}

} // namespace
