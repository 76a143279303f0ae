// Who may connect to a server: the two choices of `serve --access`, what
// each is called, and who each lets in on each platform.
#ifndef QUILLRUN_TOOL_ACCESS_H
#define QUILLRUN_TOOL_ACCESS_H

#include <optional>
#include <string>

namespace quillrun {

enum class Access {
    PlatformDefault, // the system's default security for a new pipe
    LibraryList,     // the library's own access list (useDefaultSecurity false)
};

// "default" or "library", as --access takes them.
std::string AccessName(Access access);

// The choice `name` stands for, or nothing.
std::optional<Access> AccessNamed(const std::string& name);

// For the server's second line: "the platform's default access", "the
// library's access list".
std::string AccessDescription(Access access);

// The table of who each choice lets in, on Linux and on Windows, for
// `serve --help` (and so the man page).
std::string AccessTable();

} // namespace quillrun

#endif
