#include "VictimSide.h"

#include "TestSupport.h"

#include <win32_api.h>

#include <dirent.h>
#include <poll.h>

#include <chrono>

namespace qrattack {

namespace {

// Echoes each message until a call fails, and says which and its code.
void Serve(HANDLE pipe) {
    for (;;) {
        char buffer[4096];
        DWORD count = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &count, nullptr)) {
            qrtest::Signal("read " + std::to_string(GetLastError()));
            return;
        }
        const std::string message(buffer, count);
        qrtest::Signal("took " + message);
        // Names the call that failed, so that one exit reports either. The flush returns once the
        // client has read the echo, so "served" is said only after the client has it.
        const char* failed = nullptr;
        if (DWORD written = 0; !WriteFile(pipe, buffer, count, &written, nullptr)) {
            failed = "write ";
        } else if (!FlushFileBuffers(pipe)) {
            failed = "flush ";
        }
        if (failed != nullptr) {
            qrtest::Signal(failed + std::to_string(GetLastError()));
            return;
        }
        qrtest::Signal("served " + message);
    }
}

// Grants `mask` to the account of a SID with one or two sub-authorities.
void Allow(PACL acl, BYTE authority, BYTE count, DWORD first, DWORD second, DWORD mask) {
    // The authority is a six-byte big-endian number, so a small value goes in the last byte.
    SID_IDENTIFIER_AUTHORITY identifier = {{0, 0, 0, 0, 0, authority}};
    PSID sid = nullptr;
    AllocateAndInitializeSid(&identifier, count, first, second, 0, 0, 0, 0, 0, 0, &sid);
    // The entry takes a copy of the SID, which is why the SID can be freed straight after.
    AddAccessAllowedAce(acl, ACL_REVISION, mask, sid);
    FreeSid(sid);
}

// Victim <pipe path> <first|any> [<policy>]; see the header.
QR_TEST_HELPER(Victim) {
    const std::wstring path = qrtest::Widen(args.at(0));
    const DWORD first = args.at(1) == "first" ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
    // Must outlive the create call below, because the attributes point into this object.
    VictimPolicy policy(args.size() > 2 ? args.at(2) : "everyone");
    const HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | first,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                         4096, 4096, 0, policy.Attributes());
    if (pipe == INVALID_HANDLE_VALUE) {
        qrtest::Signal("error " + std::to_string(GetLastError()));
        return 1;
    }
    qrtest::Signal("listening");
    // ERROR_PIPE_CONNECTED means a client came before the call, and ERROR_NO_DATA that one came
    // and has already closed. Both go on to Serve, whose read then deals with what is there, and
    // to the disconnect.
    for (;;) {
        // As `quillrun serve` does, a server that cannot listen stops.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED &&
            GetLastError() != ERROR_NO_DATA) {
            qrtest::Signal("connect " + std::to_string(GetLastError()));
            return 1;
        }
        Serve(pipe);
        // The only instance cannot take another client until it is disconnected from the last one.
        DisconnectNamedPipe(pipe);
    }
}

} // namespace

VictimPolicy::VictimPolicy(const std::string& policy) {
    InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (policy == "owner") {
        m_default = true;
    } else if (policy == "root-list" || policy == "others-read" || policy == "others-write" ||
               policy == "authenticated") {
        PACL acl = reinterpret_cast<PACL>(m_acl);
        InitializeAcl(acl, sizeof m_acl, ACL_REVISION);
        Allow(acl, 22, 2, 1, 0, GENERIC_ALL); // root, as S-1-22-1-0
        if (policy == "authenticated") {
            // authenticated users, S-1-5-11: every account but nobody
            Allow(acl, 5, 1, 11, 0, GENERIC_READ | GENERIC_WRITE);
        } else if (policy != "root-list") {
            // everyone, S-1-1-0
            Allow(acl, 1, 1, 0, 0, policy == "others-read" ? GENERIC_READ : GENERIC_WRITE);
        }
        SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE);
    } else {
        SetSecurityDescriptorDacl(&m_descriptor, TRUE, nullptr, FALSE); // everyone
    }
}

bool Exchange(const std::string& path, const std::string& text, bool persist) {
    const std::wstring wide = qrtest::Widen(path);
    const auto deadline = std::chrono::steady_clock::now() + qrtest::Bound();
    // Without `persist` there are at most two opens, and any failed open uses one up.
    for (int opens = 0; persist ? std::chrono::steady_clock::now() < deadline : opens < 2;
         ++opens) {
        const HANDLE client = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        if (client == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_PIPE_BUSY) {
                // The result is not needed: the next open shows whether the instance was free.
                WaitNamedPipeW(wide.c_str(), 5000);
            }
            continue;
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        char echo[4096];
        DWORD count = 0;
        const bool done =
            SetNamedPipeHandleState(client, &mode, nullptr, nullptr) &&
            WriteFile(client, text.data(), static_cast<DWORD>(text.size()), &count, nullptr) &&
            ReadFile(client, echo, sizeof echo, &count, nullptr);
        CloseHandle(client);
        // The first open that succeeds decides the answer, and a failure after it is not retried.
        // `count` is the length of the echo only when `done` holds.
        return done && std::string(echo, count) == text;
    }
    return false;
}

std::size_t OpenDescriptors(unsigned long pid) {
    std::size_t count = 0;
    if (DIR* directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        // Counts "." and ".." too, which is the constant in the figure. A directory that cannot be
        // opened gives 0, which meets any limit in DescriptorsComeDownTo.
        while (readdir(directory) != nullptr) {
            ++count;
        }
        closedir(directory);
    }
    return count;
}

// Waits until the process holds at most `most` descriptors: a server that
// is taking or letting go of a client holds a few more for a moment, one
// that keeps them holds them for good.
bool DescriptorsComeDownTo(unsigned long pid, std::size_t most) {
    const auto deadline = std::chrono::steady_clock::now() + qrtest::Bound();
    while (OpenDescriptors(pid) > most) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // With no descriptors to watch, this is just a sleep of 1 ms between counts.
        poll(nullptr, 0, 1);
    }
    return true;
}

} // namespace qrattack
