/*
 * GTEST_SKIP returns from the function, so the accounts are looked up only where a second process
 * could run as them.
 */
#include "OtherAccounts.h"

#include <gtest/gtest.h>

namespace qrtest {

void RequireOtherAccounts() {
    const std::string why = OtherAccountsUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(AccountExists(kTestAccount))
        << "the account " << kTestAccount << " is missing; scripts/setup.sh creates it";
    ASSERT_TRUE(AccountExists(kNobody));
}

} // namespace qrtest
