// The user's request to stop: Ctrl-C on both platforms, SIGTERM on Linux,
// Ctrl-Break and closing the console window on Windows.
#ifndef QUILLRUN_TOOL_STOPSIGNAL_H
#define QUILLRUN_TOOL_STOPSIGNAL_H

#include <functional>
#include <memory>

namespace quillrun {

// While this object lives, each request calls `onStop` on a thread that is
// not the one that created it, and never inside a signal handler, so
// `onStop` may take locks, call the library and wait (a further request
// waits for it). Once the destructor has returned, `onStop` is not running
// and will not be called again.
class StopSignal {
public:
    explicit StopSignal(std::function<void()> onStop);
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace quillrun

#endif
