// Windows runs a console control handler on a thread it starts for the
// purpose, so the callback is ordinary code already; what remains is to keep
// it from running once the StopSignal is gone.
#include "platform/StopSignal.h"

#include <windows.h>

#include <mutex>

namespace quillrun {

struct StopSignal::State {
    std::function<void()> onStop;
};

namespace {

// The handler is a plain function, so the callback it calls has to be found
// through a variable; one StopSignal at a time is all the tool needs.
std::mutex g_mutex;
StopSignal::State* g_current = nullptr;

BOOL WINAPI OnControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_current != nullptr) {
            g_current->onStop();
        }
        return TRUE;
    }
    default:
        return FALSE;
    }
}

} // namespace

StopSignal::StopSignal(std::function<void()> onStop) : m_state(std::make_unique<State>()) {
    m_state->onStop = std::move(onStop);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_current = m_state.get();
    SetConsoleCtrlHandler(OnControl, TRUE);
}

StopSignal::~StopSignal() {
    SetConsoleCtrlHandler(OnControl, FALSE);
    // A handler already running holds the lock until its callback is done.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_current = nullptr;
}

} // namespace quillrun
