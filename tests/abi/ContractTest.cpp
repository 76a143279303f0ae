// Our Linux declarations of the Win32 surface against <windows.h>: every
// value and every type size and alignment the same.
#include "ContractNames.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The entry with the null name ends the table, so ExpectSame needs no count.
const qrcontract::Entry kWindowsValues[] = {QR_CONTRACT_VALUES(QR_CONTRACT_VALUE){nullptr, 0, 0}};
const qrcontract::Entry kWindowsTypes[] = {QR_CONTRACT_TYPES(QR_CONTRACT_TYPE){nullptr, 0, 0}};
const unsigned char kWindowsAuthorities[][6] = {QR_CONTRACT_AUTHORITIES(QR_CONTRACT_AUTHORITY)};

// Walks both tables in step and pairs entries by position, so both must be expanded from the same
// list macro.
void ExpectSame(const qrcontract::Entry* windows, const qrcontract::Entry* linux) {
    for (; windows->name != nullptr; ++windows, ++linux) {
        // A shorter Linux table stops the walk here, before its end marker is compared or passed.
        ASSERT_NE(linux->name, nullptr);
        EXPECT_EQ(linux->value, windows->value) << windows->name;
        EXPECT_EQ(linux->align, windows->align) << windows->name;
    }
    EXPECT_EQ(linux->name, nullptr);
}

TEST(LinuxContract, ValuesAndTypesMatchWindows) {
    ExpectSame(kWindowsValues, qrcontract::kLinuxValues);
    ExpectSame(kWindowsTypes, qrcontract::kLinuxTypes);
    // The authorities have no end marker: the Windows table's row count bounds both.
    for (std::size_t i = 0; i < sizeof kWindowsAuthorities / sizeof kWindowsAuthorities[0]; ++i) {
        EXPECT_EQ(std::memcmp(kWindowsAuthorities[i], qrcontract::kLinuxAuthorities[i], 6), 0) << i;
    }
}

} // namespace
