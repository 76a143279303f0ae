// Records the system calls this program makes, with the state of an
// endpoint at each call, and lets a test act just before one. The library's
// static twin is linked into the program, so its calls pass through here:
// on Windows through the program's import table, on Linux through
// definitions that take the place of the platform layer's and forward to it.
#ifndef QUILLRUN_TESTS_CALLRECORDER_H
#define QUILLRUN_TESTS_CALLRECORDER_H

#include "Quillrun.h"

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qrcalls {

enum class Api {
    CreateFileW,
    WaitNamedPipeW,
    SetNamedPipeHandleState,
    CreateNamedPipeW,
    ConnectNamedPipe,
    DisconnectNamedPipe,
    ReadFile,
    WriteFile,
    FlushFileBuffers,
    CloseHandle,
};

struct Call {
    Api api = Api::CreateFileW;
    HANDLE handle = nullptr; // passed in, or returned by CreateFileW and CreateNamedPipeW
    std::wstring path;       // CreateFileW, WaitNamedPipeW, CreateNamedPipeW
    DWORD access = 0;        // CreateFileW's access, CreateNamedPipeW's open mode
    DWORD value = 0;         // CreateFileW's flags, the wait's time-out, the pipe mode, byte counts
    int state = -1;          // the observed endpoint's state as the call began
};

// Records the calls made by the thread that creates it, while it lives. One
// at a time.
class Recording {
public:
    explicit Recording(IProcessConnection* observed = nullptr);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    std::vector<Call> Calls() const;
    std::vector<Call> Calls(Api api) const;
    // Runs `action` on the recording thread just before the real call.
    void BeforeCall(Api api, std::function<void()> action);

    // Used by the hooks: the state and the action before the real call, the
    // record after it.
    void Begin(Call& call);
    void Finish(Call call);
    bool OnThisThread() const { return m_thread == std::this_thread::get_id(); }

private:
    std::thread::id m_thread;
    IProcessConnection* m_observed;
    std::vector<Call> m_calls;
    std::map<Api, std::function<void()>> m_before;
};

// The recording of the calling thread, or null.
Recording* Active();

} // namespace qrcalls

#endif
