/*
 * Reports other accounts as unavailable: no lookup finds one, and becoming kRoot succeeds by
 * changing nothing.
 */
#include "OtherAccounts.h"

namespace qrtest {

std::string OtherAccountsUnavailable() {
    return "Linux only: on Windows another account needs a logon of its own";
}

bool AccountExists(const std::string&) {
    return false;
}

bool BecomeAccount(const std::string& account) {
    return account == kRoot;
}

} // namespace qrtest
