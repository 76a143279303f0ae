#include "PipePath.h"

#include "Utf8.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cwchar>

namespace qrlinux {

namespace {

// The whole path, "\\.\pipe\" included, as Windows documents its limit.
constexpr std::size_t kMaxPathChars = 256;

wchar_t Slash(wchar_t c) {
    return c == L'/' ? L'\\' : c;
}

// Case folding as the pipe file system compares names: upper case, for the
// scripts whose case pairs sit at a fixed distance. Other letters compare
// as they are.
char32_t FoldCase(char32_t c) {
    if (c >= U'a' && c <= U'z') {
        return c - 0x20;
    }
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F)) {
        return c - 0x20;
    }
    if (c >= 0x450 && c <= 0x45F) {
        return c - 0x50;
    }
    return c;
}

void AppendUtf8(std::string& out, char32_t c) {
    unsigned char bytes[4];
    const int length = EncodeUtf8(c, bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

bool EqualsAsciiNoCase(const std::wstring& text, const char* ascii) {
    std::size_t i = 0;
    for (; ascii[i] != '\0'; ++i) {
        if (i >= text.size() ||
            FoldCase(static_cast<char32_t>(text[i])) !=
                FoldCase(static_cast<char32_t>(static_cast<unsigned char>(ascii[i])))) {
            return false;
        }
    }
    return i == text.size();
}

// "." always; "localhost" and this machine's host name for a client, which
// Windows would reach through the redirector and we reach directly.
bool IsLocalServer(const std::wstring& server, PathUse use) {
    if (server == L".") {
        return true;
    }
    if (use == PathUse::Create) {
        return false;
    }
    if (EqualsAsciiNoCase(server, "localhost")) {
        return true;
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        return false;
    }
    return EqualsAsciiNoCase(server, host);
}

// A path that is not "\\.\pipe\..." at all: a server can only create a
// pipe name (123), a client or a waiter finds no path there (3).
DWORD NotAPipe(PathUse use) {
    return use == PathUse::Create ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND;
}

// The codes for a path too long, and for one with no name after the prefix.
DWORD TooLong(PathUse use) {
    switch (use) {
    case PathUse::Create:
        return ERROR_FILENAME_EXCED_RANGE;
    case PathUse::Open:
        return ERROR_FILE_NOT_FOUND;
    case PathUse::Wait:
        break;
    }
    return ERROR_PATH_NOT_FOUND;
}

DWORD NoName(PathUse use) {
    switch (use) {
    case PathUse::Create:
        return ERROR_INVALID_NAME;
    case PathUse::Open:
        return ERROR_FILE_NOT_FOUND;
    case PathUse::Wait:
        break;
    }
    return ERROR_INVALID_PARAMETER;
}

// Splits "\\<server>\pipe\<name>" (slashes already made backslashes):
// ERROR_SUCCESS with the name, and whether the server was "?", which passes
// the name on untouched.
DWORD SplitPipePath(const std::wstring& text, PathUse use, std::wstring& name, bool& verbatim) {
    if (text.size() < 2 || text[0] != L'\\' || text[1] != L'\\') {
        return NotAPipe(use);
    }
    const std::size_t serverEnd = text.find(L'\\', 2);
    if (serverEnd == std::wstring::npos) {
        return NotAPipe(use);
    }
    const std::wstring server = text.substr(2, serverEnd - 2);
    verbatim = server == L"?" && use != PathUse::Wait;
    if (!verbatim && !IsLocalServer(server, use)) {
        return use == PathUse::Create || server.empty() ? NotAPipe(use) : ERROR_BAD_NETPATH;
    }
    const std::size_t shareEnd = text.find(L'\\', serverEnd + 1);
    const std::wstring share =
        text.substr(serverEnd + 1,
                    shareEnd == std::wstring::npos ? std::wstring::npos : shareEnd - serverEnd - 1);
    if (!EqualsAsciiNoCase(share, "pipe")) {
        return NotAPipe(use);
    }
    name = shareEnd == std::wstring::npos ? std::wstring() : text.substr(shareEnd + 1);
    return ERROR_SUCCESS;
}

} // namespace

DWORD ParsePipePath(LPCWSTR path, PathUse use, std::string& key) {
    key.clear();
    if (path == nullptr) {
        return use == PathUse::Wait ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND;
    }
    std::wstring text(path);
    if (text.empty()) {
        // Windows' own wait refuses "" without a word.
        return use == PathUse::Wait ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
    }
    for (wchar_t& c : text) {
        c = Slash(c);
    }
    std::wstring name;
    bool verbatim = false;
    const DWORD code = SplitPipePath(text, use, name, verbatim);
    if (code != ERROR_SUCCESS) {
        return code;
    }
    if (text.size() > kMaxPathChars) {
        return TooLong(use);
    }
    // Trailing dots and spaces are taken off as every Win32 path has them
    // taken off, but for "\\?\".
    if (!verbatim) {
        while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) {
            name.pop_back();
        }
    }
    if (name.empty()) {
        return NoName(use);
    }
    for (wchar_t c : name) {
        AppendUtf8(key, FoldCase(static_cast<char32_t>(c)));
    }
    return ERROR_SUCCESS;
}

std::string KeyDigest(const std::string& key) {
    // Two 64-bit FNV-1a sums with different starting points: the directory
    // name stays short however long the pipe name is.
    std::uint64_t first = 0xcbf29ce484222325ull;
    std::uint64_t second = 0x84222325cbf29ce4ull;
    for (char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        first = (first ^ byte) * 0x100000001b3ull;
        second = (second ^ byte) * 0x100000001b3ull;
        second ^= second >> 29;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string digest;
    for (std::uint64_t word : {first, second}) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            digest += kHex[(word >> shift) & 0xF];
        }
    }
    return digest;
}

} // namespace qrlinux
