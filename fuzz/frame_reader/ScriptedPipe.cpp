/*
 * Plays a queue of messages and failures back to code that calls ReadFile, and logs each answer
 * for later checks. A Pipe registers itself in g_current, and ReadFile and
 * GetNamedPipeHandleStateW reach it there, so one must be alive before either is called. ReadFile
 * checks its arguments and passes on to Serve, which works on the front of the queue; TakeReads
 * then empties the log. Nothing here locks, so the queue and log need callers that take turns.
 */
#include "ScriptedPipe.h"

#include "AllocationWatch.h"
#include "FuzzCheck.h"

#include <algorithm>
#include <cstring>

namespace scripted {

namespace {

Pipe* g_current = nullptr;
// Only the address matters: it gives a handle that is not null and equals no other object's
// address.
char g_handleTarget = 0;

} // namespace

HANDLE PipeHandle() {
    return &g_handleTarget;
}

Pipe* Current() {
    return g_current;
}

Pipe::Pipe(bool byteReadMode) : m_byteReadMode(byteReadMode) {
    // A second pipe would take over g_current, and whichever died first would clear it for both.
    fuzzcheck::Require(g_current == nullptr, "one scripted pipe at a time");
    g_current = this;
}

Pipe::~Pipe() {
    g_current = nullptr;
}

void Pipe::AddMessage(std::vector<unsigned char> bytes) {
    Event event;
    event.bytes = std::move(bytes);
    m_script.push_back(std::move(event));
}

void Pipe::AddFailure(DWORD code) {
    Event event;
    event.failure = true;
    event.code = code;
    m_script.push_back(std::move(event));
}

std::vector<Read> Pipe::TakeReads() {
    std::vector<Read> reads;
    reads.swap(m_reads);
    return reads;
}

BOOL Pipe::Serve(void* buffer, DWORD asked, DWORD* count) {
    const AllocationWatch::Uncounted uncounted;
    Read read;
    read.buffer = buffer;
    read.asked = asked;
    // Sampled before the script moves on; -1 when no observer was set.
    read.state = m_state ? m_state() : -1;
    *count = 0;
    if (m_script.empty()) {
        read.code = ERROR_BROKEN_PIPE; // the peer has closed its end
    } else if (m_script.front().failure) {
        read.code = m_script.front().code;
        // A failure answers one read only. It reaches the front once the message before it is used
        // up, so m_taken is 0 here.
        m_script.pop_front();
    } else {
        // Message read mode: at most the rest of one message, ERROR_MORE_DATA
        // with the buffer full when it does not fit. Byte read mode: what has
        // arrived so far, which is never more than the message at the front;
        // an empty message reads as a success with no bytes, as on Windows.
        const std::vector<unsigned char>& message = m_script.front().bytes;
        // A 10-byte message read 4 bytes at a time serves 4, 4 and 2. Message mode answers
        // ERROR_MORE_DATA twice and then success; byte mode succeeds all three times.
        const std::size_t left = message.size() - m_taken;
        const std::size_t served = std::min<std::size_t>(left, asked);
        read.served.assign(message.begin() + static_cast<std::ptrdiff_t>(m_taken),
                           message.begin() + static_cast<std::ptrdiff_t>(m_taken + served));
        // With nothing to copy, either pointer may be null, which memcpy does not allow.
        if (served > 0) {
            std::memcpy(buffer, read.served.data(), served);
        }
        *count = static_cast<DWORD>(served);
        m_taken += served;
        if (m_taken == message.size()) {
            // Ends the life of `message`, so the copying has to be done by now.
            m_script.pop_front();
            m_taken = 0;
            read.ok = TRUE;
        } else if (m_byteReadMode) {
            read.ok = TRUE;
        } else {
            read.code = ERROR_MORE_DATA;
        }
    }
    // Taken out before the move below gives `read` away to the log.
    const BOOL ok = read.ok;
    const DWORD code = read.code;
    m_reads.push_back(std::move(read));
    // Set last, so that logging the read cannot disturb the error the caller will fetch.
    if (!ok) {
        ::SetLastError(code);
    }
    return ok;
}

} // namespace scripted

using scripted::Current;
using scripted::PipeHandle;

QR_PLATFORM_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead,
                                     LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    fuzzcheck::Require(Current() != nullptr && file == PipeHandle(), "reads only its own pipe");
    fuzzcheck::Require(overlapped == nullptr && bytesRead != nullptr,
                       "reads synchronously, with a count to fill");
    fuzzcheck::Require(buffer != nullptr || bytesToRead == 0, "reads into a buffer");
    return Current()->Serve(buffer, bytesToRead, bytesRead);
}

QR_PLATFORM_API BOOL WINAPI GetNamedPipeHandleStateW(HANDLE pipe, LPDWORD state,
                                                     LPDWORD curInstances,
                                                     LPDWORD maxCollectionCount,
                                                     LPDWORD collectDataTimeout, wchar_t* userName,
                                                     DWORD maxUserNameSize) {
    fuzzcheck::Require(Current() != nullptr && pipe == PipeHandle(), "asks only its own pipe");
    fuzzcheck::Require(curInstances == nullptr && maxCollectionCount == nullptr &&
                           collectDataTimeout == nullptr && userName == nullptr &&
                           maxUserNameSize == 0,
                       "asks for the modes alone");
    if (state != nullptr) {
        *state = Current()->ByteReadMode() ? PIPE_READMODE_BYTE : PIPE_READMODE_MESSAGE;
    }
    return TRUE;
}

// Ignores its arguments and creates no Pipe; the scripted one is constructed separately.
QR_PLATFORM_API HANDLE WINAPI CreateNamedPipeW(LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                               LPSECURITY_ATTRIBUTES) {
    ::SetLastError(ERROR_SUCCESS);
    return PipeHandle();
}

// Needs no live Pipe and changes no state, so the handle may be closed after the Pipe is gone.
QR_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE handle) {
    fuzzcheck::Require(handle == PipeHandle(), "closes only its own pipe");
    return TRUE;
}
