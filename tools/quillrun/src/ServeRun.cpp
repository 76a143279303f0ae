#include "ServeRun.h"

#include "Output.h"

#include <algorithm>
#include <cstdio>

namespace quillrun {

std::string ServeRun::Where(std::size_t instance) const {
    return m_settings.instances > 1 ? " instance " + std::to_string(instance) : std::string();
}

std::uint64_t ServeRun::TakeClientNumber() {
    std::uint64_t taken = m_clients.load();
    do {
        if (m_settings.clients != 0 && taken >= m_settings.clients) {
            return 0;
        }
    } while (!m_clients.compare_exchange_weak(taken, taken + 1));
    return taken + 1;
}

void ServeRun::ClientDone(const CallCanceller& self) {
    if (++m_done == m_settings.clients) {
        RequestStop(&self);
    }
}

void ServeRun::CountMessage(std::size_t bytes) {
    ++m_messages;
    if (m_settings.summaryEvery.count() == 0) {
        return;
    }
    const std::lock_guard<std::mutex> lock(m_ratesMutex);
    ++m_periodMessages;
    m_periodBytes += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_since >= m_settings.summaryEvery) {
        PrintRates(now);
    }
}

void ServeRun::ClientLeft() {
    if (m_settings.summaryEvery.count() == 0) {
        return;
    }
    const std::lock_guard<std::mutex> lock(m_ratesMutex);
    if (m_periodMessages > 0) {
        PrintRates(std::chrono::steady_clock::now());
    }
}

// Caller holds m_ratesMutex.
void ServeRun::PrintRates(std::chrono::steady_clock::time_point now) {
    const double seconds = std::max(std::chrono::duration<double>(now - m_since).count(), 1e-6);
    char rates[128];
    std::snprintf(rates, sizeof rates, "%.0f messages/s, %.2f MB/s",
                  static_cast<double>(m_periodMessages) / seconds,
                  static_cast<double>(m_periodBytes) / seconds / 1e6);
    PrintLine(TimeOfDay() + " " + Plural(m_periodMessages, "message", "messages") + ", " +
              Plural(m_periodBytes, "byte", "bytes") + " in " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - m_since).count()) +
              " ms: " + rates);
    m_since = now;
    m_periodMessages = 0;
    m_periodBytes = 0;
}

std::string ServeRun::Summary() const {
    return "stopped after " + Plural(m_clients.load(), "client", "clients") + ", " +
           Plural(m_messages.load(), "message", "messages");
}

void ServeRun::RequestStop(const CallCanceller* self) {
    m_stopping = true;
    // Under the lock: an instance that starts to be watched afterwards sees
    // m_stopping, one watched before is cancelled here.
    const std::lock_guard<std::mutex> lock(m_watchedMutex);
    for (CallCanceller* canceller : m_watched) {
        if (canceller != self) {
            canceller->CancelUntilSeen();
        }
    }
}

void ServeRun::Watch(CallCanceller& canceller) {
    const std::lock_guard<std::mutex> lock(m_watchedMutex);
    m_watched.push_back(&canceller);
}

void ServeRun::Forget(CallCanceller& canceller) {
    const std::lock_guard<std::mutex> lock(m_watchedMutex);
    m_watched.erase(std::remove(m_watched.begin(), m_watched.end(), &canceller), m_watched.end());
}

} // namespace quillrun
