// The names of the access choices and the table of who each lets in. The
// table says what the library and the Linux layer do: the layer's default
// admits the creating account and root, its reading of the library's list
// every account but nobody (Authenticated Users); on Windows the default
// descriptor grants writing to LocalSystem, administrators and the creator
// only, and the library's list adds Authenticated Users.
#include "Access.h"

namespace quillrun {

std::string AccessName(Access access) {
    return access == Access::LibraryList ? "library" : "default";
}

std::optional<Access> AccessNamed(const std::string& name) {
    if (name == "default") {
        return Access::PlatformDefault;
    }
    if (name == "library") {
        return Access::LibraryList;
    }
    return std::nullopt;
}

std::string AccessDescription(Access access) {
    return access == Access::LibraryList ? "the library's access list"
                                         : "the platform's default access";
}

std::string AccessTable() {
    return "Who may connect, by --access:\n"
           "           default (the platform's      library (the library's own\n"
           "           default security)            access list; --restricted)\n"
           "  Linux    the server's own account     every local account but nobody\n"
           "           and root\n"
           "  Windows  the server's own account,    every authenticated account\n"
           "           administrators, LocalSystem  (not anonymous logons), which may\n"
           "                                        also add instances of the pipe\n";
}

} // namespace quillrun
