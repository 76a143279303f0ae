// Reading pipe names and checking them before they reach the system.
#include "NameArguments.h"

#include "Endpoint.h"
#include "Output.h"
#include "Utf8.h"

#include <win32_api.h>

#include <cctype>
#include <cstdint>

namespace quillrun {

namespace {

constexpr const char* kLocalPrefix = "\\\\.\\pipe\\";

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

Name Checked(const std::string& text, const char* what) {
    if (text.empty()) {
        throw UsageError(std::string(what) + " is empty");
    }
    std::optional<std::wstring> wide = Utf8ToWide(text);
    if (!wide) {
        throw UsageError(std::string(what) + " is not valid UTF-8");
    }
    return Name{text, *wide};
}

} // namespace

Name PipeNameOf(const std::string& text, const char* what) {
    // What users copy from our own output, or from a program's source.
    const std::string name =
        StartsWithNoCase(text, kLocalPrefix) ? text.substr(std::string(kLocalPrefix).size()) : text;
    // The system splits a pipe path at backslashes.
    if (name.find('\\') != std::string::npos) {
        if (text.rfind("\\\\", 0) == 0) {
            throw UsageError(std::string(what) + " '" + text +
                             "' is a path: give the name alone, without the \\\\SERVER\\pipe\\ "
                             "before it (and --server SERVER for another machine)");
        }
        throw UsageError(std::string(what) + " '" + text +
                         "' contains a backslash: give the name alone, without \\\\.\\pipe\\");
    }
    return Checked(name, what);
}

Name ServerNameOf(const std::string& text) {
    if (text.find('\\') != std::string::npos) {
        throw UsageError("--server '" + text + "' contains a backslash: give the machine's name");
    }
    return Checked(text, "--server");
}

std::size_t PathLength(const Name& name, const Name& server) {
    const auto units = [](const std::wstring& text) {
        std::size_t count = text.size();
        // Past U+FFFF a character takes two units; a Windows wchar_t is
        // one unit already, a Linux one a whole character.
        if constexpr (sizeof(wchar_t) > 2) {
            for (const wchar_t c : text) {
                count += (static_cast<std::uint32_t>(c) >> 16) != 0 ? 1 : 0;
            }
        }
        return count;
    };
    return 2 + (server.wide.empty() ? 1 : units(server.wide)) + 6 + units(name.wide);
}

void CheckPathLength(const Name& name, const Name& server) {
    const std::size_t length = PathLength(name, server);
    if (length > kMaxPipePath) {
        const std::string path = ClientPipePath(name, server);
        throw UsageError("NAME is too long: the pipe's path " + path + " has " +
                         std::to_string(length) +
                         " characters (UTF-16 units), and the system takes at most " +
                         std::to_string(kMaxPipePath));
    }
}

bool LocalPipeExists(const Name& name) {
    const std::wstring path = L"\\\\.\\pipe\\" + name.wide;
    // Listening: at once; every instance busy: after a millisecond, with
    // ERROR_SEM_TIMEOUT. No pipe at all: ERROR_FILE_NOT_FOUND.
    if (::WaitNamedPipeW(path.c_str(), 1)) {
        return true;
    }
    return ::GetLastError() == ERROR_SEM_TIMEOUT;
}

} // namespace quillrun
