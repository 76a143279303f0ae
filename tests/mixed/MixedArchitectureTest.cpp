// A 64-bit and a 32-bit process of the library over one pipe: both share the
// wire format (a 4-byte length message, then the body), whatever the width
// of their pointers and sizes. This program runs the tests as the 64-bit side
// and starts its own 32-bit copy as the peer, in a helper mode; each helper
// does what the test does on its own side, in the other architecture.
#include "PipeTestKit.h"
#include "Quillrun.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qrkit;

// From nothing to several MiB, around the 4-byte length and the sizes at
// which pipe buffers and the library's reads change how they go.
const std::size_t kSizes[] = {0, 1, 3, 4, 5, 255, 4096, 65535, 65536, 65537, 1048579, 5u << 20};
constexpr int kLimit = 8 << 20;
constexpr DWORD kBuffer = 64 * 1024;
// Each way its own salt, so that an echo of the request never passes.
constexpr unsigned kRequestSalt = 23;
constexpr unsigned kReplySalt = 64;

// Reads one message and checks it: "" when it is `size` bytes of `salt`.
std::string ReadChecked(IProcessConnection& end, std::size_t size, unsigned salt) {
    unsigned char* data = nullptr;
    const int length = end.Read(&data);
    std::string fault;
    if (length < 0 || static_cast<std::size_t>(length) != size) {
        fault = "got " + std::to_string(length) + " bytes";
    } else if (size > 0 && (data == nullptr || !MatchesPattern(data, size, salt))) {
        fault = "the bytes differ";
    }
    end.FreeBuffer(&data);
    return fault.empty() ? fault : "message of " + std::to_string(size) + " bytes: " + fault;
}

std::string Described(const PipeFailure& failure) {
    return failure.what + " (code " + std::to_string(failure.code) + ")";
}

// The server's side of a conversation: for each size a request in, a reply
// out. "" when every request arrived intact.
std::string Serve(const std::wstring& name, const std::function<void()>& created = {}) {
    IProcessConnection* server = nullptr;
    std::string fault;
    const PipeFailure failure = CatchPipeFailure([&] {
        server = ServerPipeNew(name.c_str(), kBuffer, kBuffer, kLimit, true);
        if (created) {
            created();
        }
        server->Connect();
        for (std::size_t size : kSizes) {
            fault = ReadChecked(*server, size, kRequestSalt);
            if (!fault.empty()) {
                return;
            }
            const std::vector<unsigned char> reply = Pattern(size, kReplySalt);
            server->Write(reply.data(), Size(reply));
        }
        server->Disconnect();
        server->Close();
    });
    PipeDelete(&server);
    return failure.thrown ? Described(failure) : fault;
}

// The client's side of the same conversation.
std::string Talk(const std::wstring& name) {
    IProcessConnection* client = ClientPipeNew(name.c_str(), nullptr);
    std::string fault;
    const PipeFailure failure = CatchPipeFailure([&] {
        client->Connect();
        for (std::size_t size : kSizes) {
            const std::vector<unsigned char> request = Pattern(size, kRequestSalt);
            client->Write(request.data(), Size(request));
            fault = ReadChecked(*client, size, kReplySalt);
            if (!fault.empty()) {
                return;
            }
        }
        client->Close();
    });
    PipeDelete(&client);
    return failure.thrown ? Described(failure) : fault;
}

// What one process sets up on a pipe name for the other to run into.
class Obstacle {
public:
    // "busy": the only instance, taken by a client of our own.
    // "gone": an instance created and closed again; the name is free.
    // "inbound": an instance that only reads, made with the bare call.
    explicit Obstacle(const std::string& kind, const std::wstring& name) {
        const std::wstring path = ServerPath(name);
        if (kind == "busy") {
            m_server = ServerPipeNew(name.c_str(), kBuffer, kBuffer, kLimit, true);
            m_client = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
            m_ready = m_client != INVALID_HANDLE_VALUE;
        } else if (kind == "gone") {
            IProcessConnection* server =
                ServerPipeNew(name.c_str(), kBuffer, kBuffer, kLimit, true);
            server->Close();
            PipeDelete(&server);
            m_ready = true;
        } else if (kind == "inbound") {
            m_inbound = ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                           PIPE_UNLIMITED_INSTANCES, kBuffer, kBuffer, 0, nullptr);
            m_ready = m_inbound != INVALID_HANDLE_VALUE;
        }
    }
    ~Obstacle() {
        if (m_client != INVALID_HANDLE_VALUE) {
            ::CloseHandle(m_client);
        }
        if (m_inbound != INVALID_HANDLE_VALUE) {
            ::CloseHandle(m_inbound);
        }
        PipeDelete(&m_server);
    }
    Obstacle(const Obstacle&) = delete;
    Obstacle& operator=(const Obstacle&) = delete;

    bool Ready() const { return m_ready; }

private:
    IProcessConnection* m_server = nullptr;
    HANDLE m_client = INVALID_HANDLE_VALUE;
    HANDLE m_inbound = INVALID_HANDLE_VALUE;
    bool m_ready = false;
};

// What an endpoint of the library gets on that name: "opened", "created", or
// "failed <code> exists|missing" as its exception says.
std::string Probe(const std::string& endpoint, const std::wstring& name) {
    IProcessConnection* connection = nullptr;
    const PipeFailure failure = CatchPipeFailure([&] {
        if (endpoint == "client") {
            connection = ClientPipeNew(name.c_str(), nullptr);
            connection->Connect();
        } else {
            connection = ServerPipeNew(name.c_str(), kBuffer, kBuffer, kLimit, true);
        }
    });
    PipeDelete(&connection);
    if (!failure.thrown) {
        return endpoint == "client" ? "opened" : "created";
    }
    return "failed " + std::to_string(failure.code) + (failure.pipeExists ? " exists" : " missing");
}

// The peer's helpers, run by the 32-bit copy of this program.

QR_TEST_HELPER(MixedServe) {
    const std::string fault = Serve(qrtest::Widen(args.at(0)), [] { qrtest::Signal("listening"); });
    qrtest::Signal(fault.empty() ? "served" : fault);
    return fault.empty() ? 0 : 1;
}

QR_TEST_HELPER(MixedTalk) {
    const std::string fault = Talk(qrtest::Widen(args.at(0)));
    qrtest::Signal(fault.empty() ? "talked" : fault);
    return fault.empty() ? 0 : 1;
}

// Holds the obstacle until its parent kills it, or a bound runs out.
QR_TEST_HELPER(MixedObstacle) {
    Obstacle obstacle(args.at(0), qrtest::Widen(args.at(1)));
    if (!obstacle.Ready()) {
        qrtest::Signal("cannot set up " + args.at(0) + ": code " +
                       std::to_string(::GetLastError()));
        return 1;
    }
    qrtest::Signal("ready");
    qrtest::Event never;
    never.WaitFor(qrtest::Bound());
    return 0;
}

QR_TEST_HELPER(MixedProbe) {
    qrtest::Signal(Probe(args.at(0), qrtest::Widen(args.at(1))));
    return 0;
}

#if defined(QUILLRUN_PEER32)

static_assert(sizeof(void*) == 8, "the tests run as the 64-bit side");

// The 32-bit copy, by its place relative to this program's folder.
std::string PeerProgram() {
    std::string self = qrtest::SelfPath();
    std::string path = self.substr(0, self.find_last_of("\\/") + 1) + QUILLRUN_PEER32;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

std::unique_ptr<qrtest::ChildProcess> StartPeer(const std::string& helper,
                                                const std::vector<std::string>& args) {
    return qrtest::ChildProcess::Start(PeerProgram(), qrprocess::HelperArguments(helper, args));
}

// The peer really is the other architecture: its Quillrun.dll and its own
// pointers are 32-bit, which a 64-bit process could not load.
TEST(MixedArchitecture, ThePeerIsA32BitProcess) {
    const std::wstring program = qrtest::Widen(PeerProgram());
    DWORD kind = 0;
    ASSERT_TRUE(::GetBinaryTypeW(program.c_str(), &kind)) << PeerProgram();
    EXPECT_EQ(kind, static_cast<DWORD>(SCS_32BIT_BINARY));
}

TEST(MixedArchitecture, A64BitServerConversesWithA32BitClient) {
    const std::wstring name = qrtest::UniquePipeName("mixed64");
    std::unique_ptr<qrtest::ChildProcess> client;
    // The client starts once the instance exists; its open does not wait for
    // our Connect.
    const std::string fault =
        Serve(name, [&] { client = StartPeer("MixedTalk", {qrtest::Narrow(name)}); });
    EXPECT_EQ(fault, "");
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->WaitForLine("talked")) << client->Output();
    int exitCode = -1;
    ASSERT_TRUE(client->Wait(exitCode));
    EXPECT_EQ(exitCode, 0);
}

TEST(MixedArchitecture, A32BitServerConversesWithA64BitClient) {
    const std::wstring name = qrtest::UniquePipeName("mixed32");
    auto server = StartPeer("MixedServe", {qrtest::Narrow(name)});
    ASSERT_TRUE(server->WaitForLine("listening")) << server->Output();
    EXPECT_EQ(Talk(name), "");
    EXPECT_TRUE(server->WaitForLine("served")) << server->Output();
    int exitCode = -1;
    ASSERT_TRUE(server->Wait(exitCode));
    EXPECT_EQ(exitCode, 0);
}

// One side sets up an obstacle, the other side's endpoint runs into it.
struct Failure {
    const char* name;
    const char* obstacle;
    const char* endpoint;
    const char* expected;
};

void PrintTo(const Failure& failure, std::ostream* out) {
    *out << failure.name;
}

const Failure kFailures[] = {
    {"BusyPipe", "busy", "client", "failed 231 exists"},
    {"NoPipe", "gone", "client", "failed 2 missing"},
    {"ClientOfAReadOnlyPipe", "inbound", "client", "failed 5 exists"},
    {"ServerBesideAReadOnlyPipe", "inbound", "server", "failed 5 exists"},
};

class MixedFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(MixedFailure, A32BitEndpointMeetsA64BitObstacle) {
    const Failure& failure = GetParam();
    const std::wstring name = qrtest::UniquePipeName("mixed-fail64");
    Obstacle obstacle(failure.obstacle, name);
    ASSERT_TRUE(obstacle.Ready()) << ::GetLastError();
    auto peer = StartPeer("MixedProbe", {failure.endpoint, qrtest::Narrow(name)});
    std::string line;
    ASSERT_TRUE(peer->ReadLine(line)) << peer->Output();
    EXPECT_EQ(line, failure.expected);
}

TEST_P(MixedFailure, A64BitEndpointMeetsA32BitObstacle) {
    const Failure& failure = GetParam();
    const std::wstring name = qrtest::UniquePipeName("mixed-fail32");
    auto peer = StartPeer("MixedObstacle", {failure.obstacle, qrtest::Narrow(name)});
    ASSERT_TRUE(peer->WaitForLine("ready")) << peer->Output();
    EXPECT_EQ(Probe(failure.endpoint, name), failure.expected);
}

INSTANTIATE_TEST_SUITE_P(Codes, MixedFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& row) {
                             return std::string(row.param.name);
                         });

#endif

} // namespace
