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
// The server checks every client's account against it when it takes the
// connection, and tells the client what it decided (Handshake.h): nobody
// else learns it.
class AccessPolicy {
public:
    enum class Kind : std::uint32_t { CreatorOnly = 0, Everyone = 1, List = 2 };

    // ERROR_SUCCESS, or the code CreateNamedPipeW fails with for a malformed
    // descriptor or access list.
    static DWORD FromAttributes(const SECURITY_ATTRIBUTES* attributes, uid_t creator,
                                AccessPolicy& policy);

    // Whether `uid` gets every right of `desiredAccess` (generic rights
    // mapped as for files), walking the list in order as Windows does.
    bool Allows(uid_t uid, DWORD desiredAccess) const;

    // Whether `granted` (what Granted gave) holds every right of
    // `desiredAccess`: a client's own check of the rights its server said
    // its account has.
    static bool Covers(DWORD granted, DWORD desiredAccess);

    // Every right the policy grants `uid`, generic rights mapped as for
    // files: what a server decides an account's connection from.
    DWORD Granted(uid_t uid) const;

private:
    Kind m_kind = Kind::CreatorOnly;
    uid_t m_creator = 0;
    std::vector<unsigned char> m_list; // the access list, as Windows lays it out
};

// nobody's uid: looked up once, 65534 when the account is missing.
uid_t NobodyUid();

} // namespace qrlinux

#endif
