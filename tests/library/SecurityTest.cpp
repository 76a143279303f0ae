// Who may open a pipe that a server endpoint creates with the library's own
// access list, and with the platform's default security, and who may add
// instances to it.
#include "AccessList.h"
#include "OtherAccounts.h"
#include "PipeTestKit.h"
#include "Quillrun.h"
#include "TestSupport.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace qrkit;

TEST(Security, OwnAccessListGrantsExactlyTheFourAccounts) {
    const std::wstring name = qrtest::UniquePipeName("acl");
    ScopedServer server(name, 0, false);
    const AccessList list = ReadAccessList(server->GetHandle());
    if (!list.notKept.empty()) {
        GTEST_SKIP() << list.notKept;
    }
    ASSERT_EQ(list.failure, "");
    EXPECT_TRUE(list.onlyAllowed);
    const std::set<std::pair<std::string, std::string>> expected{
        {"S-1-5-18", "all"}, {"S-1-5-32-544", "all"}, {list.creator, "all"}, {"S-1-5-11", "rw"}};
    EXPECT_EQ(list.entries, expected);
    EXPECT_EQ(list.count, 4);
}

// EndpointAs <account> <role> <pipe> <default|own>, as that account:
//   server: four server endpoints on the pipe, one instance each; says
//           "listening" and stays until the test ends it.
//   add:    one more server endpoint; says "created" or "failed <code>".
//   client: connects; says "connected" or "failed <code>".
QR_TEST_HELPER(EndpointAs) {
    if (!qrtest::BecomeAccount(args.at(0))) {
        qrtest::Signal("cannot become " + args.at(0));
        return 1;
    }
    const std::string& role = args.at(1);
    const std::wstring name = qrtest::Widen(args.at(2));
    const bool useDefaultSecurity = args.at(3) == "default";
    if (role == "server") {
        std::vector<std::unique_ptr<ScopedServer>> servers;
        for (int i = 0; i < 4; ++i) {
            servers.push_back(std::make_unique<ScopedServer>(name, 0, useDefaultSecurity));
        }
        qrtest::Signal("listening");
        // Clients take the oldest instances first: the three of the test
        // leave the newest listening until the test ends this process.
        servers.back()->endpoint->Connect();
        return 0;
    }
    IProcessConnection* endpoint = nullptr;
    const PipeFailure failure = CatchPipeFailure([&] {
        if (role == "add") {
            endpoint = ServerPipeNew(name.c_str(), 4096, 4096, 0, useDefaultSecurity);
        } else {
            endpoint = ClientPipeNew(name.c_str(), nullptr);
            endpoint->Connect();
        }
    });
    const char* success = role == "add" ? "created" : "connected";
    qrtest::Signal(failure.thrown ? "failed " + std::to_string(failure.code) : success);
    PipeDelete(&endpoint);
    return 0;
}

// What an account gets when it opens the pipe, and when it adds an instance.
struct Verdicts {
    const char* opens;
    const char* adds;
};

// Who may open a pipe a server endpoint creates, and add to it, by its
// security and the account that created it.
struct AccessCase {
    const char* name;
    bool useDefaultSecurity;
    const char* creator;
    Verdicts root;
    Verdicts testAccount;
    Verdicts nobody;
};

void PrintTo(const AccessCase& access, std::ostream* out) {
    *out << access.name;
}

class Access : public ::testing::TestWithParam<AccessCase> {
protected:
    void SetUp() override { qrtest::RequireOtherAccounts(); }
};

std::string Answer(const std::string& account, const std::string& role, const std::string& name,
                   const char* security) {
    auto process = qrtest::ChildProcess::StartHelper("EndpointAs", {account, role, name, security});
    std::string line;
    return process->ReadLine(line) ? line : "no answer; output: " + process->Output();
}

TEST_P(Access, OnlyTheAdmittedAccountsOpenThePipeAndOnlyItsOwnerAddsToIt) {
    const AccessCase& access = GetParam();
    const char* security = access.useDefaultSecurity ? "default" : "own";
    const std::string name = qrtest::Narrow(qrtest::UniquePipeName("access"));
    auto server =
        qrtest::ChildProcess::StartHelper("EndpointAs", {access.creator, "server", name, security});
    ASSERT_TRUE(server->WaitForLine("listening")) << server->Output();
    const struct {
        const char* account;
        Verdicts expected;
    } clients[] = {{qrtest::kNobody, access.nobody},
                   {qrtest::kTestAccount, access.testAccount},
                   {qrtest::kRoot, access.root}};
    for (const auto& client : clients) {
        SCOPED_TRACE(client.account);
        EXPECT_EQ(Answer(client.account, "client", name, security), client.expected.opens);
        EXPECT_EQ(Answer(client.account, "add", name, security), client.expected.adds);
    }
    server->Kill();
}

constexpr Verdicts kAll = {"connected", "created"};
constexpr Verdicts kOpensOnly = {"connected", "failed 5"};
constexpr Verdicts kNeither = {"failed 5", "failed 5"};

// Other accounts exist only on Linux here. Windows lets an administrator add
// instances to any pipe; on Linux root is refused too, so that a pipe whose
// name another account took first never holds root's instances.
const AccessCase kAccessCases[] = {
    {"DefaultSecurityOfRoot", true, qrtest::kRoot, kAll, kNeither, kNeither},
    {"DefaultSecurityOfAnotherAccount", true, qrtest::kTestAccount, kOpensOnly, kAll, kNeither},
    {"OwnListOfRoot", false, qrtest::kRoot, kAll, kOpensOnly, kNeither},
    {"OwnListOfAnotherAccount", false, qrtest::kTestAccount, kOpensOnly, kAll, kNeither},
};

INSTANTIATE_TEST_SUITE_P(Accounts, Access, ::testing::ValuesIn(kAccessCases),
                         [](const ::testing::TestParamInfo<AccessCase>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
