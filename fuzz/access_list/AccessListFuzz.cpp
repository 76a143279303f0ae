// The Linux layer's access-list reader on any descriptor a host may pass, and
// the rights it grants each account. Each object is allocated at
// exactly the size it claims for itself (an access list its AclSize, at least
// its header), so a read outside it is a finding. A malformed descriptor is
// refused with a code CreateNamedPipeW documents for it; a well-formed one is
// taken, its list lets an ordinary account in only through an entry that
// grants it, the world or authenticated users, and the rights a server tells
// each account it has decide as the list does.
//
// Input: a mode byte, the creator's uid (4 bytes), the rights asked for (4),
// then by mode:
//   mode % 2 == 0  a descriptor: revision (1 byte), control (2), the place
//                  of the list (1 byte: bit 7 none; in self-relative form,
//                  bit 6 an offset into the header, else the offset past
//                  the header % 8), then the list's bytes
//   mode % 2 == 1  a list's bytes for AddAccessAllowedAce, after an
//                  identifier: its size (1 byte) and bytes
#include "FuzzCheck.h"
#include "FuzzInput.h"

#include "Security.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

using fuzzcheck::Require;
using qrlinux::AccessPolicy;

namespace {

// The codes CreateNamedPipeW refuses a malformed descriptor with.
const DWORD kRefusals[] = {ERROR_INVALID_PARAMETER, ERROR_INVALID_SECURITY_DESCR};
constexpr std::size_t kRelativeHeader = 20;
constexpr std::size_t kSidHeader = 8;
constexpr std::size_t kFixed =
    sizeof(ACE_HEADER) + sizeof(ACCESS_MASK); // before an entry's identifier

std::vector<unsigned char> Rest(FuzzInput& input) {
    std::vector<unsigned char> bytes;
    while (!input.Empty()) {
        bytes.push_back(input.Byte());
    }
    return bytes;
}

std::uint16_t Word16(const unsigned char* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

// A heap block of exactly `size` bytes, the first ones from `bytes`, the
// rest zero, aligned as new[] aligns.
std::unique_ptr<unsigned char[]> Block(const std::vector<unsigned char>& bytes, std::size_t size) {
    std::unique_ptr<unsigned char[]> block(new unsigned char[size]());
    std::copy_n(bytes.begin(), std::min(size, bytes.size()), block.get());
    return block;
}

// The size an access list claims (its bytes past the input are zero), or its
// header's when it claims less.
std::size_t ClaimedSize(const std::vector<unsigned char>& list) {
    const std::size_t low = list.size() > 2 ? list[2] : 0;
    const std::size_t high = list.size() > 3 ? list[3] : 0;
    return std::max(low | high << 8, sizeof(ACL));
}

// An identifier that Windows accepts in an entry: revision 1, at most 15
// sub-authorities, and all of it inside the entry.
bool WellFormedSid(const unsigned char* sid, std::size_t room) {
    return room >= kSidHeader && sid[0] == 1 && sid[1] <= 15 && kSidHeader + 4u * sid[1] <= room;
}

// The layer's rule for a list, stated on its own: a known revision, a size
// that holds the header, every entry inside the list, and in each entry that
// grants or denies, a well-formed identifier.
bool WellFormedList(const unsigned char* list) {
    const std::size_t size = Word16(list + 2);
    if (list[0] < ACL_REVISION || list[0] > ACL_REVISION_DS || size < sizeof(ACL)) {
        return false;
    }
    std::size_t offset = sizeof(ACL);
    for (unsigned i = 0, count = Word16(list + 4); i < count; ++i) {
        if (offset + sizeof(ACE_HEADER) > size) {
            return false;
        }
        const unsigned char* ace = list + offset;
        const std::size_t aceSize = Word16(ace + 2);
        if (aceSize < sizeof(ACE_HEADER) || offset + aceSize > size) {
            return false;
        }
        if ((ace[0] == ACCESS_ALLOWED_ACE_TYPE || ace[0] == ACCESS_DENIED_ACE_TYPE) &&
            (aceSize < kFixed || !WellFormedSid(ace + kFixed, aceSize - kFixed))) {
            return false;
        }
        offset += aceSize;
    }
    return true;
}

// Whether a well-formed identifier is S-1-<authority>-<subs...>.
bool IsSid(const unsigned char* sid, BYTE authority, std::initializer_list<DWORD> subs) {
    const unsigned char header[kSidHeader] = {
        1, static_cast<unsigned char>(subs.size()), 0, 0, 0, 0, 0, authority};
    if (!std::equal(header, header + kSidHeader, sid)) {
        return false;
    }
    const unsigned char* at = sid + kSidHeader;
    for (DWORD expected : subs) {
        DWORD value = 0;
        std::memcpy(&value, at, sizeof value);
        if (value != expected) {
            return false;
        }
        at += sizeof value;
    }
    return true;
}

// Whether a well-formed list holds an entry that grants anything to `uid`
// by name (S-1-22-1-<uid>), to the world (S-1-1-0) or to authenticated
// users (S-1-5-11): the only identifiers that name an ordinary account.
bool GrantsByName(const unsigned char* list, uid_t uid) {
    std::size_t offset = sizeof(ACL);
    for (unsigned i = 0, count = Word16(list + 4); i < count; ++i) {
        const unsigned char* ace = list + offset;
        if (ace[0] == ACCESS_ALLOWED_ACE_TYPE && (ace[1] & INHERIT_ONLY_ACE) == 0) {
            const unsigned char* sid = ace + kFixed;
            if (IsSid(sid, 1, {SECURITY_WORLD_RID}) ||
                IsSid(sid, 5, {SECURITY_AUTHENTICATED_USER_RID}) || IsSid(sid, 22, {1, uid})) {
                return true;
            }
        }
        offset += Word16(ace + 2);
    }
    return false;
}

// An account that no well-known identifier names and that did not create the
// pipe.
uid_t StrangerTo(uid_t creator) {
    const uid_t stranger = creator == 0x7FFFFFF0 ? 0x7FFFFFEF : 0x7FFFFFF0;
    return stranger == qrlinux::NobodyUid() ? stranger - 2 : stranger;
}

// The accounts a pipe may be asked about: root, nobody, the creator, a
// stranger, and each account a well-formed list names (S-1-22-1-<uid>) but
// for (uid_t)-1, which no process has.
std::vector<uid_t> Accounts(const unsigned char* list, uid_t creator) {
    std::vector<uid_t> accounts = {0, qrlinux::NobodyUid(), creator, StrangerTo(creator)};
    std::size_t offset = sizeof(ACL);
    for (unsigned i = 0, count = list != nullptr ? Word16(list + 4) : 0; i < count; ++i) {
        const unsigned char* ace = list + offset;
        const unsigned char* sid = ace + kFixed;
        DWORD uid = 0;
        if ((ace[0] == ACCESS_ALLOWED_ACE_TYPE || ace[0] == ACCESS_DENIED_ACE_TYPE) &&
            sid[1] == 2 && sid[7] == 22) {
            std::memcpy(&uid, sid + kSidHeader + 4, sizeof uid);
            if (IsSid(sid, 22, {1, uid}) && uid != 0xFFFFFFFFu) {
                accounts.push_back(uid);
            }
        }
        offset += Word16(ace + 2);
    }
    return accounts;
}

// What the server tells an account it is granted, as its client checks
// it, decides as the policy does, for every account and the rights a client
// asks for, with SYNCHRONIZE, which CreateFileW always adds.
void Decide(const AccessPolicy& policy, const std::vector<uid_t>& accounts, DWORD access) {
    for (uid_t uid : accounts) {
        for (DWORD asked : {access, DWORD{GENERIC_READ | GENERIC_WRITE}, DWORD{GENERIC_ALL}}) {
            const DWORD opened = asked | SYNCHRONIZE;
            Require(AccessPolicy::Covers(policy.Granted(uid), opened) == policy.Allows(uid, opened),
                    "what the account is told decides as the policy does");
        }
    }
}

void FuzzDescriptor(FuzzInput& input, uid_t creator, DWORD access) {
    const BYTE revision = input.Byte();
    const auto control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(input.Byte() | input.Byte() << 8);
    const std::uint8_t place = input.Byte();
    const std::vector<unsigned char> listBytes = Rest(input);
    const bool noList = (place & 0x80) != 0;
    const bool relative = (control & SE_SELF_RELATIVE) != 0;

    // The list alone at its claimed size (absolute form), or after the header
    // (self-relative form), where the offset may also point into the header
    // or off a list's alignment.
    const std::size_t listSize = ClaimedSize(listBytes);
    const bool intoHeader = (place & 0x40) != 0;
    const std::size_t gap = intoHeader ? 0 : place % 8;
    std::unique_ptr<unsigned char[]> block;
    const unsigned char* list = nullptr;
    bool misplaced = false;
    SECURITY_DESCRIPTOR absolute{};
    void* descriptor = &absolute;
    if (relative) {
        std::vector<unsigned char> bytes(kRelativeHeader + gap);
        bytes[0] = revision;
        std::memcpy(&bytes[2], &control, sizeof control);
        const std::uint32_t offset =
            noList ? 0 : static_cast<std::uint32_t>(intoHeader ? 1 + place % 19 : bytes.size());
        std::memcpy(&bytes[16], &offset, sizeof offset);
        bytes.insert(bytes.end(), listBytes.begin(), listBytes.end());
        block = Block(bytes, kRelativeHeader + gap + (noList ? 0 : listSize));
        descriptor = block.get();
        list = noList ? nullptr : block.get() + offset;
        misplaced = !noList && (intoHeader || offset % sizeof(DWORD) != 0);
    } else {
        block = Block(listBytes, listSize);
        list = noList ? nullptr : block.get();
        absolute.Revision = revision;
        absolute.Control = control;
        absolute.Dacl = reinterpret_cast<PACL>(const_cast<unsigned char*>(list));
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};

    AccessPolicy policy;
    const DWORD code = AccessPolicy::FromAttributes(&attributes, creator, policy);
    const uid_t stranger = StrangerTo(creator);
    if (revision != SECURITY_DESCRIPTOR_REVISION) {
        Require(code != ERROR_SUCCESS, "a descriptor of another revision is refused");
    } else if (relative) {
        Require(code == ERROR_INVALID_PARAMETER, "a self-relative descriptor is refused with 87");
    } else if ((control & SE_DACL_PRESENT) == 0) {
        Require(code == ERROR_SUCCESS && !policy.Allows(stranger, access | GENERIC_READ),
                "without a list only the creator and root get in");
    } else if (list == nullptr) {
        Require(code == ERROR_SUCCESS && policy.Allows(stranger, access),
                "a present but null list lets everyone in");
    } else if (misplaced || !WellFormedList(list)) {
        Require(code != ERROR_SUCCESS, "a malformed list is refused");
    } else {
        Require(code == ERROR_SUCCESS, "a well-formed list is taken");
        Require(!policy.Allows(stranger, GENERIC_READ) || GrantsByName(list, stranger),
                "a list lets an account in only through an entry that names it");
    }
    if (code != ERROR_SUCCESS) {
        Require(std::find(std::begin(kRefusals), std::end(kRefusals), code) != std::end(kRefusals),
                "a descriptor is refused with a code documented for it");
        return;
    }
    const bool listed = (control & SE_DACL_PRESENT) != 0 && list != nullptr;
    Decide(policy, Accounts(listed ? list : nullptr, creator), access);
}

void FuzzAddEntry(FuzzInput& input, DWORD access) {
    std::vector<unsigned char> sidBytes(input.Byte());
    for (unsigned char& byte : sidBytes) {
        byte = input.Byte();
    }
    // An identifier is as long as its count says; a valid one at least its header.
    std::size_t sidSize = std::max(sidBytes.size(), kSidHeader);
    if (sidBytes.size() >= 2 && sidBytes[1] <= 15) {
        sidSize = kSidHeader + 4u * sidBytes[1];
    }
    const std::unique_ptr<unsigned char[]> sid = Block(sidBytes, sidSize);
    const std::vector<unsigned char> listBytes = Rest(input);
    const std::unique_ptr<unsigned char[]> list = Block(listBytes, ClaimedSize(listBytes));
    const bool wellFormed = WellFormedList(list.get());
    PACL acl = reinterpret_cast<PACL>(list.get());
    if (AddAccessAllowedAce(acl, ACL_REVISION, access, sid.get())) {
        Require(wellFormed && WellFormedList(list.get()),
                "an entry is added only to a well-formed list, which stays so");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint8_t mode = input.Byte();
    // A process's uid is never (uid_t)-1.
    const uid_t creator = std::min<uid_t>(input.Word32(), 0xFFFFFFFEu);
    const DWORD access = input.Word32();
    if (mode % 2 == 0) {
        FuzzDescriptor(input, creator, access);
    } else {
        FuzzAddEntry(input, access);
    }
    return 0;
}
