// A pipe's access list as the system keeps it, read back from a handle:
// where the system keeps one (Windows). Our Linux layer turns a descriptor
// into access rules of its own, which the access tests check by opening.
#ifndef QUILLRUN_TESTS_LIBRARY_ACCESSLIST_H
#define QUILLRUN_TESTS_LIBRARY_ACCESSLIST_H

#include <win32_api.h>

#include <set>
#include <string>
#include <utility>

namespace qrkit {

struct AccessList {
    std::string notKept; // why the system keeps no list to read ("" where it does)
    std::string failure; // the call that failed, with its code ("" when read)
    // Each entry's SID as text and its rights: "all", "rw" or "other".
    std::set<std::pair<std::string, std::string>> entries;
    int count = 0;           // entries, those of the same SID and rights included
    bool onlyAllowed = true; // every entry grants rights
    std::string creator;     // the SID of this process's account, as text
};

AccessList ReadAccessList(HANDLE pipe);

} // namespace qrkit

#endif
