// Pipe names, how they may be spelt, how long they may be; and several
// instances of one pipe.
#include "Conformance.h"

#include <cwctype>
#include <ostream>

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
TEST_F(Instances, AClientTakesTheOldestListeningInstance) {
    OwnedHandle first = NewInstance();
    OwnedHandle second = NewInstance();
    OwnedHandle third = NewInstance();

    // Each client names itself in a message that only its own instance gets;
    // reading an instance that has no client fails at once.
    OwnedHandle a = NewClient();
    EXPECT_TRUE(Delivers(a.Get(), first.Get(), "a"));
    OwnedHandle b = NewClient();
    EXPECT_TRUE(Delivers(b.Get(), second.Get(), "b"));

    ASSERT_TRUE(Succeeded(qrconf::Disconnect(first.Get())));
    OwnedHandle c = NewClient();
    EXPECT_TRUE(Delivers(c.Get(), third.Get(), "c"));
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_PIPE_BUSY));

    HANDLE instance = first.Get();
    Background connect([instance] { return Connect(instance); });
    ASSERT_TRUE(Succeeded(WaitForPipe(Path(), BoundTimeOut())));
    OwnedHandle d = NewClient();
    EXPECT_TRUE(Succeeded(connect.Result()));
    EXPECT_TRUE(Delivers(d.Get(), first.Get(), "d"));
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
