// What the library's tests share: patterned message bodies, pipe paths and
// texts, and capturing a thrown pipe failure.
#ifndef QUILLRUN_TESTS_PIPETESTKIT_H
#define QUILLRUN_TESTS_PIPETESTKIT_H

#include "Quillrun.h"

#include <win32_api.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qrkit {

// Byte i of a message with this salt. Depends on the position, so a message
// that is cut, shifted or swapped with another does not match.
inline unsigned char PatternByte(std::size_t i, unsigned salt) {
    return static_cast<unsigned char>((i * 131u + salt * 29u + (i >> 9)) & 0xFFu);
}

inline std::vector<unsigned char> Pattern(std::size_t size, unsigned salt) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = PatternByte(i, salt);
    }
    return bytes;
}

inline bool MatchesPattern(const unsigned char* data, std::size_t size, unsigned salt) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != PatternByte(i, salt)) {
            return false;
        }
    }
    return true;
}

inline std::wstring ServerPath(const std::wstring& name) {
    return L"\\\\.\\pipe\\" + name;
}

// The code as the library's texts show it: 0X and upper-case hex, 0 alone.
inline std::string HexCode(DWORD code) {
    if (code == 0) {
        return "0";
    }
    char text[16];
    std::snprintf(text, sizeof text, "0X%X", static_cast<unsigned int>(code));
    return text;
}

// A thrown CNamedPipeIOException as the host sees it.
struct PipeFailure {
    bool thrown = false;
    std::string what;
    DWORD code = 0;
    bool pipeExists = true;
};

template <class Operation> PipeFailure CatchPipeFailure(Operation&& operation) {
    PipeFailure failure;
    try {
        operation();
    } catch (const CNamedPipeIOException& e) {
        failure.thrown = true;
        failure.what = e.what();
        failure.code = e.GetErrorCode();
        failure.pipeExists = e.GetPipeExists();
    }
    return failure;
}

// How many handles this process holds, where the system counts them for a
// test (Windows); 0 elsewhere.
inline DWORD OpenHandleCount() {
    DWORD count = 0;
#if defined(_WIN32)
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
#endif
    return count;
}

inline int Size(const std::vector<unsigned char>& bytes) {
    return static_cast<int>(bytes.size());
}

// A peer that writes the pipe directly makes one WriteFile of a step:
// "l<value>" a 4-byte length message, "m<size>:<byte>" a message of size
// bytes all equal to byte. False for any other step.
inline bool WriteRawStep(HANDLE pipe, const std::string& step) {
    DWORD count = 0;
    if (step[0] == 'l') {
        const std::int32_t length = std::stoi(step.substr(1));
        ::WriteFile(pipe, &length, 4, &count, nullptr);
        return true;
    }
    if (step[0] == 'm') {
        const std::size_t colon = step.find(':');
        const std::vector<unsigned char> body(
            std::stoul(step.substr(1, colon - 1)),
            static_cast<unsigned char>(std::stoul(step.substr(colon + 1))));
        ::WriteFile(pipe, body.data(), static_cast<DWORD>(body.size()), &count, nullptr);
        return true;
    }
    return false;
}

// Endpoints that end with the scope: a server is closed, then deleted.
struct ScopedServer {
    explicit ScopedServer(const std::wstring& name, int limit = 1 << 20,
                          bool useDefaultSecurity = true)
        : endpoint(ServerPipeNew(name.c_str(), 4096, 4096, limit, useDefaultSecurity)) {}
    ~ScopedServer() {
        endpoint->Close();
        PipeDelete(&endpoint);
    }
    ScopedServer(const ScopedServer&) = delete;
    ScopedServer& operator=(const ScopedServer&) = delete;
    IProcessConnection* operator->() const { return endpoint; }
    IProcessConnection* endpoint;
};

struct ScopedClient {
    explicit ScopedClient(const std::wstring& name, const wchar_t* serverName = nullptr)
        : endpoint(ClientPipeNew(name.c_str(), serverName)) {}
    ~ScopedClient() { PipeDelete(&endpoint); }
    ScopedClient(const ScopedClient&) = delete;
    ScopedClient& operator=(const ScopedClient&) = delete;
    IProcessConnection* operator->() const { return endpoint; }
    IProcessConnection* endpoint;
};

} // namespace qrkit

#endif
