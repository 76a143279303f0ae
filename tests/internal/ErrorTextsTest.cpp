// The raising steps, the conversion to UTF-8 and the handle record.
#include "PipeTestKit.h"
#include "TestSupport.h"
#include "client/ClientPipeConnection.h"
#include "error/RaisePipeError.h"
#include "error/WideToUtf8.h"
#include "model/PipeHandle.h"
#include "server/ServerPipeConnection.h"

#include <win32_api.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace qrkit;

// Runs the raising step and returns what it threw as plain values, so that tests can compare text,
// code and flag separately.
PipeFailure Raised(const PipeErrorText& text, DWORD code) {
    return CatchPipeFailure([&] { RaisePipeError(text, code); });
}

PipeFailure Raised(const PipeErrorText& text, const std::wstring& path, DWORD code) {
    return CatchPipeFailure([&] { RaisePipeError(text, path, code); });
}

TEST(RaisePipeError, CodeShowsInUpperCaseHexWithItsPrefixAndZeroAlone) {
    const struct {
        DWORD code;
        // The digits are plain hexadecimal: 231 is 14 * 16 + 7, hence E7. Zero is the one case
        // without a prefix.
        const char* shown;
    } cases[] = {
        {231, "0XE7"}, {2, "0X2"}, {0, "0"}, {0xABCDEF, "0XABCDEF"}, {0xFFFFFFFF, "0XFFFFFFFF"}};
    for (const auto& c : cases) {
        const PipeFailure failure = Raised(kErrorReadingPipe, c.code);
        EXPECT_EQ(failure.what, std::string("Error reading from pipe. Internal error: ") + c.shown);
        EXPECT_EQ(failure.code, c.code);
        // Only code 2 says that the pipe is missing; every other code, 0 included, leaves the flag
        // true.
        EXPECT_EQ(failure.pipeExists, c.code != 2);
    }
}

TEST(RaisePipeError, EveryTextAsHostsReadIt) {
    const std::wstring path = L"\\\\.\\pipe\\n";
    const struct {
        const PipeErrorText& text;
        bool withPath;
        const char* expected;
    } cases[] = {
        {kErrorConnectingPipe, false, "Error connecting pipe. Internal error: 0X5"},
        {kErrorSettingSecurity, false,
         "Error setting SECURITY_DESCRIPTOR attributes. Internal error: 0X5"},
        {kErrorCreatingPipe, true, "Error creating named pipe \\\\.\\pipe\\n. Internal error: 0X5"},
        {kErrorSettingReadMode, true,
         "Error setting read mode on pipe \\\\.\\pipe\\n. Internal error: 0X5"},
        {kErrorPipeBusy, true, "Pipe \\\\.\\pipe\\n is too busy. Internal error:  0X5"},
        {kErrorConnectingToPipe, true,
         "Error connecting to pipe  \\\\.\\pipe\\n. Internal error: 0X5"},
        {kErrorReadingPipe, false, "Error reading from pipe. Internal error: 0X5"},
        {kErrorWritingPipe, false, "Error writing to pipe. Internal error: 0X5"},
    };
    for (const auto& c : cases) {
        // The flag picks the overload, since some texts have a place for the path and others do
        // not. The comparison is exact, so the doubled spaces in some expected texts count too.
        const PipeFailure failure = c.withPath ? Raised(c.text, path, 5) : Raised(c.text, 5);
        EXPECT_EQ(failure.what, c.expected);
    }
}

TEST(RaisePipeError, OverlongTextIsCutToItsArrayButTheCodeStaysWhole) {
    // The path has 9 + 600 characters and the words before it 26, so the text passes 511
    // characters well inside the run of p's and loses its whole ending, the code included.
    const std::wstring path = L"\\\\.\\pipe\\" + std::wstring(600, L'p');
    const PipeFailure failure = Raised(kErrorConnectingToPipe, path, 0xDEADBEEF);
    const std::string whole =
        "Error connecting to pipe  " + qrtest::Narrow(path) + ". Internal error: 0XDEADBEEF";
    EXPECT_GE(failure.what.size(), 510u);
    EXPECT_LE(failure.what.size(), 511u);
    // A zero byte inside the text would make strlen stop early.
    EXPECT_EQ(std::strlen(failure.what.c_str()), failure.what.size());
    // What is left must be the beginning of the full text, with nothing altered at the cut.
    EXPECT_EQ(whole.compare(0, failure.what.size(), failure.what), 0);
    // The number travels beside the text, so it survives although its digits were cut off.
    EXPECT_EQ(failure.code, 0xDEADBEEFu);

    // The wait for a client has the small array; its longest text still fits.
    EXPECT_EQ(Raised(kErrorConnectingPipe, 0xFFFFFFFF).what,
              "Error connecting pipe. Internal error: 0XFFFFFFFF");
}

// The last case sits on the borders between lengths: 0x7FF is the last code point of two bytes,
// 0x800 the first of three, 0xFFFF the last of three and 0x10000 the first of four.
TEST(WideToUtf8, GivesTheUtf8BytesOfEveryPlane) {
    const struct {
        std::wstring wide;
        const char* utf8;
    } cases[] = {
        {L"", ""},
        {L"pipe", "pipe"},
        {qrtest::WideFromCodePoints({0xE9}), "\xC3\xA9"},
        {qrtest::WideFromCodePoints({0x20AC}), "\xE2\x82\xAC"},
        {qrtest::WideFromCodePoints({0x1F600}), "\xF0\x9F\x98\x80"},
        {qrtest::WideFromCodePoints({0x10FFFF}), "\xF4\x8F\xBF\xBF"},
        {qrtest::WideFromCodePoints({'a', 0x7FF, 0x800, 0xFFFF, 0x10000, 'z'}),
         "a\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    }
}

TEST(WideToUtf8, InvalidCodeUnitsBecomeTheReplacementCharacter) {
    std::wstring cases[] = {
        qrtest::WideFromCodePoints({'a', 0xD800, 'b'}), // a high surrogate alone
        qrtest::WideFromCodePoints({'a', 0xDC00, 'b'}), // a low surrogate alone
    };
    for (const std::wstring& wide : cases) {
        // The literal is split because a "b" straight after \xBD would be read as another
        // hexadecimal digit of the escape.
        EXPECT_EQ(WideToUtf8(wide), "a\xEF\xBF\xBD"
                                    "b");
    }
    // Only a four-byte wchar_t can hold 0x110000, the first value past the last code point,
    // 0x10FFFF.
    if (sizeof(wchar_t) == 4) {
        const std::wstring beyond(1, static_cast<wchar_t>(0x110000));
        EXPECT_EQ(WideToUtf8(L"a" + beyond + L"b"), "a\xEF\xBF\xBD"
                                                    "b");
    }
}

TEST(PipeHandle, CopiesAndTheirEndLeaveTheHandleOpen) {
    const CPipeHandle fresh;
    EXPECT_EQ(fresh.m_handle, nullptr);
    EXPECT_EQ(fresh.m_state, Idle);

    const std::wstring name = qrtest::UniquePipeName("record");
    CPipeHandle created = CreateServerPipe(name, 4096, 4096, true);
    EXPECT_EQ(created.m_state, Created);
    {
        // Both copies end with this block, before the client opens the pipe. If their destructors
        // closed the handle, the server's instance would be gone and the open below would fail.
        const CPipeHandle copy(created);
        CPipeHandle assigned;
        assigned = created;
        EXPECT_EQ(copy.m_handle, created.m_handle);
        EXPECT_EQ(assigned.m_state, Created);
    }
    // The instance is still there for a client to open.
    const CPipeHandle opened = OpenClientPipe(name, L".");
    // The record does not close what it holds, so both ends are closed by hand below.
    EXPECT_EQ(opened.m_state, Opened);
    ::CloseHandle(opened.m_handle);
    ::CloseHandle(created.m_handle);
}

} // namespace
