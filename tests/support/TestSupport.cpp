/*
 * Holds what the tests and their helper processes share: unique pipe names, scaled time limits, an
 * event, and the table of helpers. Helpers are registered by name and later handed to the
 * program's main; a running helper reports to its parent through Signal, line by line.
 */
#include "TestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qrtest {

namespace {

qrprocess::Helpers& Helpers() {
    // Built on first use, so a registration during another file's static initialisation finds it
    // ready.
    static qrprocess::Helpers helpers;
    return helpers;
}

} // namespace

std::wstring UniquePipeName(const std::string& tag) {
    // The process id separates programs running at once, the counter the names within one.
    static std::atomic<int> counter{0};
    return Widen("qr-" + tag + "-" + std::to_string(qrprocess::CurrentProcessId()) + "-" +
                 std::to_string(counter++));
}

std::wstring WideFromCodePoints(const std::vector<char32_t>& points) {
    std::wstring text;
    for (const char32_t point : points) {
        if (sizeof(wchar_t) == 2 && point > 0xFFFF) {
            // Splits the point into a surrogate pair: 0x1F600 leaves 0xF600, which gives 0xD83D
            // and 0xDE00.
            const char32_t rest = point - 0x10000;
            text += static_cast<wchar_t>(0xD800 + (rest >> 10));
            text += static_cast<wchar_t>(0xDC00 + (rest & 0x3FF));
        } else {
            text += static_cast<wchar_t>(point);
        }
    }
    return text;
}

std::chrono::milliseconds Bound(std::chrono::milliseconds base) {
    long scale = QUILLRUN_DEFAULT_TIMEOUT_SCALE;
    if (const char* text = std::getenv("QUILLRUN_TIMEOUT_SCALE")) {
        // Text that is no number parses as 0 and is raised to 1, so a bound never shrinks below
        // its base.
        scale = std::max(1L, std::strtol(text, nullptr, 10));
    }
    return base * scale;
}

void Event::Set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    m_changed.notify_all();
}

bool Event::WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, bound, [this] { return m_set; });
}

bool RegisterHelper(const char* name, qrprocess::HelperFunction helper) {
    Helpers()[name] = std::move(helper);
    return true;
}

const qrprocess::Helpers& RegisteredHelpers() {
    return Helpers();
}

void Signal(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Output to a pipe is buffered, so without the flush a waiting parent would not see the line
    // yet.
    std::fflush(stdout);
}

} // namespace qrtest
