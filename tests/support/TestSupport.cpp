#include "TestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#if defined(_WIN32)
#include <process.h>
#define QR_GETPID _getpid
#else
#include <unistd.h>
#define QR_GETPID getpid
#endif

namespace qrtest {

namespace {

std::map<std::string, HelperFunction>& Helpers() {
    static std::map<std::string, HelperFunction> helpers;
    return helpers;
}

constexpr const char* kHelperFlag = "--quillrun-helper";

} // namespace

std::wstring UniquePipeName(const std::string& tag) {
    static std::atomic<int> counter{0};
    return Widen("qr-" + tag + "-" + std::to_string(QR_GETPID()) + "-" + std::to_string(counter++));
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out += static_cast<char>(c);
    }
    return out;
}

std::wstring Widen(const std::string& text) {
    std::wstring out;
    for (char c : text) {
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return out;
}

std::chrono::milliseconds Bound(std::chrono::milliseconds base) {
    long scale = QUILLRUN_DEFAULT_TIMEOUT_SCALE;
    if (const char* text = std::getenv("QUILLRUN_TIMEOUT_SCALE")) {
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

bool RegisterHelper(const char* name, HelperFunction helper) {
    Helpers()[name] = std::move(helper);
    return true;
}

void Signal(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int RunHelperIfAsked(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != kHelperFlag) {
        return -1;
    }
    auto found = Helpers().find(argv[2]);
    if (found == Helpers().end()) {
        std::cerr << "no helper mode " << argv[2] << "\n";
        return 99;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    return found->second(args);
}

std::unique_ptr<ChildProcess> ChildProcess::StartHelper(const std::string& helper,
                                                        const std::vector<std::string>& args) {
    std::vector<std::string> all{kHelperFlag, helper};
    all.insert(all.end(), args.begin(), args.end());
    return Start(SelfPath(), all);
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(program, args);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : m_process(program, args, qrprocess::Process::Output::Captured) {
    // A thread reads all the time, so that bounded line reads can wait on an
    // event and the child never blocks on a full pipe.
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
    m_process.Kill();
    m_reader.join();
}

bool ChildProcess::ReadLine(std::string& line, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool ready = m_changed.wait_for(lock, bound, [this] {
        return m_ended || m_all.find('\n', m_linesTaken) != std::string::npos;
    });
    const std::size_t end = m_all.find('\n', m_linesTaken);
    if (!ready || end == std::string::npos) {
        return false;
    }
    line = m_all.substr(m_linesTaken, end - m_linesTaken);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    m_linesTaken = end + 1;
    return true;
}

bool ChildProcess::WaitForLine(const std::string& expected, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string line;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadLine(line, left)) {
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

} // namespace qrtest
