/*
 * Builds an access list and attaches it to a descriptor that only points at its pieces.
 * Identifiers come first, since the list's size is the sum of their lengths, and the list is
 * filled before the descriptor refers to it. Each piece is stored in the parts object once made,
 * so a throw half way leaves its release to that object's destructor.
 */
#include "PipeSecurity.h"

#include "error/RaisePipeError.h"

namespace {

[[noreturn]] void FailSecurity(DWORD code) {
    RaisePipeError(kErrorSettingSecurity, code);
}

// Rounds up to whole zeroed DWORDs, the alignment an ACL needs: 45 bytes give (45 + 3) / 4 = 12
// words, 48 bytes.
std::unique_ptr<DWORD[]> NewWords(DWORD bytes) {
    return std::unique_ptr<DWORD[]>(new DWORD[(bytes + sizeof(DWORD) - 1) / sizeof(DWORD)]());
}

// Only the first count values enter the identifier, so second is ignored when count is 1: S-1-5-18
// for local system, S-1-5-32-544 for administrators. The result must be released with FreeSid.
PSID NewNtSid(BYTE count, DWORD first, DWORD second) {
    SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY};
    PSID sid = nullptr;
    if (!::AllocateAndInitializeSid(&nt, count, first, second, 0, 0, 0, 0, 0, 0, &sid)) {
        FailSecurity(::GetLastError());
    }
    return sid;
}

struct CloseToken {
    void operator()(HANDLE token) const { ::CloseHandle(token); }
};

// The account of the process's token, the owner of the pipe it creates. The
// token is closed however this ends, a failed allocation included.
PSID CreatingAccount(std::unique_ptr<DWORD[]>& storage) {
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened)) {
        FailSecurity(::GetLastError());
    }
    const std::unique_ptr<void, CloseToken> token(opened);
    DWORD size = 0;
    // Asked for its size first: the answer is a failure with
    // ERROR_INSUFFICIENT_BUFFER.
    if (!::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER) {
            FailSecurity(code);
        }
    }
    storage = NewWords(size);
    if (!::GetTokenInformation(token.get(), TokenUser, storage.get(), size, &size)) {
        FailSecurity(::GetLastError());
    }
    // This identifier lies inside storage, so it lives as long as that buffer and must not go to
    // FreeSid.
    return reinterpret_cast<TOKEN_USER*>(storage.get())->User.Sid;
}

} // namespace

CPipeSecurityParts::~CPipeSecurityParts() {
    for (PSID sid : {m_localSystem, m_administrators, m_authenticatedUsers}) {
        if (sid != nullptr) {
            ::FreeSid(sid);
        }
    }
}

void InitPipeSecurity(SECURITY_DESCRIPTOR* descriptor, CPipeSecurityParts& parts) {
    if (!::InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) {
        FailSecurity(::GetLastError());
    }
    parts.m_localSystem = NewNtSid(1, SECURITY_LOCAL_SYSTEM_RID, 0);
    parts.m_administrators = NewNtSid(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    parts.m_authenticatedUsers = NewNtSid(1, SECURITY_AUTHENTICATED_USER_RID, 0);
    const PSID owner = CreatingAccount(parts.m_tokenUser);

    struct Entry {
        PSID sid;
        DWORD access;
    };
    const Entry entries[] = {
        {parts.m_localSystem, GENERIC_ALL},
        {parts.m_administrators, GENERIC_ALL},
        {owner, GENERIC_ALL},
        // What a client asks for when it opens the pipe, and no more.
        {parts.m_authenticatedUsers, GENERIC_READ | GENERIC_WRITE},
    };
    // An entry's struct already counts the identifier's first DWORD, hence the subtraction. Local
    // system takes 12 - 4 + 12 = 20 bytes.
    DWORD aclSize = sizeof(ACL);
    for (const Entry& entry : entries) {
        aclSize += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                   ::GetLengthSid(entry.sid);
    }
    parts.m_acl = NewWords(aclSize);
    PACL acl = reinterpret_cast<PACL>(parts.m_acl.get());
    if (!::InitializeAcl(acl, aclSize, ACL_REVISION)) {
        FailSecurity(::GetLastError());
    }
    for (const Entry& entry : entries) {
        if (!::AddAccessAllowedAce(acl, ACL_REVISION, entry.access, entry.sid)) {
            FailSecurity(::GetLastError());
        }
    }
    // The descriptor keeps the pointer, not a copy. A null list passed as present would grant
    // everyone full access.
    if (!::SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) {
        FailSecurity(::GetLastError());
    }
}
