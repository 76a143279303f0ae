// Who may open a pipe that a server endpoint creates with the library's own
// access list, and with the platform's default security.
#include "PipeTestKit.h"
#include "Quillrun.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <set>
#include <utility>
#else
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#endif

namespace {

using namespace qrkit;

#if defined(_WIN32)

std::string SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
        return "?";
    }
    std::string narrow = qrtest::Narrow(text);
    ::LocalFree(text);
    return narrow;
}

std::string CreatingAccount() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> storage(new unsigned char[size]);
    ::GetTokenInformation(token, TokenUser, storage.get(), size, &size);
    ::CloseHandle(token);
    return SidText(reinterpret_cast<TOKEN_USER*>(storage.get())->User.Sid);
}

// An entry's mask as the system may store it: as given, or mapped to the
// rights of a file object.
bool FullAccess(DWORD mask) {
    return mask == GENERIC_ALL || mask == FILE_ALL_ACCESS;
}
bool ReadWriteAccess(DWORD mask) {
    return mask == (GENERIC_READ | GENERIC_WRITE) ||
           mask == (FILE_GENERIC_READ | FILE_GENERIC_WRITE);
}

TEST(Security, OwnAccessListGrantsExactlyTheFourAccounts) {
    const std::wstring name = qrtest::UniquePipeName("acl");
    ScopedServer server(name, 0, false);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(server->GetHandle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    std::unique_ptr<void, decltype(&::LocalFree)> release(descriptor, &::LocalFree);
    ASSERT_NE(dacl, nullptr);

    std::set<std::pair<std::string, std::string>> entries;
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        const DWORD mask = ace->Mask;
        const char* access = FullAccess(mask) ? "all" : ReadWriteAccess(mask) ? "rw" : "other";
        entries.emplace(SidText(&ace->SidStart), access);
    }
    const std::set<std::pair<std::string, std::string>> expected{{"S-1-5-18", "all"},
                                                                 {"S-1-5-32-544", "all"},
                                                                 {CreatingAccount(), "all"},
                                                                 {"S-1-5-11", "rw"}};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(dacl->AceCount, 4);
}

#else

TEST(Security, OwnAccessListGrantsExactlyTheFourAccounts) {
    GTEST_SKIP() << "Windows access lists: our Linux layer turns them into its own access "
                    "rules, which its conformance suite checks";
}

// Takes on the account args[0] (a uid), as a helper of these tests does
// before it touches a pipe.
bool BecomeUid(const std::string& uidText) {
    const uid_t uid = static_cast<uid_t>(std::stoul(uidText));
    if (uid == ::geteuid()) {
        return true;
    }
    const passwd* account = ::getpwuid(uid);
    const gid_t gid = account != nullptr ? account->pw_gid : static_cast<gid_t>(uid);
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// ServerAsUser <uid> <pipe> <default|own>: four server endpoints on the pipe,
// one instance each, with the platform's default security or the library's
// own list; says "listening" and stays until the test ends it.
QR_TEST_HELPER(ServerAsUser) {
    if (!BecomeUid(args.at(0))) {
        qrtest::Signal("setuid failed");
        return 1;
    }
    const std::wstring name = qrtest::Widen(args.at(1));
    std::vector<std::unique_ptr<ScopedServer>> servers;
    for (int i = 0; i < 4; ++i) {
        servers.push_back(std::make_unique<ScopedServer>(name, 0, args.at(2) == "default"));
    }
    qrtest::Signal("listening");
    for (;;) {
        ::pause(); // until the test ends it
    }
}

// ClientAsUser <uid> <pipe>: connects as that account; says "connected" or
// "failed <code>".
QR_TEST_HELPER(ClientAsUser) {
    if (!BecomeUid(args.at(0))) {
        qrtest::Signal("setuid failed");
        return 1;
    }
    const std::wstring name = qrtest::Widen(args.at(1));
    IProcessConnection* client = ClientPipeNew(name.c_str(), nullptr);
    const PipeFailure failure = CatchPipeFailure([&] { client->Connect(); });
    qrtest::Signal(failure.thrown ? "failed " + std::to_string(failure.code) : "connected");
    PipeDelete(&client);
    return 0;
}

#endif

// Who may open a pipe a server endpoint creates, by its security and the
// account that created it.
struct AccessCase {
    const char* name;
    bool useDefaultSecurity;
    const char* creator; // "root" or "test"
    // What a client of each account gets.
    const char* root;
    const char* testAccount;
    const char* nobody;
};

// Its name, not its bytes: the test's name stays the same in every build.
void PrintTo(const AccessCase& access, std::ostream* out) {
    *out << access.name;
}

class Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Access, OnlyTheAdmittedAccountsOpenThePipe) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs a second account to log on with; on Windows the access list is "
                    "checked by reading it back from the pipe";
#else
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run servers and clients under other accounts";
    }
    // getpwnam answers in one static record: each uid is taken before the next look.
    const passwd* testAccount = ::getpwnam("quillrun-test");
    ASSERT_NE(testAccount, nullptr) << "the account quillrun-test: scripts/setup.sh creates it";
    const std::string testUid = std::to_string(testAccount->pw_uid);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string nobodyUid = std::to_string(nobody->pw_uid);
    const AccessCase& access = GetParam();
    const std::string name = qrtest::Narrow(qrtest::UniquePipeName("access"));
    auto server = qrtest::ChildProcess::StartHelper(
        "ServerAsUser", {std::string(access.creator) == "root" ? "0" : testUid, name,
                         access.useDefaultSecurity ? "default" : "own"});
    ASSERT_TRUE(server->WaitForLine("listening")) << server->Output();
    const struct {
        std::string uid;
        const char* expected;
    } clients[] = {{nobodyUid, access.nobody}, {testUid, access.testAccount}, {"0", access.root}};
    for (const auto& client : clients) {
        SCOPED_TRACE("client uid " + client.uid);
        auto process = qrtest::ChildProcess::StartHelper("ClientAsUser", {client.uid, name});
        std::string line;
        ASSERT_TRUE(process->ReadLine(line)) << process->Output();
        EXPECT_EQ(line, client.expected);
    }
    server->Kill();
#endif
}

const AccessCase kAccessCases[] = {
    {"DefaultSecurityOfRoot", true, "root", "connected", "failed 5", "failed 5"},
    {"DefaultSecurityOfAnotherAccount", true, "test", "connected", "connected", "failed 5"},
    {"OwnListOfRoot", false, "root", "connected", "connected", "failed 5"},
    {"OwnListOfAnotherAccount", false, "test", "connected", "connected", "failed 5"},
};

INSTANTIATE_TEST_SUITE_P(Accounts, Access, ::testing::ValuesIn(kAccessCases),
                         [](const ::testing::TestParamInfo<AccessCase>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
