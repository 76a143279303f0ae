/*
 * Decides which Unix accounts may open a pipe, and supplies the Windows security calls a program
 * uses to describe that. The exported functions at the end build descriptors, identifiers and
 * access lists in the caller's memory. AccessPolicy::FromAttributes checks such a descriptor and
 * keeps its own copy of the list, which Allows and Granted later walk entry by entry for a given
 * uid. Accounts and identifiers meet in SidMatches, and GetTokenInformation writes the same form
 * of identifier that SidMatches reads back, so a list built from a process's own token matches
 * that process's uid.
 */
#include "Security.h"
#include "Errors.h"

#include "Handles.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qrlinux {

namespace {

// Revision (1 byte), sub-authority count (1) and authority (6) come before the sub-authorities.
constexpr std::size_t kSidHeader = 8;
constexpr BYTE kMaxSubAuthorities = 15;
// An allow or deny entry is a 4-byte header and a 4-byte access mask, so its identifier starts at
// byte 8.
constexpr std::size_t kAceFixedPart = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);

// Our accounts as Windows would spell them: S-1-22-1-<uid> (authority 22 is
// the one Unix accounts are given on mixed networks).
constexpr BYTE kUnixAuthority = 22;
constexpr DWORD kUnixUserRid = 1;

// The six authority bytes are stored most significant first, unlike the sub-authorities, which are
// in the machine's own order: {0, 0, 0, 0, 0, 5} gives 5.
std::uint64_t Authority(const unsigned char* sid) {
    std::uint64_t value = 0;
    for (int i = 0; i < 6; ++i) {
        value = (value << 8) | sid[2 + i];
    }
    return value;
}

// Copied out with memcpy because an identifier inside a list can sit at any byte offset. The index
// must be below the count in sid[1]; callers test the count first.
DWORD SubAuthority(const unsigned char* sid, unsigned index) {
    DWORD value = 0;
    std::memcpy(&value, sid + kSidHeader + 4 * index, sizeof value);
    return value;
}

// Works from the count byte alone: two sub-authorities give 8 + 4 * 2 = 16 bytes. Inside a list,
// the result must still be compared with the size of the entry.
std::size_t SidLength(const unsigned char* sid) {
    return kSidHeader + 4u * sid[1];
}

// Reads the first two bytes only, so it cannot tell whether the sub-authorities fit in the memory
// behind them; CheckedAclSize tests that separately.
bool IsValidSid(const void* sid) {
    const unsigned char* bytes = static_cast<const unsigned char*>(sid);
    return bytes != nullptr && bytes[0] == 1 && bytes[1] <= kMaxSubAuthorities;
}

// Which accounts an identifier stands for. The well-known groups become
// the sets of accounts they hold on Windows; unknown identifiers match no
// account, so an entry naming them grants or denies nothing.
bool SidMatches(const unsigned char* sid, uid_t uid) {
    const std::uint64_t authority = Authority(sid);
    const unsigned count = sid[1];
    // Everyone includes the nobody account, which the authenticated group below leaves out.
    if (authority == 1 && count == 1 && SubAuthority(sid, 0) == SECURITY_WORLD_RID) {
        return true;
    }
    if (authority == 5 && count == 1) {
        switch (SubAuthority(sid, 0)) {
        case SECURITY_ANONYMOUS_LOGON_RID:
            return uid == NobodyUid();
        case SECURITY_AUTHENTICATED_USER_RID:
            return uid != NobodyUid();
        case SECURITY_LOCAL_SYSTEM_RID:
            return uid == 0;
        default:
            return false;
        }
    }
    // The administrators group comes down to root alone; Unix group membership is not consulted.
    if (authority == 5 && count == 2 && SubAuthority(sid, 0) == SECURITY_BUILTIN_DOMAIN_RID) {
        return SubAuthority(sid, 1) == DOMAIN_ALIAS_RID_ADMINS && uid == 0;
    }
    if (authority == kUnixAuthority && count == 2 && SubAuthority(sid, 0) == kUnixUserRid) {
        return SubAuthority(sid, 1) == uid;
    }
    return false;
}

// Generic bits are replaced by the file rights they stand for, and the other bits pass through.
// Both the rights asked for and the masks in the entries must go through here before they are
// compared, or a generic read would never match an entry that spells out the file rights.
DWORD MapGenericRights(DWORD mask) {
    DWORD mapped = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if ((mask & GENERIC_READ) != 0) {
        mapped |= FILE_GENERIC_READ;
    }
    if ((mask & GENERIC_WRITE) != 0) {
        mapped |= FILE_GENERIC_WRITE;
    }
    if ((mask & GENERIC_EXECUTE) != 0) {
        mapped |= FILE_GENERIC_EXECUTE;
    }
    if ((mask & GENERIC_ALL) != 0) {
        mapped |= FILE_ALL_ACCESS;
    }
    return mapped;
}

// Entry sizes need not be multiples of four, so a field may be unaligned; memcpy reads it without
// an aligned access.
WORD ReadWord(const unsigned char* at) {
    WORD value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Walks the entries of a list whose bytes have been checked; `visit`
// returns false to stop.
template <class Visit> void ForEachAce(const std::vector<unsigned char>& list, Visit visit) {
    // The count and sizes are used without bounds checks, so the list must have passed
    // CheckedAclSize. A list of no entries calls `visit` not at all.
    const WORD count = ReadWord(list.data() + offsetof(ACL, AceCount));
    std::size_t offset = sizeof(ACL);
    for (WORD i = 0; i < count; ++i) {
        const unsigned char* ace = list.data() + offset;
        const WORD aceSize = ReadWord(ace + offsetof(ACE_HEADER, AceSize));
        if (!visit(ace)) {
            return;
        }
        offset += aceSize;
    }
}

// The bytes a list occupies, or 0 when it is malformed: every entry inside
// the list, every identifier inside its entry.
std::size_t CheckedAclSize(const ACL* acl) {
    if (acl->AclRevision < ACL_REVISION || acl->AclRevision > ACL_REVISION_DS ||
        acl->AclSize < sizeof(ACL)) {
        return 0;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(acl);
    std::size_t offset = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        // The header must fit before its size field can be read.
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) {
            return 0;
        }
        const WORD aceSize = ReadWord(bytes + offset + offsetof(ACE_HEADER, AceSize));
        // A size below the header's is refused, zero included, so each step of a walk moves
        // forward.
        if (aceSize < sizeof(ACE_HEADER) || offset + aceSize > acl->AclSize) {
            return 0;
        }
        const BYTE type = bytes[offset];
        // Entries of other types are checked for size only; Allows and Granted skip them without
        // reading further.
        if (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE) {
            const unsigned char* sid = bytes + offset + kAceFixedPart;
            // The order matters: at least 8 + 8 = 16 bytes must be there before the identifier's
            // header is read, and its count must be valid before its length is worked out from it.
            if (aceSize < kAceFixedPart + kSidHeader || !IsValidSid(sid) ||
                kAceFixedPart + SidLength(sid) > aceSize) {
                return 0;
            }
        }
        offset += aceSize;
    }
    // This is the declared size, so any spare room after the last entry counts too.
    return acl->AclSize;
}

// Holds the uid as it was when the token was opened; a later change of the process's effective uid
// does not alter it.
class Token : public HandleObject {
public:
    explicit Token(uid_t uid) : HandleObject(Kind::Token), m_uid(uid) {}
    uid_t Uid() const { return m_uid; }

private:
    uid_t m_uid;
};

std::uint32_t GetWord32(const unsigned char* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

// Looked up once per process, on first use; the static's initialization is thread-safe. A missing
// entry shows as a zero return with `found` still null, and that, like a failed lookup, gives
// 65534.
uid_t NobodyUid() {
    static const uid_t nobody = [] {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[1024];
        if (getpwnam_r("nobody", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
            return found->pw_uid;
        }
        return uid_t{65534};
    }();
    return nobody;
}

DWORD AccessPolicy::FromAttributes(const SECURITY_ATTRIBUTES* attributes, uid_t creator,
                                   AccessPolicy& policy) {
    // Whatever the policy held before is dropped first, so after an error it is a default policy
    // with only the creator set.
    policy = AccessPolicy();
    policy.m_creator = creator;
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) {
        return ERROR_SUCCESS;
    }
    const SECURITY_DESCRIPTOR* descriptor =
        static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return ERROR_INVALID_SECURITY_DESCR;
    }
    // The library builds absolute descriptors only; a self-relative one is
    // refused rather than read by offsets nobody tests.
    if ((descriptor->Control & SE_SELF_RELATIVE) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // Three cases differ here: no list leaves the default policy, a present null list admits
    // everyone, and a present list with no entries grants nothing, not even to the creator or
    // root.
    if ((descriptor->Control & SE_DACL_PRESENT) == 0) {
        return ERROR_SUCCESS;
    }
    const ACL* dacl = descriptor->Dacl;
    if (dacl == nullptr) {
        policy.m_kind = Kind::Everyone; // a present but null list lets everyone in
        return ERROR_SUCCESS;
    }
    const std::size_t size = CheckedAclSize(dacl);
    if (size == 0) {
        // CreateNamedPipeW refuses the descriptor that holds a malformed list.
        return ERROR_INVALID_SECURITY_DESCR;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(dacl);
    policy.m_kind = Kind::List;
    // The copy lets the caller free or change its list once this returns.
    policy.m_list.assign(bytes, bytes + size);
    return ERROR_SUCCESS;
}

// Entries are taken in order, and the first one to settle a right wins. With rights 1 and 2
// wanted, "allow 1, deny 1, allow 2" succeeds: the denial comes after 1 was granted and is passed
// over. "Deny 1, allow 3" fails at its first entry.
bool AccessPolicy::Allows(uid_t uid, DWORD desiredAccess) const {
    switch (m_kind) {
    case Kind::Everyone:
        return true;
    case Kind::CreatorOnly:
        return uid == m_creator || uid == 0;
    case Kind::List:
        break;
    }
    const DWORD wanted = MapGenericRights(desiredAccess);
    // A request for no rights succeeds whatever the list says.
    if (wanted == 0) {
        return true;
    }
    DWORD granted = 0;
    bool denied = false;
    ForEachAce(m_list, [&](const unsigned char* ace) {
        const BYTE type = ace[0];
        const BYTE flags = ace[1];
        // Inherit-only entries are meant for child objects and have no say over this one.
        if ((flags & INHERIT_ONLY_ACE) != 0 ||
            (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE)) {
            return true;
        }
        if (!SidMatches(ace + kAceFixedPart, uid)) {
            return true;
        }
        const DWORD mask = MapGenericRights(GetWord32(ace + sizeof(ACE_HEADER)));
        if (type == ACCESS_DENIED_ACE_TYPE) {
            // One wanted right denied before it was granted refuses the whole request, so the walk
            // ends there.
            denied = (mask & wanted & ~granted) != 0;
            return !denied;
        }
        granted |= mask & wanted;
        // Once all wanted rights are granted, later denials cannot take them back, so the walk can
        // stop.
        return granted != wanted;
    });
    // Reaching the end with some wanted right never mentioned is a refusal as well.
    return !denied && granted == wanted;
}

// Gives the account's full set of rights at once, so that Covers can answer for different requests
// later without the list. For a list policy, the two together agree with Allows.
DWORD AccessPolicy::Granted(uid_t uid) const {
    switch (m_kind) {
    case Kind::Everyone:
        return ~DWORD{0};
    case Kind::CreatorOnly:
        return uid == m_creator || uid == 0 ? ~DWORD{0} : 0;
    case Kind::List:
        break;
    }
    // An allowed right counts unless an earlier entry denied it, a denied
    // one unless an earlier entry allowed it: the order Allows walks in.
    DWORD granted = 0;
    // Denials are collected too, because a later entry must not grant what an earlier one denied.
    // "Deny 1, allow 3, deny 2" leaves denied at 1 and granted at 2. There is no early stop, since
    // any entry may add a right.
    DWORD denied = 0;
    ForEachAce(m_list, [&](const unsigned char* ace) {
        const BYTE type = ace[0];
        if ((ace[1] & INHERIT_ONLY_ACE) != 0 ||
            (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) ||
            !SidMatches(ace + kAceFixedPart, uid)) {
            return true;
        }
        const DWORD mask = MapGenericRights(GetWord32(ace + sizeof(ACE_HEADER)));
        if (type == ACCESS_DENIED_ACE_TYPE) {
            denied |= mask & ~granted;
        } else {
            granted |= mask & ~denied;
        }
        return true;
    });
    return granted;
}

// `granted` is a result of Granted, whose list masks are already mapped, so only the request is
// mapped here.
bool AccessPolicy::Covers(DWORD granted, DWORD desiredAccess) {
    return (MapGenericRights(desiredAccess) & ~granted) == 0;
}

} // namespace qrlinux

using qrlinux::Fail;

QR_PLATFORM_API BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                                         DWORD revision) {
    if (descriptor == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (revision != SECURITY_DESCRIPTOR_REVISION) {
        return Fail(ERROR_UNKNOWN_REVISION);
    }
    // Zeroing clears the control bits, so a fresh descriptor counts as having no list until
    // SetSecurityDescriptorDacl is called.
    SECURITY_DESCRIPTOR* target = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    *target = SECURITY_DESCRIPTOR{};
    target->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

QR_PLATFORM_API BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor,
                                                      BOOL daclPresent, PACL dacl,
                                                      BOOL daclDefaulted) {
    if (descriptor == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    SECURITY_DESCRIPTOR* target = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (target->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return Fail(ERROR_UNKNOWN_REVISION);
    }
    if ((target->Control & SE_SELF_RELATIVE) != 0) {
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    }
    const auto clear =
        static_cast<SECURITY_DESCRIPTOR_CONTROL>(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    // Both flags are cleared first so that a second call fully replaces the first; the defaulted
    // flag is set only along with a list.
    target->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(target->Control & ~clear);
    if (daclPresent) {
        target->Control =
            static_cast<SECURITY_DESCRIPTOR_CONTROL>(target->Control | SE_DACL_PRESENT);
        if (daclDefaulted) {
            target->Control =
                static_cast<SECURITY_DESCRIPTOR_CONTROL>(target->Control | SE_DACL_DEFAULTED);
        }
        // Only the pointer is stored, so the list must stay alive for as long as the descriptor is
        // used. Null is accepted and means access for everyone.
        target->Dacl = dacl;
    } else {
        target->Dacl = nullptr;
    }
    return TRUE;
}

QR_PLATFORM_API BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority,
                                                     BYTE subAuthorityCount, DWORD sub0, DWORD sub1,
                                                     DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                                                     DWORD sub6, DWORD sub7, PSID* sid) {
    // There are only eight sub-authority parameters, so the limit is lower here than the 15 that
    // IsValidSid accepts.
    if (authority == nullptr || sid == nullptr || subAuthorityCount > 8) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::size_t size = qrlinux::kSidHeader + 4u * subAuthorityCount;
    unsigned char* bytes = static_cast<unsigned char*>(std::calloc(1, size));
    if (bytes == nullptr) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    bytes[0] = 1;
    bytes[1] = subAuthorityCount;
    std::memcpy(bytes + 2, authority->Value, 6);
    const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    // Only the first `subAuthorityCount` values are stored; the rest are ignored.
    std::memcpy(bytes + qrlinux::kSidHeader, subs, 4u * subAuthorityCount);
    *sid = bytes;
    return TRUE;
}

// For identifiers from AllocateAndInitializeSid, which come from calloc. Null is harmless, and the
// null result lets a caller clear its pointer in the same statement.
QR_PLATFORM_API PSID WINAPI FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

// Takes the count byte as it finds it, so `sid` must point to an initialized identifier.
QR_PLATFORM_API DWORD WINAPI GetLengthSid(PSID sid) {
    return static_cast<DWORD>(qrlinux::SidLength(static_cast<const unsigned char*>(sid)));
}

QR_PLATFORM_API BOOL WINAPI InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision) {
    // The list header keeps its size in 16 bits.
    if (acl == nullptr || aclLength > 0xFFFF) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (aclRevision < ACL_REVISION || aclRevision > ACL_REVISION_DS) {
        return Fail(ERROR_UNKNOWN_REVISION);
    }
    if (aclLength < sizeof(ACL)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    *acl = ACL{};
    acl->AclRevision = static_cast<BYTE>(aclRevision);
    // Rounded down to a multiple of four, so a 30-byte buffer gives a 28-byte list. Only the
    // header is written; the space behind it keeps its old contents until entries fill it.
    acl->AclSize = static_cast<WORD>(aclLength & ~DWORD{3});
    return TRUE;
}

QR_PLATFORM_API BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD aceRevision, DWORD accessMask,
                                                PSID sid) {
    // The whole list is checked first, because the loop below trusts the stored entry sizes to
    // find the end.
    if (acl == nullptr || qrlinux::CheckedAclSize(acl) == 0) {
        return Fail(ERROR_INVALID_ACL);
    }
    if (aceRevision < ACL_REVISION || aceRevision > ACL_REVISION_DS) {
        return Fail(ERROR_UNKNOWN_REVISION);
    }
    if (!qrlinux::IsValidSid(sid)) {
        return Fail(ERROR_INVALID_SID);
    }
    unsigned char* bytes = reinterpret_cast<unsigned char*>(acl);
    std::size_t end = sizeof(ACL);
    // Nothing records where the free space starts, so the sizes are added up. New entries go last,
    // which makes the order of calls the order in which access is decided.
    for (WORD i = 0; i < acl->AceCount; ++i) {
        end += qrlinux::ReadWord(bytes + end + offsetof(ACE_HEADER, AceSize));
    }
    const std::size_t sidLength = qrlinux::SidLength(static_cast<const unsigned char*>(sid));
    const std::size_t aceSize = qrlinux::kAceFixedPart + sidLength;
    // Tested before anything is written, so a full list stays as it was. An identifier with two
    // sub-authorities needs 8 + 16 = 24 bytes, so a list for one such entry takes 32 with its
    // header.
    if (end + aceSize > acl->AclSize) {
        return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    }
    ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(aceSize)};
    std::memcpy(bytes + end, &header, sizeof header);
    // The mask is stored as given; generic rights are mapped only when access is checked.
    std::memcpy(bytes + end + sizeof header, &accessMask, sizeof accessMask);
    std::memcpy(bytes + end + qrlinux::kAceFixedPart, sid, sidLength);
    ++acl->AceCount;
    // The list's revision only goes up, to the highest one asked for by an entry.
    if (aceRevision > acl->AclRevision) {
        acl->AclRevision = static_cast<BYTE>(aceRevision);
    }
    return TRUE;
}

// A pseudo handle, not an entry in the handle table; OpenProcessToken recognizes it by value.
QR_PLATFORM_API HANDLE WINAPI GetCurrentProcess(void) {
    return INVALID_HANDLE_VALUE;
}

QR_PLATFORM_API BOOL WINAPI OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
    if (process != INVALID_HANDLE_VALUE) {
        return Fail(ERROR_INVALID_HANDLE); // only this process's pseudo handle is a process here
    }
    if (token == nullptr) {
        return Fail(ERROR_NOACCESS);
    }
    // The effective uid is what counts, as it is the identity the process acts under. The access
    // rights asked for are ignored.
    const HANDLE handle = qrlinux::InsertHandle(std::make_shared<qrlinux::Token>(geteuid()));
    if (handle == nullptr) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    *token = handle;
    return TRUE;
}

QR_PLATFORM_API BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass,
                                                LPVOID information, DWORD informationLength,
                                                LPDWORD returnLength) {
    const std::shared_ptr<qrlinux::Token> object =
        qrlinux::FindHandleAs<qrlinux::Token>(token, qrlinux::HandleObject::Kind::Token);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (infoClass != TokenUser) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The identifier follows the structure, in the same buffer, as on Windows.
    constexpr std::size_t kSidBytes = qrlinux::kSidHeader + 2 * 4;
    // The identifier has two sub-authorities, so it needs 8 + 2 * 4 = 16 bytes after the
    // structure.
    constexpr DWORD kRequired = static_cast<DWORD>(sizeof(TOKEN_USER) + kSidBytes);
    // Reported before the buffer is checked, so a caller can ask with a null buffer, read the size
    // and call again.
    if (returnLength != nullptr) {
        *returnLength = kRequired;
    }
    if (information == nullptr || informationLength < kRequired) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    unsigned char* sid = static_cast<unsigned char*>(information) + sizeof(TOKEN_USER);
    sid[0] = 1;
    sid[1] = 2;
    const BYTE authority[6] = {0, 0, 0, 0, 0, qrlinux::kUnixAuthority};
    std::memcpy(sid + 2, authority, sizeof authority);
    // Must keep the form SidMatches expects, authority 22 with sub-authorities 1 and the uid; for
    // uid 1000 that is S-1-22-1-1000.
    const DWORD subs[2] = {qrlinux::kUnixUserRid, static_cast<DWORD>(object->Uid())};
    std::memcpy(sid + qrlinux::kSidHeader, subs, sizeof subs);
    TOKEN_USER* user = static_cast<TOKEN_USER*>(information);
    // This points into the caller's own buffer, so the identifier lives only as long as that
    // buffer, and a byte copy of the buffer still points at the original.
    user->User.Sid = sid;
    user->User.Attributes = 0;
    return TRUE;
}
