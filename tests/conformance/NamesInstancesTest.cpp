// Pipe names, how they may be spelt, how long they may be; and several
// instances of one pipe.
#include "Conformance.h"
#include "HostPlatform.h"

#include <chrono>
#include <cwctype>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace qrconf {
namespace {

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return text;
}

// Other spellings of "\\.\pipe\<name>" that name the same pipe.
struct Spelling {
    const char* name;
    std::wstring (*path)(const std::wstring& name);
};

void PrintTo(const Spelling& spelling, std::ostream* out) {
    *out << spelling.name;
}

class Names : public PipeTest, public ::testing::WithParamInterface<Spelling> {};

TEST_P(Names, AnotherSpellingReachesThePipe) {
    OwnedHandle server = NewInstance();
    const std::wstring path = GetParam().path(m_name);
    EXPECT_TRUE(Succeeded(WaitForPipe(path, BoundTimeOut())));
    Opened client = OpenPipe(path);
    ASSERT_TRUE(Created(client));
    EXPECT_TRUE(FailedWith(Connect(server.Get()), ERROR_PIPE_CONNECTED));
    EXPECT_TRUE(Delivers(client.handle.Get(), server.Get(), "same pipe"));
}

const Spelling kSpellings[] = {
    {"UpperCaseName", [](const std::wstring& name) { return PipePath(Upper(name)); }},
    {"UpperCasePrefix", [](const std::wstring& name) { return L"\\\\.\\PIPE\\" + name; }},
    {"Slashes", [](const std::wstring& name) { return L"//./pipe/" + name; }},
    {"SlashesAndBackslashes", [](const std::wstring& name) { return L"\\\\./pipe\\" + name; }},
};

INSTANTIATE_TEST_SUITE_P(Spellings, Names, ::testing::ValuesIn(kSpellings), RowName<Spelling>);

using NameLength = PipeTest;

TEST_F(NameLength, FullPathsOfUpTo256CharactersWork) {
    for (const std::size_t length : {std::size_t{64}, std::size_t{120}, std::size_t{256}}) {
        SCOPED_TRACE("path of " + std::to_string(length) + " characters");
        // Names that differ in their last character only are different pipes.
        std::wstring path = Path() + L"-";
        path.resize(length - 1, L'n');
        const std::wstring created = path + L"a";
        const std::wstring other = path + L"b";

        Opened server = CreateInstance(created);
        ASSERT_TRUE(Created(server));
        EXPECT_TRUE(RefusedWith(OpenPipe(other), ERROR_FILE_NOT_FOUND));
        EXPECT_TRUE(Succeeded(WaitForPipe(created, BoundTimeOut())));
        Opened client = OpenPipe(created);
        ASSERT_TRUE(Created(client));
        EXPECT_TRUE(Delivers(client.handle.Get(), server.handle.Get(), "long"));
    }
}

TEST_F(NameLength, AnEmptyNameIsRefused) {
    EXPECT_TRUE(RefusedWith(CreateInstance(L""), ERROR_PATH_NOT_FOUND)) << "CreateNamedPipeW";
    EXPECT_TRUE(RefusedWith(OpenPipe(L""), ERROR_PATH_NOT_FOUND)) << "CreateFileW";
    EXPECT_FALSE(WaitForPipe(L"", 300).ok) << "WaitNamedPipeW";
}

using Instances = PipeTest;

// A client opens the oldest instance that listens: not a busy one, not one
// disconnected and not yet connecting again.
// Waits until an instance whose ConnectNamedPipe runs in the background
// listens: until then DisconnectNamedPipe finds it disconnected (233), from
// then on listening (536), which it leaves as it is.
::testing::AssertionResult ListensAgain(HANDLE instance) {
    const auto deadline = std::chrono::steady_clock::now() + qrtest::Bound();
    Outcome outcome;
    while (std::chrono::steady_clock::now() < deadline) {
        outcome = qrconf::Disconnect(instance);
        if (!outcome.ok && outcome.error == ERROR_PIPE_LISTENING) {
            return ::testing::AssertionSuccess();
        }
        if (outcome.ok || outcome.error != ERROR_PIPE_NOT_CONNECTED) {
            break;
        }
        std::this_thread::yield();
    }
    return ::testing::AssertionFailure() << "not listening: " << outcome;
}

TEST_F(Instances, AClientTakesTheInstanceThatHasListenedLongest) {
    std::vector<OwnedHandle> instances;
    for (int i = 0; i < 4; ++i) {
        instances.push_back(NewInstance());
    }
    // Clients take #0, #1 and #2 in the order they were created; each names
    // itself in a message only its own instance gets.
    std::vector<OwnedHandle> clients;
    for (std::size_t i = 0; i < 3; ++i) {
        clients.push_back(NewClient());
        EXPECT_TRUE(Delivers(clients.back().Get(), instances[i].Get(), "first round"));
    }
    // #2, then #0, listen again: behind #3, which has listened since it was
    // created.
    std::vector<std::unique_ptr<Background>> relistening;
    for (std::size_t i : {2u, 0u}) {
        HANDLE instance = instances[i].Get();
        ASSERT_TRUE(Succeeded(qrconf::Disconnect(instance)));
        relistening.push_back(
            std::make_unique<Background>([instance] { return Connect(instance); }));
        ASSERT_TRUE(ListensAgain(instance));
    }
    for (std::size_t i : {3u, 2u, 0u}) {
        SCOPED_TRACE("instance #" + std::to_string(i));
        clients.push_back(NewClient());
        EXPECT_TRUE(Delivers(clients.back().Get(), instances[i].Get(), "second round"));
    }
    for (auto& connect : relistening) {
        EXPECT_TRUE(Succeeded(connect->Result()));
    }
}

// One thread makes many instances, opens as many clients, and only then
// connects each instance: every open finds an instance of its own at once,
// however many are taken already, and each instance then has the client
// that opened it.
TEST_F(Instances, ManyClientsOpenBeforeAnyInstanceConnects) {
    constexpr std::size_t kInstances = 256;
    AllowDescriptors(16 * kInstances);
    std::vector<OwnedHandle> instances;
    for (std::size_t i = 0; i < kInstances; ++i) {
        instances.push_back(NewInstance());
    }
    // Each open is over at once; only a wait per taken instance takes
    // long enough to reach the bound.
    const auto deadline = std::chrono::steady_clock::now() + qrtest::Bound();
    std::vector<OwnedHandle> clients;
    for (std::size_t i = 0; i < kInstances; ++i) {
        Opened client = OpenPipe(Path());
        ASSERT_TRUE(Created(client)) << "client #" << i;
        clients.push_back(std::move(client.handle));
        ASSERT_TRUE(std::chrono::steady_clock::now() < deadline) << "after " << i + 1 << " opens";
    }
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_PIPE_BUSY));
    for (std::size_t i = 0; i < kInstances; ++i) {
        SCOPED_TRACE("instance #" + std::to_string(i));
        EXPECT_TRUE(FailedWith(Connect(instances[i].Get()), ERROR_PIPE_CONNECTED));
        EXPECT_TRUE(Delivers(clients[i].Get(), instances[i].Get(), "client " + std::to_string(i)));
    }
}

TEST_F(Instances, LaterInstancesMayDifferInAllButDirection) {
    OwnedHandle first = NewInstance();
    // Another type, time-out and limit are accepted; the first instance's
    // limit (unlimited here) is what counts.
    ServerOptions other;
    other.pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
    other.maxInstances = 3;
    other.defaultTimeOut = 250;
    const Opened second = CreateInstance(Path(), other);
    EXPECT_TRUE(Created(second));
    for (const DWORD direction : {DWORD{PIPE_ACCESS_INBOUND}, DWORD{PIPE_ACCESS_OUTBOUND}}) {
        SCOPED_TRACE("direction " + std::to_string(direction));
        SetLastError(kPoison);
        const HANDLE handle =
            CreateNamedPipeW(Path().c_str(), direction, PIPE_TYPE_MESSAGE | PIPE_WAIT,
                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        EXPECT_TRUE(RefusedWith(Opened{OwnedHandle(handle), GetLastError()}, ERROR_ACCESS_DENIED));
    }
}

TEST_F(Instances, TheFirstInstancesLimitHolds) {
    ServerOptions two;
    two.maxInstances = 2;
    OwnedHandle first = NewInstance(two);
    const Opened second = CreateInstance(Path()); // asks for no limit: the first's holds
    EXPECT_TRUE(Created(second));
    EXPECT_TRUE(RefusedWith(CreateInstance(Path()), ERROR_PIPE_BUSY));
}

TEST_F(Instances, ThePipeLastsAsLongAsAnyOfItsInstances) {
    OwnedHandle first = NewInstance();
    OwnedHandle second = NewInstance();
    ASSERT_TRUE(Succeeded(first.Close()));
    OwnedHandle client = NewClient();
    EXPECT_TRUE(Delivers(client.Get(), second.Get(), "the instance left"));
    ASSERT_TRUE(Succeeded(client.Close()));
    ASSERT_TRUE(Succeeded(second.Close()));
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_FILE_NOT_FOUND));
}

TEST_F(Instances, InstancesCreatedUnderAnotherSpellingBelongToOnePipe) {
    OwnedHandle first = NewInstance();
    Opened second = CreateInstance(L"//./PIPE/" + Upper(m_name));
    ASSERT_TRUE(Created(second));
    OwnedHandle a = NewClient();
    OwnedHandle b = NewClient();
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_PIPE_BUSY));
    EXPECT_TRUE(FailedWith(Connect(second.handle.Get()), ERROR_PIPE_CONNECTED));
}

} // namespace
} // namespace qrconf
