#include "PipePath.h"

#include "PipeNames.h"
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

// How each call refuses a bad path, one row per call: Windows' three calls
// disagree on nearly every code. A server can only create a pipe name, so
// what is not one is a bad name (123) to it and a missing path (3) to a
// client or a waiter. A client names this machine as Windows would reach it
// through the redirector, which we reach directly.
struct Refusals {
    PathUse use;
    DWORD nullPath;
    DWORD emptyPath; // ERROR_SUCCESS: refused without a code
    DWORD notAPipe;  // not "\\<server>\pipe\..." at all
    DWORD remote;    // a server other than this machine
    DWORD tooLong;
    DWORD noName;   // nothing after the prefix
    bool verbatim;  // "\\?\" passes the name on untouched
    bool hostNames; // "localhost" and the host name are this machine
};

// clang-format off
constexpr Refusals kRefusals[] = {
    // use            null path                empty path            not a pipe            remote              too long                    no name                  verbatim  host names
    {PathUse::Create, ERROR_PATH_NOT_FOUND,    ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME,   ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_NAME,      true,     false},
    {PathUse::Open,   ERROR_PATH_NOT_FOUND,    ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH,  ERROR_FILE_NOT_FOUND,       ERROR_FILE_NOT_FOUND,    true,     true},
    {PathUse::Wait,   ERROR_INVALID_PARAMETER, ERROR_SUCCESS,        ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH,  ERROR_PATH_NOT_FOUND,       ERROR_INVALID_PARAMETER, false,    true},
};
// clang-format on

const Refusals& RefusalsOf(PathUse use) {
    for (const Refusals& refusals : kRefusals) {
        if (refusals.use == use) {
            return refusals;
        }
    }
    return kRefusals[0]; // not reached: every use has its row
}

// Whether `server` is this machine: "." always, and for a call that takes
// them "localhost" and the host name.
bool IsLocalServer(const std::wstring& server, const Refusals& refusals) {
    if (server == L".") {
        return true;
    }
    if (!refusals.hostNames) {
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

// Splits "\\<server>\pipe\<name>" (slashes already made backslashes):
// ERROR_SUCCESS with the name, and whether the server was "?", which passes
// the name on untouched.
DWORD SplitPipePath(const std::wstring& text, const Refusals& refusals, std::wstring& name,
                    bool& verbatim) {
    if (text.size() < 2 || text[0] != L'\\' || text[1] != L'\\') {
        return refusals.notAPipe;
    }
    const std::size_t serverEnd = text.find(L'\\', 2);
    if (serverEnd == std::wstring::npos) {
        return refusals.notAPipe;
    }
    const std::wstring server = text.substr(2, serverEnd - 2);
    verbatim = server == L"?" && refusals.verbatim;
    if (!verbatim && !IsLocalServer(server, refusals)) {
        return server.empty() ? refusals.notAPipe : refusals.remote;
    }
    const std::size_t shareEnd = text.find(L'\\', serverEnd + 1);
    const std::wstring share =
        text.substr(serverEnd + 1,
                    shareEnd == std::wstring::npos ? std::wstring::npos : shareEnd - serverEnd - 1);
    if (!EqualsAsciiNoCase(share, "pipe")) {
        return refusals.notAPipe;
    }
    name = shareEnd == std::wstring::npos ? std::wstring() : text.substr(shareEnd + 1);
    return ERROR_SUCCESS;
}

// The key's digest, pipenames::kDigestSize bytes: two 64-bit FNV-1a sums
// with different starting points, most significant byte first, so that a
// pipe's socket names stay short however long its name is.
std::string KeyDigest(const std::string& key) {
    std::uint64_t first = 0xcbf29ce484222325ull;
    std::uint64_t second = 0x84222325cbf29ce4ull;
    for (char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        first = (first ^ byte) * 0x100000001b3ull;
        second = (second ^ byte) * 0x100000001b3ull;
        second ^= second >> 29;
    }
    std::string digest;
    for (std::uint64_t word : {first, second}) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            digest += static_cast<char>((word >> shift) & 0xFF);
        }
    }
    return digest;
}

} // namespace

DWORD ParsePipePath(LPCWSTR path, PathUse use, std::string& key) {
    key.clear();
    const Refusals& refusals = RefusalsOf(use);
    if (path == nullptr) {
        return refusals.nullPath;
    }
    std::wstring text(path);
    if (text.empty()) {
        return refusals.emptyPath;
    }
    for (wchar_t& c : text) {
        c = Slash(c);
    }
    std::wstring name;
    bool verbatim = false;
    const DWORD code = SplitPipePath(text, refusals, name, verbatim);
    if (code != ERROR_SUCCESS) {
        return code;
    }
    if (text.size() > kMaxPathChars) {
        return refusals.tooLong;
    }
    // Trailing dots and spaces are taken off as every Win32 path has them
    // taken off, but for "\\?\".
    if (!verbatim) {
        while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) {
            name.pop_back();
        }
    }
    if (name.empty()) {
        return refusals.noName;
    }
    for (wchar_t c : name) {
        AppendUtf8(key, FoldCase(static_cast<char32_t>(c)));
    }
    return ERROR_SUCCESS;
}

DWORD PipePrefixOf(LPCWSTR path, PathUse use, std::string& prefix) {
    prefix.clear();
    std::string key;
    const DWORD code = ParsePipePath(path, use, key);
    if (code == ERROR_SUCCESS && !key.empty()) {
        prefix = pipenames::PipePrefix(KeyDigest(key));
    }
    return code;
}

} // namespace qrlinux
