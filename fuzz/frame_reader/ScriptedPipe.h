// A stand-in for the platform's pipe calls, serving one pipe whose contents a
// fuzz input wrote: messages and failures, in message or byte read mode. This
// program defines ReadFile, GetNamedPipeHandleStateW, CreateNamedPipeW and
// CloseHandle itself, so the library's static twin linked into it calls
// these rather than the Linux layer's.
#ifndef QUILLRUN_FUZZ_SCRIPTEDPIPE_H
#define QUILLRUN_FUZZ_SCRIPTEDPIPE_H

#include <win32_api.h>

#include <deque>
#include <functional>
#include <vector>

namespace scripted {

// The handle of the scripted pipe; no other handle is served.
HANDLE PipeHandle();

// One ReadFile call, as the pipe answered it.
struct Read {
    const void* buffer = nullptr;
    DWORD asked = 0;
    BOOL ok = FALSE;
    DWORD code = ERROR_SUCCESS;        // the last error a failed call left
    std::vector<unsigned char> served; // the bytes written into the buffer
    int state = -1;                    // the endpoint's state code as the call began
};

class Pipe {
public:
    // The pipe the platform calls serve while it lives; one at a time.
    explicit Pipe(bool byteReadMode);
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void AddMessage(std::vector<unsigned char> bytes);
    // A read that reaches this point fails with `code` and takes nothing.
    void AddFailure(DWORD code);
    // How each read learns the state code the reader's record holds.
    void ObserveState(std::function<int()> state) { m_state = std::move(state); }

    bool ByteReadMode() const { return m_byteReadMode; }
    // Nothing left: every further read fails with ERROR_BROKEN_PIPE.
    bool Exhausted() const { return m_script.empty(); }
    // No message is partly read (message read mode only).
    bool AtMessageBoundary() const { return m_taken == 0; }

    // The reads since the last call, oldest first.
    std::vector<Read> TakeReads();

    // ReadFile's work, on the front of the script.
    BOOL Serve(void* buffer, DWORD asked, DWORD* count);

private:
    struct Event {
        bool failure = false;
        DWORD code = ERROR_SUCCESS;
        std::vector<unsigned char> bytes;
    };

    bool m_byteReadMode;
    std::deque<Event> m_script;
    std::size_t m_taken = 0; // bytes of the front message already read
    std::function<int()> m_state;
    std::vector<Read> m_reads;
};

Pipe* Current();

} // namespace scripted

#endif
