// Security: account identifiers, access lists, and what a pipe's descriptor
// lets each Linux account do.
#ifndef QUILLRUN_LINUX_SECURITY_H
#define QUILLRUN_LINUX_SECURITY_H

#include <win32_api.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qrlinux {

// Who may open a pipe instance, taken from the descriptor its server gave.
// It travels with the instance (in its info file) so that a client can check
// itself exactly; the kernel enforces the coarser projection below.
class AccessPolicy {
public:
    enum class Kind : std::uint32_t { CreatorOnly = 0, Everyone = 1, List = 2 };

    // ERROR_SUCCESS, or the code CreateNamedPipeW fails with for a malformed
    // descriptor or access list.
    static DWORD FromAttributes(const SECURITY_ATTRIBUTES* attributes, uid_t creator,
                                AccessPolicy& policy);
    // The inverse of Serialize; false for bytes that do not form a policy.
    static bool Parse(const unsigned char* bytes, std::size_t size, AccessPolicy& policy);
    std::vector<unsigned char> Serialize() const;

    // Whether `uid` gets every right of `desiredAccess` (generic rights
    // mapped as for files), walking the list in order as Windows does.
    bool Allows(uid_t uid, DWORD desiredAccess) const;

    // The socket file's permissions: the creator's and everyone else's in
    // the mode, and the accounts that differ from "everyone else" as POSIX
    // access list entries (root is not among them: the kernel lets root in).
    struct FilePermissions {
        mode_t mode = 0;
        std::vector<std::pair<uid_t, bool>> users; // account, may connect
    };
    FilePermissions Projection() const;

private:
    bool MayConnect(uid_t uid) const;

    Kind m_kind = Kind::CreatorOnly;
    uid_t m_creator = 0;
    std::vector<unsigned char> m_list; // the access list, as Windows lays it out
};

// nobody's uid: looked up once, 65534 when the account is missing.
uid_t NobodyUid();

} // namespace qrlinux

#endif
