// The Linux layer's pipe-name parser on any path a host may pass: it answers
// with one of the codes its call documents, and every name it accepts keeps
// its key when it is spelled another way that names the same pipe: other
// case, '/' for '\', another spelling of this machine, or the name written
// as its own key.
//
// Input: a byte choosing the call (Create, Open, Wait), a byte of respelling
// choices, then the path, one character per byte but for these tokens:
//   0xF0 "\\.\pipe\"   0xF1 "\\?\pipe\"   0xF2 "localhost"   0xF3 the host name
//   0xF4 n c  the character c, n + 1 times
//   0xF5 w    the 32-bit value w (4 bytes), which need not be a character
//   0xF6 h    the 16-bit value h (2 bytes)
#include "FuzzCheck.h"
#include "FuzzInput.h"

#include "PipeNames.h"
#include "PipePath.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>

using fuzzcheck::Require;
using qrlinux::PathUse;

namespace {

std::wstring Widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

std::wstring HostName() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        return L"";
    }
    return Widen(host);
}

std::wstring DecodePath(FuzzInput& input) {
    std::wstring path;
    while (!input.Empty()) {
        const std::uint8_t byte = input.Byte();
        switch (byte) {
        case 0xF0:
            path += L"\\\\.\\pipe\\";
            break;
        case 0xF1:
            path += L"\\\\?\\pipe\\";
            break;
        case 0xF2:
            path += L"localhost";
            break;
        case 0xF3:
            path += HostName();
            break;
        case 0xF4: {
            const std::size_t count = std::size_t{input.Byte()} + 1;
            path.append(count, static_cast<wchar_t>(input.Byte()));
            break;
        }
        case 0xF5:
            path += static_cast<wchar_t>(input.Word32());
            break;
        case 0xF6:
            path += static_cast<wchar_t>(input.Byte() | input.Byte() << 8);
            break;
        default:
            path += static_cast<wchar_t>(byte);
            break;
        }
    }
    // The call sees the path up to its first null.
    return path.substr(0, path.find(L'\0'));
}

// The other member of a case pair that names compare alike: ASCII, Latin-1,
// Greek and Cyrillic letters; any other character is its own.
wchar_t OtherCase(wchar_t c) {
    struct Pair {
        std::uint32_t lowFirst, lowLast, distance, except;
    };
    static const Pair kPairs[] = {
        {U'a', U'z', 0x20, 0},   {0xE0, 0xFE, 0x20, 0xF7}, {0x3B1, 0x3C9, 0x20, 0x3C2},
        {0x430, 0x44F, 0x20, 0}, {0x450, 0x45F, 0x50, 0},
    };
    const auto value = static_cast<std::uint32_t>(c);
    for (const Pair& pair : kPairs) {
        if (value >= pair.lowFirst && value <= pair.lowLast && value != pair.except) {
            return static_cast<wchar_t>(value - pair.distance);
        }
        const std::uint32_t lower = value + pair.distance;
        if (lower >= pair.lowFirst && lower <= pair.lowLast && lower != pair.except) {
            return static_cast<wchar_t>(lower);
        }
    }
    return c;
}

// The key's characters; the key must be UTF-8 of characters.
std::wstring DecodeKey(const std::string& key) {
    std::wstring text;
    for (std::size_t i = 0; i < key.size();) {
        const std::uint32_t lead = static_cast<unsigned char>(key[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        Require(lead < 0x80 || (lead >= 0xC2 && lead <= 0xF4), "a key is UTF-8");
        Require(i + length <= key.size(), "a key is UTF-8");
        std::uint32_t c = length == 1 ? lead : lead & (0x3Fu >> (length - 1));
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint32_t next = static_cast<unsigned char>(key[i + k]);
            Require((next & 0xC0) == 0x80, "a key is UTF-8");
            c = c << 6 | (next & 0x3F);
        }
        Require(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF), "a key holds characters only");
        text += static_cast<wchar_t>(c);
        i += length;
    }
    return text;
}

bool Documented(PathUse use, DWORD code) {
    struct Refusals {
        PathUse use;
        DWORD codes[3];
    };
    static const Refusals kRefusals[] = {
        {PathUse::Create, {ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE}},
        {PathUse::Open, {ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_BAD_NETPATH}},
        {PathUse::Wait, {ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH, ERROR_INVALID_PARAMETER}},
    };
    for (const Refusals& refusals : kRefusals) {
        if (refusals.use == use) {
            return code == ERROR_SUCCESS ||
                   std::find(std::begin(refusals.codes), std::end(refusals.codes), code) !=
                       std::end(refusals.codes);
        }
    }
    return false;
}

// Parses, checking what holds for every path; returns whether it was taken.
bool Parse(const std::wstring& path, PathUse use, std::string& key) {
    const DWORD code = qrlinux::ParsePipePath(path.c_str(), use, key);
    Require(Documented(use, code), "a path is refused with a code its call documents");
    if (code != ERROR_SUCCESS) {
        Require(key.empty(), "a refused path has no key");
        return false;
    }
    if (key.empty()) {
        Require(path.empty() && use == PathUse::Wait, "only the wait's empty path has no key");
        return false;
    }
    std::string prefix;
    Require(qrlinux::PipePrefixOf(path.c_str(), use, prefix) == ERROR_SUCCESS &&
                prefix.size() == qrlinux::pipenames::kPrefixSize,
            "a taken path has a whole socket prefix");
    return true;
}

void RequireSameKey(const std::wstring& respelled, PathUse use, const std::string& key,
                    const char* property) {
    std::string other;
    Require(Parse(respelled, use, other) && other == key, property);
}

// Where the name starts: after the separator that ends "pipe".
std::size_t NameStart(const std::wstring& path) {
    std::size_t separators = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if ((path[i] == L'\\' || path[i] == L'/') && ++separators == 4) {
            return i + 1;
        }
    }
    return path.size();
}

void CheckRespellings(const std::wstring& path, PathUse use, std::uint8_t choices,
                      const std::string& key) {
    // The same length: another case, the other slash, at the places chosen.
    std::wstring same = path;
    for (std::size_t i = 0; i < same.size(); ++i) {
        if (((choices >> (i % 8)) & 1) == 0) {
            continue;
        }
        if (same[i] == L'\\' || same[i] == L'/') {
            same[i] = same[i] == L'\\' ? L'/' : L'\\';
        } else {
            same[i] = OtherCase(same[i]);
        }
    }
    RequireSameKey(same, use, key, "another case or slash names the same pipe");

    // The name written as its key: folded, trimmed, invalid values replaced.
    const std::size_t nameStart = NameStart(path);
    RequireSameKey(path.substr(0, nameStart) + DecodeKey(key), use, key,
                   "a name spelled as its key names the same pipe");

    // Another spelling of this machine, where the call takes one: the key
    // stays, unless the longer path is over the length limit.
    const std::size_t serverEnd = path.find_first_of(L"\\/", 2);
    const std::wstring server = path.substr(2, serverEnd - 2);
    if (use == PathUse::Create || server == L"?") {
        return;
    }
    for (const std::wstring& local : {std::wstring(L"."), std::wstring(L"localhost"), HostName()}) {
        const std::wstring respelled = path.substr(0, 2) + local + path.substr(serverEnd);
        std::string other;
        if (Parse(respelled, use, other)) {
            Require(other == key, "another spelling of this machine names the same pipe");
        } else {
            Require(respelled.size() > path.size() && respelled.size() > 256,
                    "another spelling of this machine is refused only for its length");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const PathUse uses[] = {PathUse::Create, PathUse::Open, PathUse::Wait};
    const PathUse use = uses[input.Byte() % 3];
    const std::uint8_t choices = input.Byte();
    const std::wstring path = DecodePath(input);
    std::string key;
    if (Parse(path, use, key)) {
        CheckRespellings(path, use, choices, key);
    }
    return 0;
}
