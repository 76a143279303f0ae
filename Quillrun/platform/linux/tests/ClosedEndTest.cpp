// A call that found a server end's handle just before another thread closed
// it: the end gives no connection to do I/O on (the close took it), and the
// call fails as one on a closed handle.
#include "Connection.h"

#include <gtest/gtest.h>
#include <win32_api.h>

#include <unistd.h>

#include <memory>
#include <string>

namespace {

TEST(ClosedEnd, AServerEndClosedWhileACallFindsItGivesNoConnection) {
    const std::wstring path = L"\\\\.\\pipe\\closed-end-" + std::to_wstring(getpid());
    const HANDLE server =
        CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const HANDLE client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    // What ReadFile holds once it has looked the handle up.
    const std::shared_ptr<qrlinux::PipeEnd> found = qrlinux::FindPipeEnd(server);
    ASSERT_TRUE(found);
    ASSERT_TRUE(CloseHandle(server));
    std::shared_ptr<qrlinux::Channel> channel;
    EXPECT_EQ(found->ChannelForIo(channel), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(channel);
    CloseHandle(client);
}

} // namespace
