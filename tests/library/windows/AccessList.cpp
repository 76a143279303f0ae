/*
 * Reads the access list of an open pipe handle into plain text, so that tests can compare accounts
 * and rights. ReadAccessList walks the entries, turning each SID into a string and each mask into
 * a short word, then adds the account this process runs as. When a system call fails on the way,
 * failure says which one.
 */
#include "AccessList.h"

#include "TestSupport.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace qrkit {

namespace {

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
    // The first call had no buffer and only reported the size. The SID that TOKEN_USER points to
    // lies in this same storage, which must outlive SidText.
    std::unique_ptr<unsigned char[]> storage(new unsigned char[size]);
    ::GetTokenInformation(token, TokenUser, storage.get(), size, &size);
    ::CloseHandle(token);
    return SidText(reinterpret_cast<TOKEN_USER*>(storage.get())->User.Sid);
}

// An entry's mask as the system may store it: as given, or mapped to the
// rights of a file object.
const char* AccessName(DWORD mask) {
    if (mask == GENERIC_ALL || mask == FILE_ALL_ACCESS) {
        return "all";
    }
    if (mask == (GENERIC_READ | GENERIC_WRITE) ||
        mask == (FILE_GENERIC_READ | FILE_GENERIC_WRITE)) {
        return "rw";
    }
    return "other";
}

} // namespace

AccessList ReadAccessList(HANDLE pipe) {
    AccessList list;
    // Points into descriptor once filled, so only the descriptor is freed, after the last entry is
    // read.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS || dacl == nullptr) {
        list.failure = "GetSecurityInfo failed with " + std::to_string(code);
        ::LocalFree(descriptor);
        return list;
    }
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
            list.failure = "GetAce failed with " + std::to_string(::GetLastError());
            break;
        }
        ++list.count;
        // One entry of another type turns this false for good.
        list.onlyAllowed = list.onlyAllowed && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE;
        list.entries.emplace(SidText(&ace->SidStart), AccessName(ace->Mask));
    }
    ::LocalFree(descriptor);
    list.creator = CreatingAccount();
    return list;
}

} // namespace qrkit
