/*
 * Splits the child's output into lines and waits for its exit status. Bytes collect in m_pending
 * across calls, and complete lines are handed out from there first, so ReadLine reads only when no
 * whole line is buffered.
 */
#include "Process.h"

namespace quillrun {

bool ChildProcess::ReadLine(std::string& line) {
    for (;;) {
        const std::size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return true;
        }
        if (m_ended) {
            // A last line without its line end still counts as a line.
            if (m_pending.empty()) {
                return false;
            }
            line.swap(m_pending);
            // The swap left the caller's old text here, which would otherwise come back as a line.
            m_pending.clear();
            return true;
        }
        char buffer[4096];
        const std::size_t got = m_process.Read(buffer, sizeof buffer);
        m_ended = got == 0;
        m_pending.append(buffer, got);
    }
}

int ChildProcess::Wait() {
    int exitCode = 0;
    m_process.Wait(exitCode);
    return exitCode;
}

} // namespace quillrun
