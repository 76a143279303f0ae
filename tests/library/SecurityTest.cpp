// Who may open a pipe that a server endpoint creates with the library's own
// access list, and with the platform's default security.
#include "PipeTestKit.h"
#include "Quillrun.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <string>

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

TEST(Security, OtherAccountsOpeningThePipe) {
    GTEST_SKIP() << "needs a second account to log on with; on Windows the access list is "
                    "checked by reading it back from the pipe";
}

#else

TEST(Security, OwnAccessListGrantsExactlyTheFourAccounts) {
    GTEST_SKIP() << "Windows access lists: our Linux layer turns them into its own access "
                    "rules, which its conformance suite checks";
}

// A client in its own process that takes on the account args[1] (a uid)
// before it connects to pipe args[0]; prints "connected" or "failed <code>".
QR_TEST_HELPER(ClientAsUser) {
    const uid_t uid = static_cast<uid_t>(std::stoul(args.at(1)));
    const passwd* account = ::getpwuid(uid);
    const gid_t gid = account != nullptr ? account->pw_gid : static_cast<gid_t>(uid);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        qrtest::Signal("setuid failed");
        return 1;
    }
    const std::wstring name = qrtest::Widen(args.at(0));
    IProcessConnection* client = ClientPipeNew(name.c_str(), nullptr);
    const PipeFailure failure = CatchPipeFailure([&] { client->Connect(); });
    qrtest::Signal(failure.thrown ? "failed " + std::to_string(failure.code) : "connected");
    PipeDelete(&client);
    return 0;
}

TEST(Security, OtherAccountsOpeningThePipe) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run a client under other accounts";
    }
    const passwd* testAccount = ::getpwnam("quillrun-test");
    if (testAccount == nullptr) {
        GTEST_SKIP() << "needs the account quillrun-test (scripts/setup.sh creates it)";
    }
    const std::string testUid = std::to_string(testAccount->pw_uid);
    const struct {
        const char* what;
        bool useDefaultSecurity;
        std::string uid;
        std::string expected;
    } cases[] = {
        {"an authenticated user, own list", false, testUid, "connected"},
        {"nobody, own list", false, "65534", "failed 5"},
        {"another user, default security", true, testUid, "failed 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = qrtest::UniquePipeName("user");
        ScopedServer server(name, 0, c.useDefaultSecurity);
        auto client =
            qrtest::ChildProcess::StartHelper("ClientAsUser", {qrtest::Narrow(name), c.uid});
        std::string line;
        ASSERT_TRUE(client->ReadLine(line)) << client->Output();
        EXPECT_EQ(line, c.expected);
        int exitCode = -1;
        ASSERT_TRUE(client->Wait(exitCode));
    }
}

#endif

} // namespace
