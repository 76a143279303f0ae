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

const Entry kLinuxValues[] = {QR_CONTRACT_VALUES(QR_CONTRACT_VALUE){nullptr, 0, 0}};
const Entry kLinuxTypes[] = {QR_CONTRACT_TYPES(QR_CONTRACT_TYPE){nullptr, 0, 0}};
const unsigned char kLinuxAuthorities[][6] = {QR_CONTRACT_AUTHORITIES(QR_CONTRACT_AUTHORITY)};

} // namespace qrcontract
