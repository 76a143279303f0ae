// UTF-32 to UTF-8 as WideCharToMultiByte(CP_UTF8) gives it.
#include <win32_api.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Conversion {
    const char* what;
    // One element is one UTF-32 code unit, and the vector carries its own length, so a row can
    // hold a NUL or a value that is no valid code point.
    std::vector<wchar_t> text;
    std::string utf8;
};

class TextConversion : public ::testing::TestWithParam<Conversion> {};

// The first call has no buffer and size 0, so it only counts. The second gets exactly that many
// bytes, which proves the count was enough. With an explicit length no terminator is counted or
// written: "aZ" gives 2, not 3.
TEST_P(TextConversion, CountsThenConverts) {
    const Conversion& c = GetParam();
    const int length = static_cast<int>(c.text.size());
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.text.data(), length, nullptr, 0, nullptr, nullptr),
              static_cast<int>(c.utf8.size()));
    std::string out(c.utf8.size(), '\0');
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.text.data(), length, &out[0],
                                  static_cast<int>(out.size()), nullptr, nullptr),
              static_cast<int>(c.utf8.size()));
    EXPECT_EQ(out, c.utf8);
}

// Each surrogate or out-of-range unit becomes U+FFFD, the bytes EF BF BD, and conversion goes on:
// 0xD800 then 'x' gives four bytes. The NUL row passes its length of 3 to std::string, which would
// otherwise stop at the "a".
INSTANTIATE_TEST_SUITE_P(
    Characters, TextConversion,
    ::testing::Values(Conversion{"ascii", {L'a', L'Z'}, "aZ"},
                      Conversion{"two bytes", {0xE9}, "\xC3\xA9"},
                      Conversion{"three bytes", {0x20AC}, "\xE2\x82\xAC"},
                      Conversion{"four bytes", {0x1F600}, "\xF0\x9F\x98\x80"},
                      Conversion{"last code point", {0x10FFFF}, "\xF4\x8F\xBF\xBF"},
                      Conversion{"lone high surrogate", {0xD800, L'x'}, "\xEF\xBF\xBDx"},
                      Conversion{"lone low surrogate", {0xDFFF}, "\xEF\xBF\xBD"},
                      Conversion{"past the last code point", {0x110000}, "\xEF\xBF\xBD"},
                      Conversion{"negative", {static_cast<wchar_t>(-1)}, "\xEF\xBF\xBD"},
                      Conversion{"embedded NUL", {L'a', 0, L'b'}, std::string("a\0b", 3)}),
    [](const ::testing::TestParamInfo<Conversion>& row) {
        // GoogleTest takes only letters, digits and underscores in a parameter name, so "two
        // bytes" becomes "two_bytes".
        std::string name = row.param.what;
        for (char& c : name) {
            c = c == ' ' ? '_' : c;
        }
        return name;
    });

TEST(TextConversionCalls, MinusOneConvertsUpToAndWithTheNul) {
    const wchar_t text[] = L"ab";
    // Filled with 'x' so that the string compare passes only if the call writes the NUL itself;
    // otherwise "ab" would be followed by an 'x'.
    char out[8] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 3);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 8, nullptr, nullptr), 3);
    EXPECT_STREQ(out, "ab");
}

struct Refusal {
    const char* what;
    UINT codePage;
    DWORD flags;
    int wideLength;
    int outSize;
    DWORD code;
};

class TextConversionRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(TextConversionRefusal, GivesZeroAndTheCode) {
    const Refusal& r = GetParam();
    // Two characters of three bytes each need 6 bytes, so a size of 5 is one short and 16 is
    // ample.
    const wchar_t text[] = L"\x20AC\x20AC";
    char out[16];
    // A value that no row expects, so a call that fails without setting its code is caught.
    SetLastError(0xCAFE);
    EXPECT_EQ(WideCharToMultiByte(r.codePage, r.flags, text, r.wideLength,
                                  r.outSize ? out : nullptr, r.outSize, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), r.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextConversionRefusal,
    ::testing::Values(Refusal{"buffer_too_small", CP_UTF8, 0, 2, 5, ERROR_INSUFFICIENT_BUFFER},
                      Refusal{"other_code_page", 1252, 0, 2, 16, ERROR_INVALID_PARAMETER},
                      Refusal{"flags", CP_UTF8, 1, 2, 16, ERROR_INVALID_PARAMETER},
                      Refusal{"zero_length", CP_UTF8, 0, 0, 16, ERROR_INVALID_PARAMETER},
                      Refusal{"negative_size", CP_UTF8, 0, 2, -1, ERROR_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.what); });

} // namespace
