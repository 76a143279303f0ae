// SIGINT and SIGTERM are blocked and taken with sigwait on a thread of our
// own, so that the callback runs as ordinary code rather than in a signal
// handler, where next to nothing is allowed.
#include "platform/StopSignal.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace quillrun {

struct StopSignal::State {
    std::function<void()> onStop;
    sigset_t signals;
    sigset_t previousMask;
    std::atomic<bool> closing{false};
    std::thread waiter;
};

StopSignal::StopSignal(std::function<void()> onStop) : m_state(std::make_unique<State>()) {
    State& state = *m_state;
    state.onStop = std::move(onStop);
    sigemptyset(&state.signals);
    sigaddset(&state.signals, SIGINT);
    sigaddset(&state.signals, SIGTERM);
    // Blocked here, before the waiter exists, so that it inherits the mask and
    // no thread of ours ever runs the default action (ending the process).
    pthread_sigmask(SIG_BLOCK, &state.signals, &state.previousMask);
    state.waiter = std::thread([&state] {
        for (;;) {
            int signal = 0;
            if (sigwait(&state.signals, &signal) != 0) {
                continue;
            }
            if (state.closing) {
                return;
            }
            state.onStop();
        }
    });
}

StopSignal::~StopSignal() {
    // The waiter may sit in sigwait: a signal aimed at it alone wakes it, and
    // the flag tells it that this one is ours.
    m_state->closing = true;
    pthread_kill(m_state->waiter.native_handle(), SIGTERM);
    m_state->waiter.join();
    pthread_sigmask(SIG_SETMASK, &m_state->previousMask, nullptr);
}

} // namespace quillrun
