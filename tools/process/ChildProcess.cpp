/*
 * Collects a child's output in one growing string, filled by a reader thread and handed out line
 * by line. The mutex guards the text, the offset and the end flag, and each chunk or the end wakes
 * the waiters. Taking a line only moves the offset, so Output still returns everything.
 */
#include "process/ChildProcess.h"

namespace qrprocess {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : m_process(program, args, Process::Output::Captured) {
    // A thread reads all the time, so that a bounded wait for a line waits on
    // a condition, and the child never blocks on a full pipe.
    m_reader = std::thread([this] {
        char buffer[4096];
        while (const std::size_t got = m_process.Read(buffer, sizeof buffer)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_all.append(buffer, got);
            m_changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    });
}

ChildProcess::~ChildProcess() {
    // The kill comes first: the reader leaves its loop only when the output ends, so joining it
    // with the child still running could block.
    m_process.Kill();
    m_reader.join();
}

bool ChildProcess::ReadLine(std::string& line, Bound bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto lineOrEnd = [this] {
        return m_ended || m_all.find('\n', m_linesTaken) != std::string::npos;
    };
    if (!bound) {
        m_changed.wait(lock, lineOrEnd);
    } else if (!m_changed.wait_for(lock, *bound, lineOrEnd)) {
        return false;
    }
    // For "a\r\nb" at the end of output, the first call returns "a" and moves the offset to 3, the
    // second returns "b" and moves it to 4, and the third returns false.
    std::size_t end = m_all.find('\n', m_linesTaken);
    std::size_t next = end + 1;
    if (end == std::string::npos) {
        if (m_linesTaken == m_all.size()) {
            return false;
        }
        end = next = m_all.size();
    }
    line = m_all.substr(m_linesTaken, end - m_linesTaken);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    m_linesTaken = next;
    return true;
}

bool ChildProcess::WaitForLine(const std::string& expected, Bound bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound.value_or(std::chrono::hours(0));
    std::string line;
    for (;;) {
        Bound left;
        if (bound) {
            // Each read gets only the time left, so a stream of other lines cannot stretch the
            // total. Less than a millisecond rounds down to 0 and counts as run out.
            left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left->count() <= 0) {
                return false;
            }
        }
        if (!ReadLine(line, left)) {
            return false;
        }
        if (line == expected) {
            return true;
        }
    }
}

std::string ChildProcess::Output() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_all;
}

} // namespace qrprocess
