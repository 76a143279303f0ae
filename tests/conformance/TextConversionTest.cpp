// WideCharToMultiByte to UTF-8: sizes, conversion, text that is not valid
// UTF-16 (or UTF-32), and buffers that are too small.
#include "Conformance.h"

#include <ostream>
#include <string>
#include <vector>

namespace qrconf {
namespace {

struct Result {
    int value;
    DWORD error;
};

Result ToUtf8(const std::wstring& text, int length, char* buffer, int size) {
    // A last error that still reads kPoison afterwards proves that the call did not set one, so it
    // has to be put in place before each conversion.
    SetLastError(kPoison);
    const int value =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, buffer, size, nullptr, nullptr);
    return Result{value, GetLastError()};
}

// The text is given in code points, lone surrogates included, and is turned into wchar_t units for
// the platform by the test. This way one row serves both UTF-16 and UTF-32.
struct TextCase {
    const char* name;
    std::vector<char32_t> text;
    std::string utf8;
};

void PrintTo(const TextCase& text, std::ostream* out) {
    *out << text.name;
}

class TextConversion : public ::testing::TestWithParam<TextCase> {};

// Every text goes through three calls: a size query, a conversion into a buffer of exactly that
// size, and one into a buffer a byte too small. "Mixed" needs 1 + 2 + 3 + 4 + 1 = 11 bytes, and 12
// with length -1.
TEST_P(TextConversion, GivesTheUtf8BytesAndTheirCount) {
    const std::wstring text = qrtest::WideFromCodePoints(GetParam().text);
    const std::string& expected = GetParam().utf8;
    const int size = static_cast<int>(expected.size());
    const int length = static_cast<int>(text.size());
    // Explicit length; then -1, which takes the terminating NUL along.
    for (const bool terminated : {false, true}) {
        SCOPED_TRACE(terminated ? "length -1" : "explicit length");
        const int wanted = terminated ? size + 1 : size;
        const int passed = terminated ? -1 : length;

        const Result query = ToUtf8(text, passed, nullptr, 0);
        EXPECT_EQ(query.value, wanted);
        EXPECT_EQ(query.error, kPoison);

        // Four marker bytes follow the space the call is told about, and they must survive it.
        std::string buffer(static_cast<std::size_t>(wanted) + 4, '#');
        const Result converted = ToUtf8(text, passed, &buffer[0], wanted);
        EXPECT_EQ(converted.value, wanted);
        EXPECT_EQ(converted.error, kPoison);
        EXPECT_EQ(buffer.substr(0, expected.size()), expected);
        EXPECT_EQ(buffer.substr(static_cast<std::size_t>(wanted)), "####") << "wrote past the end";
        if (terminated) {
            EXPECT_EQ(buffer[expected.size()], '\0');
        }

        std::string small(static_cast<std::size_t>(wanted), '#');
        // With length -1 the text itself would fit and only the NUL does not; that must fail too.
        // A new row needs at least 2 bytes of UTF-8: with 1 byte and an explicit length the size
        // passed here would be 0, which asks for the size instead.
        const Result tooSmall = ToUtf8(text, passed, &small[0], wanted - 1);
        EXPECT_EQ(tooSmall.value, 0);
        EXPECT_EQ(tooSmall.error, ERROR_INSUFFICIENT_BUFFER);
    }
}

// Each unpaired surrogate becomes one U+FFFD, the bytes EF BF BD, so two in the wrong order give
// two. Where a "b" follows, the literal is split, because b is a hex digit and would be read as
// part of the escape \xBD.
const TextCase kTexts[] = {
    {"Ascii", {'Q', 'r', ' ', '7'}, "Qr 7"},
    {"TwoBytes", {0xE9, 0xDF}, "\xC3\xA9\xC3\x9F"},
    {"ThreeBytes", {0x20AC, 0x6F22}, "\xE2\x82\xAC\xE6\xBC\xA2"},
    {"OutsideTheBasicPlane", {0x1F600, 0x10FFFF}, "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
    {"Mixed", {'a', 0xE9, 0x20AC, 0x1F600, 'z'}, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
    {"HighSurrogateAtTheEnd", {'a', 0xD83D}, "a\xEF\xBF\xBD"},
    {"LowSurrogateAlone",
     {'a', 0xDE00, 'b'},
     "a\xEF\xBF\xBD"
     "b"},
    {"SurrogatesInTheWrongOrder", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
};

INSTANTIATE_TEST_SUITE_P(Texts, TextConversion, ::testing::ValuesIn(kTexts), RowName<TextCase>);

using TextConversionLimits = ::testing::Test;

TEST_F(TextConversionLimits, NoTextAtAllIsAnInvalidParameter) {
    char buffer[4] = {};
    // Length 0 is an error, not an empty result, although the text and the buffer are both usable.
    const Result result = ToUtf8(L"abc", 0, buffer, sizeof buffer);
    EXPECT_EQ(result.value, 0);
    EXPECT_EQ(result.error, ERROR_INVALID_PARAMETER);
}

TEST_F(TextConversionLimits, AValuePastTheLastCodePointBecomesTheReplacementCharacter) {
    if (!OnLinux()) {
        GTEST_SKIP() << "Windows: wchar_t is UTF-16 and holds no value past U+10FFFF";
    }
    const std::wstring text = qrtest::WideFromCodePoints({'a', 0x110000, 'b'});
    char buffer[8] = {};
    const Result result = ToUtf8(text, static_cast<int>(text.size()), buffer, sizeof buffer);
    // The length was explicit, so no NUL is counted: 1 + 3 + 1 = 5 bytes. A result of 0 is kept as
    // an empty string, so that the comparison fails with a readable message.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(result.value > 0 ? result.value : 0)),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(result.error, kPoison);
}

} // namespace
} // namespace qrconf
