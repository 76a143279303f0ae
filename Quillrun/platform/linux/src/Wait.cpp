// WaitNamedPipeW: sleeping until an instance of a pipe listens. The
// namespace has no files to watch and a server tells nobody when it listens
// again, so a waiter looks (one sock_diag listing) at short, growing
// intervals until an instance listens, the pipe is gone or its time is up.
// A look costs in proportion to every listening socket of the machine
// (THREAT-MODEL.md), which other accounts can multiply, so a waiter rests at
// least kRestPerLook times as long as its last look took: however many
// sockets there are, waiting costs at most a fixed share of one CPU.
#include "Cancel.h"
#include "Clock.h"
#include "Errors.h"
#include "Namespace.h"
#include "PipePath.h"

#include <poll.h>

#include <algorithm>

namespace {

constexpr DWORD kZeroDefaultTimeOutMs = 50; // what a server's default of 0 stands for
constexpr int kFirstLookAfterMs = 1;
constexpr int kMostBetweenLooksMs = 10;
constexpr std::int64_t kRestPerLook = 3;

} // namespace

QR_PLATFORM_API BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeOut) {
    std::string prefix;
    const DWORD code = qrlinux::PipePrefixOf(name, qrlinux::PathUse::Wait, prefix);
    if (code != ERROR_SUCCESS) {
        return qrlinux::Fail(code);
    }
    if (prefix.empty()) {
        return FALSE; // "" is refused without a code, as Windows does
    }
    const qrlinux::CancellableCall call;
    bool first = true;
    std::int64_t deadline = -1; // none: wait for ever
    int pause = kFirstLookAfterMs;
    for (;;) {
        qrlinux::PipeView view;
        const std::int64_t lookStarted = qrlinux::MonotonicMs();
        const DWORD looked = qrlinux::LookUpPipe(prefix, view);
        const std::int64_t rest = (qrlinux::MonotonicMs() - lookStarted) * kRestPerLook;
        if (looked != ERROR_SUCCESS) {
            return qrlinux::Fail(looked);
        }
        if (!view.named || view.instances.empty()) {
            // Missing from the start, or gone while we waited.
            return qrlinux::Fail(first ? ERROR_FILE_NOT_FOUND : ERROR_HANDLES_CLOSED);
        }
        if (std::any_of(view.listeners.begin(), view.listeners.end(),
                        [](const qrlinux::ListenerView& listener) { return listener.idle; })) {
            return TRUE;
        }
        if (first) {
            DWORD limit = timeOut == NMPWAIT_USE_DEFAULT_WAIT
                              ? view.instances.front().parameters.defaultTimeOut
                              : timeOut;
            if (timeOut == NMPWAIT_USE_DEFAULT_WAIT && limit == 0) {
                limit = kZeroDefaultTimeOutMs;
            }
            if (limit != NMPWAIT_WAIT_FOREVER) {
                deadline = qrlinux::MonotonicMs() + limit;
            }
            first = false;
        }
        std::int64_t wait = std::max<std::int64_t>(pause, rest);
        if (deadline >= 0) {
            const std::int64_t left = deadline - qrlinux::MonotonicMs();
            if (left <= 0) {
                return qrlinux::Fail(ERROR_SEM_TIMEOUT);
            }
            wait = std::min(left, wait);
        }
        short ready = 0;
        if (qrlinux::WaitFor(-1, 0, static_cast<int>(wait), ready) != ERROR_SUCCESS) {
            return qrlinux::Fail(ERROR_OPERATION_ABORTED);
        }
        pause = std::min(pause * 2, kMostBetweenLooksMs);
    }
}
