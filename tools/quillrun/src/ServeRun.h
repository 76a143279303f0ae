// What the instances of one `quillrun serve` share: the settings, the
// clients and messages counted over all of them, the rate summary, the
// deadline of --timeout, and the request to stop, which reaches every
// instance's thread.
#ifndef QUILLRUN_TOOL_SERVERUN_H
#define QUILLRUN_TOOL_SERVERUN_H

#include "CallCanceller.h"
#include "Commands.h"
#include "Timeout.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quillrun {

class ServeRun {
public:
    // The deadline counts from here.
    explicit ServeRun(const ServeSettings& settings)
        : m_settings(settings), m_deadline(settings.timeout) {}
    ServeRun(const ServeRun&) = delete;
    ServeRun& operator=(const ServeRun&) = delete;

    const ServeSettings& Settings() const { return m_settings; }
    const Deadline& TimeLimit() const { return m_deadline; }

    // " instance K" when there are several, else nothing: what follows the
    // time of day on each line an instance prints.
    std::string Where(std::size_t instance) const;

    // A client has connected: its number over all instances, or 0 when
    // --clients has been given out to others already.
    std::uint64_t TakeClientNumber();
    // A numbered client has gone. After the last one --clients allows, the
    // run stops (`self` is the caller's own canceller, which it needs not).
    void ClientDone(const CallCanceller& self);

    // A message arrived at any instance: counted, and --summary's line
    // printed once its period has passed.
    void CountMessage(std::size_t bytes);
    // A client left: --summary's line with what came since the last one, so
    // that a client that comes and goes within one period is not left out.
    void ClientLeft();

    // "stopped after N clients, M messages".
    std::string Summary() const;

    // Every instance stops: the call each is blocked in is cancelled until
    // its thread has seen the request. From any thread; `self`, when given,
    // is the caller's own canceller, which it does not wait for.
    void RequestStop(const CallCanceller* self = nullptr);
    // Asked to stop, or past the deadline: each instance looks between its
    // calls, and its watchdog cancels the call that waits past the deadline.
    bool StopRequested() const { return m_stopping.load() || m_deadline.Passed(); }

    // An instance's thread: its calls are cancelled by every request to
    // stop from now on, until Forget. The canceller must outlive that.
    void Watch(CallCanceller& canceller);
    void Forget(CallCanceller& canceller);

private:
    void PrintRates(std::chrono::steady_clock::time_point now);

    const ServeSettings& m_settings;
    const Deadline m_deadline;
    std::atomic<std::uint64_t> m_clients{0}; // numbers handed out
    std::atomic<std::uint64_t> m_done{0};
    std::atomic<std::uint64_t> m_messages{0};
    std::atomic<bool> m_stopping{false};

    std::mutex m_watchedMutex;
    std::vector<CallCanceller*> m_watched;

    // --summary, over all instances.
    std::mutex m_ratesMutex;
    std::chrono::steady_clock::time_point m_since = std::chrono::steady_clock::now();
    std::uint64_t m_periodMessages = 0;
    std::uint64_t m_periodBytes = 0;
};

} // namespace quillrun

#endif
