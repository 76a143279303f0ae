// The subcommands, each with the settings its command line gave it. Each
// returns the process's exit status and lets CNamedPipeIOException and
// UsageError out for the command line to report.
#ifndef QUILLRUN_TOOL_COMMANDS_H
#define QUILLRUN_TOOL_COMMANDS_H

#include "Access.h"
#include "Formats.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillrun {

// A pipe name, or a server name, as the user gave it and as the library
// takes it.
struct Name {
    std::string text; // UTF-8, for showing
    std::wstring wide;
};

// How long a whole run may take, as the user gave it (--timeout).
struct Timeout {
    std::chrono::milliseconds duration{0}; // 0: no limit
    std::string text;                      // for the message when it passes
};

struct ServeSettings {
    Name name;
    int limit = 16 << 20;
    std::uint32_t inBuffer = 64 << 10;
    std::uint32_t outBuffer = 64 << 10;
    Access access = Access::PlatformDefault;
    bool echo = true;
    std::uint64_t clients = 0;                 // stop after this many; 0 serves until stopped
    bool quiet = false;                        // no line per message
    bool json = false;                         // a JSON object per message instead
    std::chrono::milliseconds summaryEvery{0}; // 0: no summary lines
    Timeout timeout;                           // stops as Ctrl-C does, then fails
    std::size_t instances = 1;                 // each served by a thread of its own
};
int Serve(const ServeSettings& settings);

struct SendSettings {
    Name name;
    Name server; // empty for this machine
    bool expectReply = true;
    std::vector<std::string> messages;
    std::string file;       // one message, the whole file, when not empty
    bool fromStdin = false; // one message per line
    Timeout timeout;
    std::chrono::milliseconds wait{0};  // how long to try again while the pipe is busy
    std::string output;                 // the replies' bytes go here ("-": standard output)
    bool checkEcho = false;             // a reply that differs from its message fails
    Format inputFormat = Format::Lines; // how --stdin splits its input into messages
    Format outputFormat = Format::Raw;  // how --output frames each reply
    std::uint64_t repeat = 1;           // times to send the messages of arguments and file
    bool json = false;                  // a JSON object per message instead of a line
    int limit = 16 << 20;               // the largest reply taken; longer ones are dropped
};
int Send(const SendSettings& settings);

struct RecvSettings {
    Name name;
    Name server; // empty for this machine
    Timeout timeout;
    std::chrono::milliseconds wait{0};
    std::string output;                // the messages' bytes go here ("-": standard output)
    Format outputFormat = Format::Raw; // how --output frames each message
    bool json = false;                 // a JSON object per message instead of a line
    int limit = 16 << 20;              // the largest message taken; longer ones are dropped
};
int Recv(const RecvSettings& settings);

struct PingSettings {
    Name name;
    Name server;
    std::uint64_t count = 100;
    std::size_t size = 64;
    Timeout timeout;
    std::chrono::milliseconds wait{0};
    bool json = false;    // the summary as one JSON object
    int limit = 16 << 20; // the largest reply taken
};
int Ping(const PingSettings& settings);

int Demo();

} // namespace quillrun

#endif
