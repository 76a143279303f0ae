// Our Linux declarations of the Win32 surface, compiled in a Windows build:
// QUILLRUN_LINUX_CONTRACT asks win32_api.h for them instead of <windows.h>.
// This file must not include <windows.h>; ContractTest.cpp compares.
#define QUILLRUN_LINUX_CONTRACT 1
#include <win32_api.h>

#include "ContractNames.h"

#if defined(_WINDOWS_) || defined(_WINDOWS_H)
#error "win32_api.h gave <windows.h> where QUILLRUN_LINUX_CONTRACT asks for our declarations"
#endif

namespace qrcontract {

#define QR_VALUE(name) {#name, static_cast<long long>(name), 0},
#define QR_TYPE(name) {#name, static_cast<long long>(sizeof(name)), alignof(name)},
#define QR_AUTHORITY(name) name,
const Entry kLinuxValues[] = {QR_CONTRACT_VALUES(QR_VALUE){nullptr, 0, 0}};
const Entry kLinuxTypes[] = {QR_CONTRACT_TYPES(QR_TYPE){nullptr, 0, 0}};
const unsigned char kLinuxAuthorities[][6] = {QR_CONTRACT_AUTHORITIES(QR_AUTHORITY)};

} // namespace qrcontract
