// The library's own access list for a pipe instance.
#ifndef QUILLRUN_SERVER_PIPESECURITY_H
#define QUILLRUN_SERVER_PIPESECURITY_H

#include <win32_api.h>

#include <memory>

// What a filled descriptor points to: the account identifiers and the access
// list. It must outlive every CreateNamedPipeW call that uses the descriptor.
class CPipeSecurityParts {
public:
    CPipeSecurityParts() = default;
    CPipeSecurityParts(const CPipeSecurityParts&) = delete;
    CPipeSecurityParts& operator=(const CPipeSecurityParts&) = delete;
    ~CPipeSecurityParts();

    PSID m_localSystem = nullptr;
    PSID m_administrators = nullptr;
    PSID m_authenticatedUsers = nullptr;
    std::unique_ptr<DWORD[]> m_tokenUser; // holds the owner's identifier
    std::unique_ptr<DWORD[]> m_acl;
};

// Fills the descriptor with an access list of exactly four entries: full
// access for local system, administrators and the creating account, read
// and write for authenticated users. Throws CNamedPipeIOException.
void InitPipeSecurity(SECURITY_DESCRIPTOR* descriptor, CPipeSecurityParts& parts);

#endif
