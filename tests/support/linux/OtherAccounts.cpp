/*
 * Switches the calling process to another account for good, which takes root.
 */
#include "OtherAccounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace qrtest {

std::string OtherAccountsUnavailable() {
    return geteuid() == 0 ? "" : "needs root, to run the other account's side after setuid";
}

bool AccountExists(const std::string& account) {
    return getpwnam(account.c_str()) != nullptr;
}

bool BecomeAccount(const std::string& account) {
    if (account == kRoot) {
        return true;
    }
    const passwd* entry = getpwnam(account.c_str());
    // The user id goes last: once root is given up, the process may no longer change its groups.
    return entry != nullptr && setgroups(0, nullptr) == 0 && setgid(entry->pw_gid) == 0 &&
           setuid(entry->pw_uid) == 0;
}

} // namespace qrtest
