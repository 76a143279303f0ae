// The flags and forms the library itself never passes: what each does where
// it is accepted, and on our Linux layer, which refuses what it does not
// implement, the 87 for each of the others.
#include "Conformance.h"

#include <ostream>

namespace qrconf {
namespace {

// Like CreateInstance, but with the open mode free to choose. The time-out of 0 asks for the
// system's default.
Opened CreateWithModes(const std::wstring& path, DWORD openMode, DWORD pipeMode,
                       LPSECURITY_ATTRIBUTES security = nullptr) {
    SetLastError(kPoison);
    const HANDLE handle = CreateNamedPipeW(path.c_str(), openMode, pipeMode,
                                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, security);
    const DWORD error = GetLastError();
    return Opened{OwnedHandle(handle), error};
}

Opened OpenWith(const std::wstring& path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                DWORD disposition, DWORD flags) {
    SetLastError(kPoison);
    const HANDLE handle =
        CreateFileW(path.c_str(), access, share, security, disposition, flags, nullptr);
    const DWORD error = GetLastError();
    return Opened{OwnedHandle(handle), error};
}

constexpr DWORD kMessagePipe = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

using Forms = PipeTest;

TEST_F(Forms, TheFirstInstanceFlagRefusesASecondInstance) {
    if (UnderWine()) {
        GTEST_SKIP() << "Wine 8.0 ignores FILE_FLAG_FIRST_PIPE_INSTANCE; Windows refuses a second "
                        "instance with 5";
    }
    // Kept in a variable so that the instance stays open. As a temporary it would be closed at
    // once, and the next create would be the first instance again.
    const Opened first =
        CreateWithModes(Path(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessagePipe);
    EXPECT_TRUE(Created(first));
    EXPECT_TRUE(RefusedWith(
        CreateWithModes(Path(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessagePipe),
        ERROR_ACCESS_DENIED));
    // The same create without the flag succeeds while the first instance is still open, so the
    // refusal above came from the flag and not from a limit on instances.
    EXPECT_TRUE(Created(CreateWithModes(Path(), PIPE_ACCESS_DUPLEX, kMessagePipe)))
        << "without the flag";
}

TEST_F(Forms, RejectingRemoteClientsLetsLocalOnesIn) {
    // The reject flag belongs to the pipe mode, not to the open mode.
    const Opened server =
        CreateWithModes(Path(), PIPE_ACCESS_DUPLEX, kMessagePipe | PIPE_REJECT_REMOTE_CLIENTS);
    ASSERT_TRUE(Created(server));
    OwnedHandle client = NewClient();
    EXPECT_TRUE(Delivers(client.Get(), server.handle.Get(), "local"));
}

TEST_F(Forms, AOneWayPipeOpensOnlyForItsDirection) {
    // Inbound means from client to server: the server end can only read and a client can only
    // write.
    const Opened server = CreateWithModes(Path(), PIPE_ACCESS_INBOUND, kMessagePipe);
    ASSERT_TRUE(Created(server));
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_ACCESS_DENIED)) << "reading and writing";
    // The refused open before this must not have used up the only instance, or this one would find
    // no free instance.
    Opened writer = OpenWith(Path(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0);
    ASSERT_TRUE(Created(writer));
    EXPECT_TRUE(Succeeded(Write(writer.handle.Get(), "one way"), 7));
    const Received received = ReadText(server.handle.Get());
    EXPECT_TRUE(Succeeded(received.outcome, 7));
    // The server end has no write access, so this fails with 5 although a client is connected.
    EXPECT_TRUE(FailedWith(Write(server.handle.Get(), "back"), ERROR_ACCESS_DENIED));
}

// How a client is often opened elsewhere: with an inheritable handle asked for.
// An open of an existing pipe uses no descriptor, and nothing inherits here.
TEST_F(Forms, AnOpenWithSecurityAttributesIsTaken) {
    OwnedHandle server = NewInstance();
    // No descriptor, and TRUE to ask for an inheritable handle.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    Opened client =
        OpenWith(Path(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, OPEN_EXISTING, 0);
    ASSERT_TRUE(Created(client));
    // OpenWith does not switch the read mode as NewClient does, so it is done here.
    EXPECT_TRUE(Succeeded(SetReadMode(client.handle.Get(), PIPE_READMODE_MESSAGE)));
    EXPECT_TRUE(Delivers(client.handle.Get(), server.Get(), "inheritable"));
    EXPECT_TRUE(Delivers(server.Get(), client.handle.Get(), "and back"));
}

TEST_F(Forms, AVerbatimPathCreatesAndOpensThePipe) {
    const std::wstring verbatim = L"\\\\?\\pipe\\" + m_name;
    const Opened server = CreateWithModes(verbatim, PIPE_ACCESS_DUPLEX, kMessagePipe);
    ASSERT_TRUE(Created(server));
    // The client stays in byte read mode, which does not matter because it only writes.
    Opened client = OpenPipe(verbatim);
    ASSERT_TRUE(Created(client));
    EXPECT_TRUE(Delivers(client.handle.Get(), server.handle.Get(), "verbatim"));
}

// What our layer refuses with 87 although Windows accepts it.
struct Refused {
    const char* name;
    // Takes just the path, so that rows that create an instance and rows that open one fit the
    // same table.
    Opened (*attempt)(const std::wstring& path);
};

void PrintTo(const Refused& refused, std::ostream* out) {
    *out << refused.name;
}

class Unimplemented : public PipeTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(Unimplemented, IsRefusedWith87) {
    if (!OnLinux()) {
        GTEST_SKIP() << "Windows accepts this; our Linux layer refuses what it does not implement";
    }
    // Without an instance the opens would fail because the pipe does not exist, and not with 87.
    // The creates are not disturbed, since the number of instances is unlimited.
    OwnedHandle server = NewInstance(); // for the opens
    EXPECT_TRUE(RefusedWith(GetParam().attempt(Path()), ERROR_INVALID_PARAMETER));
}

// InitializeSecurityDescriptor makes an absolute descriptor, and the control field is then
// overwritten to claim the self-relative form. No data in that form follows it, so it serves only
// to be refused; the test that uses it skips on Windows.
SECURITY_DESCRIPTOR SelfRelativeDescriptor() {
    SECURITY_DESCRIPTOR descriptor{};
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    descriptor.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(SE_SELF_RELATIVE);
    return descriptor;
}

// Each row changes one thing in a create or open that the tests above expect to work, so an 87
// points to that one thing. A new row should keep to this.
const Refused kRefused[] = {
    {"WriteThrough",
     [](const std::wstring& path) {
         return CreateWithModes(path, PIPE_ACCESS_DUPLEX | 0x80000000u, kMessagePipe);
     }},
    {"WriteDac",
     [](const std::wstring& path) {
         return CreateWithModes(path, PIPE_ACCESS_DUPLEX | 0x00040000u, kMessagePipe);
     }},
    {"AccessSystemSecurity",
     [](const std::wstring& path) {
         return CreateWithModes(path, PIPE_ACCESS_DUPLEX | 0x01000000u, kMessagePipe);
     }},
    {"SelfRelativeDescriptor",
     [](const std::wstring& path) {
         // Both locals live until the create has returned, and the Opened passed back holds only a
         // handle and an error.
         SECURITY_DESCRIPTOR descriptor = SelfRelativeDescriptor();
         SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
         return CreateWithModes(path, PIPE_ACCESS_DUPLEX, kMessagePipe, &attributes);
     }},
    {"SharedOpen",
     [](const std::wstring& path) {
         // The share mode is the only change: the accepted opens pass 0.
         return OpenWith(path, GENERIC_READ | GENERIC_WRITE, 1 /* FILE_SHARE_READ */, nullptr,
                         OPEN_EXISTING, 0);
     }},
    {"OpenAlways",
     [](const std::wstring& path) {
         // The pipe exists at this point, so it is the disposition itself that is refused, not a
         // missing name.
         return OpenWith(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, 4 /* OPEN_ALWAYS */, 0);
     }},
    {"WriteThroughOpen",
     [](const std::wstring& path) {
         return OpenWith(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         0x80000000u /* FILE_FLAG_WRITE_THROUGH */);
     }},
};

INSTANTIATE_TEST_SUITE_P(Forms, Unimplemented, ::testing::ValuesIn(kRefused), RowName<Refused>);

using NotAPipe = PipeTest;

TEST_F(NotAPipe, CreatingANameOutsideThePipeNamespaceGives123) {
    // The first name has no prefix at all, and the second has "pipe\" without the leading "\\.\".
    // The first is made a std::wstring because a braced list in a range-for needs elements of one
    // type.
    for (const std::wstring& path : {std::wstring(L"not a named pipe"), L"pipe\\" + m_name}) {
        // Names the path in a failure message, since both go through the same check.
        SCOPED_TRACE(qrtest::Narrow(path));
        EXPECT_TRUE(RefusedWith(CreateWithModes(path, PIPE_ACCESS_DUPLEX, kMessagePipe),
                                ERROR_INVALID_NAME));
    }
}

} // namespace
} // namespace qrconf
