// Our Linux declarations of the Win32 surface against <windows.h>: every
// value and every type size and alignment the same.
#include "ContractNames.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

#define QR_VALUE(name) {#name, static_cast<long long>(name), 0},
#define QR_TYPE(name) {#name, static_cast<long long>(sizeof(name)), alignof(name)},
#define QR_AUTHORITY(name) name,
const qrcontract::Entry kWindowsValues[] = {QR_CONTRACT_VALUES(QR_VALUE){nullptr, 0, 0}};
const qrcontract::Entry kWindowsTypes[] = {QR_CONTRACT_TYPES(QR_TYPE){nullptr, 0, 0}};
const unsigned char kWindowsAuthorities[][6] = {QR_CONTRACT_AUTHORITIES(QR_AUTHORITY)};

void ExpectSame(const qrcontract::Entry* windows, const qrcontract::Entry* linux) {
    for (; windows->name != nullptr; ++windows, ++linux) {
        ASSERT_NE(linux->name, nullptr);
        EXPECT_EQ(linux->value, windows->value) << windows->name;
        EXPECT_EQ(linux->align, windows->align) << windows->name;
    }
    EXPECT_EQ(linux->name, nullptr);
}

TEST(LinuxContract, ValuesAndTypesMatchWindows) {
    ExpectSame(kWindowsValues, qrcontract::kLinuxValues);
    ExpectSame(kWindowsTypes, qrcontract::kLinuxTypes);
    for (std::size_t i = 0; i < sizeof kWindowsAuthorities / sizeof kWindowsAuthorities[0]; ++i) {
        EXPECT_EQ(std::memcmp(kWindowsAuthorities[i], qrcontract::kLinuxAuthorities[i], 6), 0) << i;
    }
}

} // namespace
