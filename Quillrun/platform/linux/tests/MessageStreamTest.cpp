// The reader's bookkeeping over the byte stream: lengths taken early,
// bodies read with the next length, and bytes of later messages kept when
// a buffer is longer than its message. A writer sends a known sequence of
// messages while the reader takes them with buffers of varying sizes and
// checks every result against what Windows would give.
#include <win32_api.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Makes each pipe name in this process distinct, while the process id keeps runs side by side
// apart. It is a plain int because only the test's own thread takes names, not the writer.
int g_pipes = 0;

std::wstring UniqueName() {
    return L"\\\\.\\pipe\\qr-stream-" + std::to_wstring(getpid()) + L"-" +
           std::to_wstring(g_pipes++);
}

// The same salt gives the same list on every run, since the generator's sequence is fixed by the
// standard and no library distribution is used.
std::vector<std::string> Messages(unsigned salt) {
    std::mt19937 random(salt);
    std::vector<std::string> messages;
    for (int i = 0; i < 400; ++i) {
        const auto pick = random() % 10;
        // A pick of 0 or 1 makes an empty message, 2 to 7 one of at most 39 bytes, 8 or 9 one of
        // up to 69,999.
        const std::size_t size = pick < 2 ? 0 : pick < 8 ? random() % 40 : random() % 70000;
        std::string message(size, '\0');
        for (char& c : message) {
            c = static_cast<char>('a' + random() % 26);
        }
        messages.push_back(message);
    }
    return messages;
}

struct Connected {
    HANDLE server;
    HANDLE client;
};

// The server comes first because the client can open only a pipe that exists. Neither handle is
// checked here; the caller asserts both.
Connected Connect() {
    const std::wstring name = UniqueName();
    const HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 1 << 20,
                                           1 << 20, 0, nullptr);
    const HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    return {server, client};
}

struct Shape {
    const char* what;
    unsigned salt;
    bool messageMode;
};

class MessageStream : public ::testing::TestWithParam<Shape> {};

TEST_P(MessageStream, ReaderSeesWhatWasWritten) {
    const Shape& shape = GetParam();
    const std::vector<std::string> messages = Messages(shape.salt);
    Connected pipe = Connect();
    ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE);
    ASSERT_NE(pipe.client, INVALID_HANDLE_VALUE);
    // The pipe itself is of message type in every case; only the client's way of reading it
    // changes.
    DWORD mode = shape.messageMode ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE;
    ASSERT_TRUE(SetNamedPipeHandleState(pipe.client, &mode, nullptr, nullptr));
    // Writing needs its own thread: the long messages come to megabytes, more than the 1 MiB
    // buffers asked for, so a writer could block until the reader takes some.
    std::thread writer([&] {
        for (const std::string& message : messages) {
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(pipe.server, message.data(), static_cast<DWORD>(message.size()),
                                  &written, nullptr));
        }
        // Returns once the client has read everything, so this thread ends only after the last
        // message is taken.
        ASSERT_TRUE(FlushFileBuffers(pipe.server));
    });
    std::mt19937 random(shape.salt * 7 + 1);
    std::string expected;
    for (const std::string& message : messages) {
        expected += message;
    }
    std::string received;
    std::size_t index = 0;  // message mode: the message being read
    std::size_t offset = 0; // and how much of it has been read
    // In message mode the byte count alone cannot end the loop, since empty messages at the end
    // add nothing to it.
    while (received.size() < expected.size() || (shape.messageMode && index < messages.size())) {
        const std::size_t pick = random() % 4;
        // Sizes run from 0, a read with no room at all, to 89,999, more than the longest message.
        const DWORD size = static_cast<DWORD>(pick == 0   ? random() % 8
                                              : pick == 1 ? random() % 100
                                              : pick == 2 ? random() % 5000
                                                          : random() % 90000);
        std::string buffer(size, '\0');
        // Junk in the count and the last error shows up a call that leaves them unset.
        DWORD count = 12345;
        SetLastError(0xCAFE);
        const BOOL ok = ReadFile(pipe.client, &buffer[0], size, &count, nullptr);
        // A count of 0 is fine here, from an empty message or an empty buffer; the joined bytes
        // are compared after the loop.
        if (!shape.messageMode) {
            ASSERT_TRUE(ok);
            received.append(buffer, 0, count);
            continue;
        }
        const std::string& current = messages[index];
        const std::size_t left = current.size() - offset;
        // With 30 bytes left and a buffer of 12, the read fails with count 12; a next buffer of 50
        // then succeeds with 18. An exact fit succeeds too.
        if (left > size) {
            ASSERT_FALSE(ok);
            ASSERT_EQ(GetLastError(), ERROR_MORE_DATA);
            ASSERT_EQ(count, size);
        } else {
            ASSERT_TRUE(ok) << GetLastError();
            ASSERT_EQ(count, left);
        }
        ASSERT_EQ(buffer.substr(0, count), current.substr(offset, count)) << "message " << index;
        received.append(buffer, 0, count);
        offset += count;
        // An empty message passes this at once, so one successful read of 0 bytes uses it up.
        if (offset == current.size()) {
            ++index;
            offset = 0;
        }
    }
    EXPECT_EQ(received, expected);
    if (!shape.messageMode) {
        // Empty messages at the end are read as 0 bytes each, as on Windows;
        // the writer's flush waits for them too.
        for (auto last = messages.rbegin(); last != messages.rend() && last->empty(); ++last) {
            char none = 0;
            DWORD count = 12345;
            EXPECT_TRUE(ReadFile(pipe.client, &none, 1, &count, nullptr));
            EXPECT_EQ(count, 0u);
        }
    }
    // Joined before the closes, as the writer's flush still uses the server handle.
    writer.join();
    EXPECT_TRUE(CloseHandle(pipe.client));
    EXPECT_TRUE(CloseHandle(pipe.server));
}

// Salts 1 and 2 run in both modes, over the same messages and the same sequence of buffer sizes.
INSTANTIATE_TEST_SUITE_P(Shapes, MessageStream,
                         ::testing::Values(Shape{"messages_1", 1, true},
                                           Shape{"messages_2", 2, true},
                                           Shape{"messages_3", 3, true}, Shape{"bytes_1", 1, false},
                                           Shape{"bytes_2", 2, false}),
                         [](const ::testing::TestParamInfo<Shape>& row) {
                             return std::string(row.param.what);
                         });

} // namespace
