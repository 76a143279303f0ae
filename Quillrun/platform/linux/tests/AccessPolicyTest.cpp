// Which accounts a pipe's descriptor lets in, and the rights a server tells
// each account it has, which its client checks its own access against.
#include "Security.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using qrlinux::AccessPolicy;
using qrlinux::NobodyUid;

// Two distinct accounts, neither of them root: kCreator is passed to FromAttributes as the pipe's
// creator, kOther is an account with no special standing.
constexpr uid_t kCreator = 1234;
constexpr uid_t kOther = 4321;

struct Ace {
    bool allow;
    DWORD mask;
    std::vector<DWORD> subs; // NT authority, or the Unix user authority when first is 22
    // Becomes the last byte of the six-byte identifier authority; rows that leave it out get 5.
    BYTE authority = 5;
};

// A descriptor with the given access list, built through the same calls the
// library makes.
class Descriptor {
public:
    // Builds a chain of pointers inside the object: m_attributes to m_descriptor to m_acl. A copy
    // would still point into the original, so keep the Descriptor in place and alive while its
    // attributes are used. The list is initialized before entries are added, since each one is
    // appended after those already there, and their order decides the outcome.
    explicit Descriptor(const std::vector<Ace>& aces) {
        InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION);
        PACL acl = reinterpret_cast<PACL>(m_acl);
        InitializeAcl(acl, sizeof m_acl, ACL_REVISION);
        for (const Ace& ace : aces) {
            SID_IDENTIFIER_AUTHORITY authority = {{0, 0, 0, 0, 0, ace.authority}};
            std::vector<DWORD> subs = ace.subs;
            // AllocateAndInitializeSid takes eight values whatever the count. The padding is zeros
            // and stays out of the identifier, because the count comes from ace.subs: {1, 1234} is
            // passed with a count of 2.
            subs.resize(8);
            PSID sid = nullptr;
            AllocateAndInitializeSid(&authority, static_cast<BYTE>(ace.subs.size()), subs[0],
                                     subs[1], subs[2], subs[3], subs[4], subs[5], subs[6], subs[7],
                                     &sid);
            if (ace.allow) {
                AddAccessAllowedAce(acl, ACL_REVISION, ace.mask, sid);
            } else {
                AppendDeny(acl, ace.mask, sid);
            }
            // The entry holds its own copy of the identifier.
            FreeSid(sid);
        }
        // TRUE marks the list as present even with no entries, which grants nothing, unlike a
        // present null list.
        SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE);
        m_attributes.lpSecurityDescriptor = &m_descriptor;
    }
    SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }

private:
    // No call of the contract adds a deny entry; it has the allowed layout.
    static void AppendDeny(PACL acl, DWORD mask, PSID sid) {
        // Appends an allow entry, then turns it into a deny entry by its type byte. The walk skips
        // every entry but the last by its AceSize: with two entries it steps once and lands on the
        // second, with one it stays just after the header.
        AddAccessAllowedAce(acl, ACL_REVISION, mask, sid);
        unsigned char* bytes = reinterpret_cast<unsigned char*>(acl);
        std::size_t offset = sizeof(ACL);
        for (WORD i = 0; i + 1 < acl->AceCount; ++i) {
            offset += reinterpret_cast<ACE_HEADER*>(bytes + offset)->AceSize;
        }
        reinterpret_cast<ACE_HEADER*>(bytes + offset)->AceType = ACCESS_DENIED_ACE_TYPE;
    }

    SECURITY_DESCRIPTOR m_descriptor{};
    // Aligned because the headers, masks and identifiers in it are accessed as structures. The
    // longest list here, kLibraryList, needs 96 bytes: 8 for the header, then 20, 24, 24 and 20.
    alignas(DWORD) unsigned char m_acl[512] = {};
    SECURITY_ATTRIBUTES m_attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

const Ace kSystem{true, GENERIC_ALL, {SECURITY_LOCAL_SYSTEM_RID}};
const Ace kAdministrators{
    true, GENERIC_ALL, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};
const Ace kCreatorAll{true, GENERIC_ALL, {1, kCreator}, 22};
const Ace kAuthenticatedReadWrite{
    true, GENERIC_READ | GENERIC_WRITE, {SECURITY_AUTHENTICATED_USER_RID}};
const Ace kAnonymousReadWrite{true, GENERIC_READ | GENERIC_WRITE, {SECURITY_ANONYMOUS_LOGON_RID}};
// Denies writing only, which is enough to refuse kOpen, as that asks for reading and writing
// together.
const Ace kOtherDenied{false, GENERIC_WRITE, {1, kOther}, 22};
const Ace kWorldRead{true, GENERIC_READ, {SECURITY_WORLD_RID}, 1};
// (uid_t)-1 is no account's uid.
const Ace kNoAccountAll{true, GENERIC_ALL, {1, 0xFFFFFFFFu}, 22};

struct Case {
    // Becomes the test's name, so it must be unique and hold only letters, digits and underscores.
    const char* what;
    std::vector<Ace> aces;
    uid_t uid;
    DWORD access;
    bool allowed;
};

class AccessList : public ::testing::TestWithParam<Case> {};

TEST_P(AccessList, DecidesLikeWindows) {
    const Case& c = GetParam();
    Descriptor descriptor(c.aces);
    AccessPolicy policy;
    ASSERT_EQ(AccessPolicy::FromAttributes(descriptor.Attributes(), kCreator, policy),
              ERROR_SUCCESS);
    EXPECT_EQ(policy.Allows(c.uid, c.access), c.allowed);
    // What the server tells the account, as the client checks it, decides the same.
    EXPECT_EQ(AccessPolicy::Covers(policy.Granted(c.uid), c.access), c.allowed);
}

// Must stay below the entries it copies: objects in one source file are initialized from top to
// bottom.
const std::vector<Ace> kLibraryList = {kSystem, kAdministrators, kCreatorAll,
                                       kAuthenticatedReadWrite};
// No entry names SYNCHRONIZE; it comes with the generic rights once they are mapped as for files.
constexpr DWORD kOpen = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;

// Order matters in the two deny rows: a deny entry read first blocks writing, while one read after
// both rights were granted changes nothing. In rights_add_up, the first entry gives reading and
// the second adds writing.
INSTANTIATE_TEST_SUITE_P(
    Accounts, AccessList,
    ::testing::Values(
        Case{"library_list_root", kLibraryList, 0, kOpen, true},
        Case{"library_list_creator", kLibraryList, kCreator, kOpen, true},
        Case{"library_list_other_user", kLibraryList, kOther, kOpen, true},
        Case{"library_list_nobody", kLibraryList, NobodyUid(), kOpen, false},
        Case{"authenticated_users_lack_all", kLibraryList, kOther, GENERIC_ALL, false},
        Case{"anonymous_is_nobody", {kAnonymousReadWrite}, NobodyUid(), kOpen, true},
        Case{"anonymous_is_nobody_only", {kAnonymousReadWrite}, kOther, kOpen, false},
        Case{"system_is_root_only", {kSystem}, kOther, kOpen, false},
        Case{"deny_before_allow", {kOtherDenied, kAuthenticatedReadWrite}, kOther, kOpen, false},
        Case{"deny_after_grant_is_too_late",
             {kAuthenticatedReadWrite, kOtherDenied},
             kOther,
             kOpen,
             true},
        Case{"rights_add_up", {kWorldRead, kAuthenticatedReadWrite}, kOther, kOpen, true},
        Case{"read_alone_is_not_write", {kWorldRead}, kOther, kOpen, false},
        Case{"empty_list", {}, kCreator, kOpen, false},
        Case{"uid_minus_one_is_no_account", {kNoAccountAll}, kOther, kOpen, false}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.what); });

TEST(AccessDefaults, NoDescriptorMeansCreatorAndRoot) {
    AccessPolicy policy;
    ASSERT_EQ(AccessPolicy::FromAttributes(nullptr, kCreator, policy), ERROR_SUCCESS);
    EXPECT_TRUE(policy.Allows(kCreator, kOpen));
    EXPECT_TRUE(policy.Allows(0, kOpen));
    EXPECT_FALSE(policy.Allows(kOther, kOpen));
    EXPECT_TRUE(AccessPolicy::Covers(policy.Granted(kCreator), kOpen));
    EXPECT_FALSE(AccessPolicy::Covers(policy.Granted(kOther), kOpen));
}

// The opposite of the empty_list row: a list that is present but null lets in even nobody.
TEST(AccessDefaults, PresentNullListMeansEveryone) {
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    AccessPolicy policy;
    ASSERT_EQ(AccessPolicy::FromAttributes(&attributes, kCreator, policy), ERROR_SUCCESS);
    EXPECT_TRUE(policy.Allows(NobodyUid(), kOpen));
    EXPECT_TRUE(AccessPolicy::Covers(policy.Granted(NobodyUid()), kOpen));
}

TEST(AccessDescriptor, MalformedListIsRefused) {
    Descriptor descriptor({kCreatorAll});
    SECURITY_DESCRIPTOR* raw =
        static_cast<SECURITY_DESCRIPTOR*>(descriptor.Attributes()->lpSecurityDescriptor);
    // Only one entry was added, so the count now disagrees with the content, and FromAttributes
    // must fail instead of giving a policy.
    raw->Dacl->AceCount = 5; // entries past the end of the list
    AccessPolicy policy;
    EXPECT_EQ(AccessPolicy::FromAttributes(descriptor.Attributes(), kCreator, policy),
              ERROR_INVALID_SECURITY_DESCR);
}

TEST(AccessToken, TokenUserIsTheUnixAccountOfTheEffectiveUid) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // Asking with no buffer fails but stores the size needed, which the second call uses.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // DWORD elements keep the structure aligned, and the extra one makes up for the division
    // rounding down: 34 bytes would give 9 elements, or 36 bytes.
    std::unique_ptr<DWORD[]> buffer(new DWORD[size / sizeof(DWORD) + 1]);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.get(), size, &size));
    const SID* sid = static_cast<const SID*>(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid);
    EXPECT_EQ(sid->SubAuthorityCount, 2);
    EXPECT_EQ(sid->IdentifierAuthority.Value[5], 22);
    // 8 fixed bytes plus two sub-authorities of 4 bytes each.
    EXPECT_EQ(GetLengthSid(const_cast<SID*>(sid)), 16u);
    const DWORD* subs = &sid->SubAuthority[0];
    EXPECT_EQ(subs[0], 1u);
    EXPECT_EQ(subs[1], static_cast<DWORD>(geteuid()));
    EXPECT_TRUE(CloseHandle(token));
    // The first close ended the handle, so a second must fail.
    EXPECT_FALSE(CloseHandle(token));
}

} // namespace
