// The accounts a test's second process may run as: the unprivileged one
// scripts/setup.sh creates, nobody, and root. Only on Linux, as root: a test
// on Windows would need a second account to log on with.
#ifndef QUILLRUN_TESTS_OTHERACCOUNTS_H
#define QUILLRUN_TESTS_OTHERACCOUNTS_H

#include <string>

namespace qrtest {

constexpr const char* kTestAccount = "quillrun-test";
constexpr const char* kNobody = "nobody";
constexpr const char* kRoot = "root"; // who runs the tests where others can run

// Why no second process can run as another account here ("" when one can).
std::string OtherAccountsUnavailable();

// Whether the system knows `account`.
bool AccountExists(const std::string& account);

// Switches this process to `account` for good, before it touches a pipe;
// root is the account the process has already. False when it cannot.
bool BecomeAccount(const std::string& account);

// For a fixture's SetUp: skips the test where no other account can run, and
// fails it where one of them is missing.
void RequireOtherAccounts();

} // namespace qrtest

#endif
