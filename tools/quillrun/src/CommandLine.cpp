#include "CommandLine.h"

#include "Commands.h"
#include "Durations.h"
#include "Endpoint.h"
#include "Output.h"
#include "Sizes.h"
#include "Utf8.h"

#include <CLI/CLI.hpp>
#include <Quillrun.h>

#include <algorithm>
#include <limits>
#include <new>
#include <optional>

namespace quillrun {

namespace {

constexpr std::uint64_t kMaxMessage = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
constexpr std::uint64_t kMaxBuffer = std::numeric_limits<std::uint32_t>::max();

// Sizes are checked by CLI11, so that a bad one is reported like any other
// bad option, and converted afterwards.
CLI::Validator SizeBetween(std::uint64_t smallest, std::uint64_t largest) {
    return CLI::Validator(
        [smallest, largest](std::string& text) { return CheckSize(text, smallest, largest); }, "");
}

std::uint64_t SizeOf(const std::string& text) {
    return ParseSize(text).value();
}

CLI::Validator IsDuration() {
    return CLI::Validator([](std::string& text) { return CheckDuration(text); }, "");
}

// No option given: no limit.
Timeout TimeoutOf(const std::string& text) {
    return text.empty() ? Timeout{} : Timeout{ParseDuration(text).value(), text};
}

// `what` names the argument in the message: "NAME", "--server".
Name NameOf(const std::string& text, const char* what) {
    if (text.empty()) {
        throw UsageError(std::string(what) + " is empty");
    }
    // The system splits a pipe path at backslashes.
    if (text.find('\\') != std::string::npos) {
        throw UsageError(std::string(what) + " '" + text + "' contains a backslash");
    }
    std::optional<std::wstring> wide = Utf8ToWide(text);
    if (!wide) {
        throw UsageError(std::string(what) + " is not valid UTF-8");
    }
    return Name{text, *wide};
}

// The whole path the library makes of the names, "\\SERVER\pipe\NAME",
// must fit the system's limit: refused here, with the limit, rather than by
// the system with a code that can read as "no such pipe".
void CheckPathLength(const Name& name, const Name& server) {
    const std::size_t length =
        2 + (server.wide.empty() ? 1 : server.wide.size()) + 6 + name.wide.size();
    if (length > kMaxPipePath) {
        const std::string path = ClientPipePath(name, server);
        throw UsageError("NAME is too long: the pipe's path " + path + " has " +
                         std::to_string(length) + " characters, and the system takes at most " +
                         std::to_string(kMaxPipePath));
    }
}

// An empty Name means this machine, which is what leaving --server out says;
// `--server ""` is a mistake like an empty pipe name.
Name ServerNameOf(const std::string& text, bool given) {
    return given ? NameOf(text, "--server") : Name{};
}

// Raw option values, as CLI11 fills them in.
struct Raw {
    std::string name;
    std::string limit = "16M";
    std::string replyLimit; // send and ping: empty for the default
    std::string inBuffer = "64K";
    std::string outBuffer = "64K";
    bool restricted = false;
    std::string reply = "echo";
    std::uint64_t clients = 0;
    std::string server;
    bool serverGiven = false;
    bool noReply = false;
    std::vector<std::string> messages;
    std::string file;
    bool fromStdin = false;
    std::uint64_t count = 100;
    std::string size = "64";
    std::string timeout;
    std::string wait;
    std::string output;
    bool checkEcho = false;
    bool quiet = false;
    std::string summary;
    bool json = false;
};

void AddServerOption(CLI::App& command, Raw& raw) {
    command
        .add_option_function<std::string>(
            "--server",
            [&raw](const std::string& server) {
                raw.server = server;
                raw.serverGiven = true;
            },
            "the machine the server runs on (default: this one)")
        ->type_name("HOST");
}

// The largest reply a client takes: a longer one is dropped unread, so that a
// server's word never costs the tool more memory than this.
void AddReplyLimitOption(CLI::App& command, Raw& raw, const std::string& byDefault) {
    command
        .add_option("--limit", raw.replyLimit,
                    "the largest reply taken; longer ones are dropped (default: " + byDefault + ")")
        ->check(SizeBetween(0, kMaxMessage))
        ->type_name("BYTES");
}

CLI::Option* AddTimeoutOption(CLI::App& command, Raw& raw) {
    return command
        .add_option("--timeout", raw.timeout,
                    "give up when the whole run takes longer: 500ms, 2 (seconds), 1m, 1h "
                    "(default: never)")
        ->check(IsDuration())
        ->type_name("DURATION");
}

void AddWaitOption(CLI::App& command, Raw& raw) {
    command
        .add_option("--wait", raw.wait,
                    "while the pipe is busy (its server serves another client), try again "
                    "until this much time has passed (default: give up after one wait of 5 s)")
        ->check(IsDuration())
        ->type_name("DURATION");
}

void AddNameArgument(CLI::App& command, Raw& raw) {
    command.add_option("NAME", raw.name, "the pipe's name, without \\\\.\\pipe\\")
        ->required()
        ->type_name("");
}

CLI::App& AddServe(CLI::App& app, Raw& raw) {
    CLI::App& serve = *app.add_subcommand(
        "serve", "Serve one client after another; print each message, echo it back");
    AddNameArgument(serve, raw);
    serve
        .add_option("--limit", raw.limit, "the largest message delivered; longer ones are dropped")
        ->check(SizeBetween(0, kMaxMessage))
        ->type_name("BYTES")
        ->capture_default_str();
    serve.add_flag("--restricted", raw.restricted,
                   "the library's own access list instead of the default security");
    serve.add_option("--in-buffer", raw.inBuffer, "the pipe's input buffer")
        ->check(SizeBetween(0, kMaxBuffer))
        ->type_name("BYTES")
        ->capture_default_str();
    serve.add_option("--out-buffer", raw.outBuffer, "the pipe's output buffer")
        ->check(SizeBetween(0, kMaxBuffer))
        ->type_name("BYTES")
        ->capture_default_str();
    serve.add_option("--reply", raw.reply, "echo each message back, or answer nothing")
        ->check(CLI::IsMember({"echo", "none"}).description(""))
        ->type_name("echo|none")
        ->capture_default_str();
    serve.add_option("--clients", raw.clients, "stop after this many clients (default: never)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    serve.add_flag("--quiet", raw.quiet, "no line per message, only clients coming and going");
    serve
        .add_option("--summary", raw.summary,
                    "every DURATION that has messages, a line with the messages and bytes per "
                    "second (default: none)")
        ->check(IsDuration())
        ->type_name("DURATION");
    return serve;
}

CLI::App& AddSend(CLI::App& app, Raw& raw) {
    CLI::App& send = *app.add_subcommand("send", "Connect, send each message, print each reply");
    AddNameArgument(send, raw);
    AddServerOption(send, raw);
    send.add_flag("--no-reply", raw.noReply,
                  "expect no replies (for a server started with --reply none)");
    CLI::Option* messages =
        send.add_option("MESSAGE", raw.messages, "messages, one per argument")->type_name("");
    CLI::Option* file = send.add_option("--file", raw.file, "send the whole file as one message")
                            ->type_name("PATH")
                            ->excludes(messages);
    CLI::Option* fromStdin =
        send.add_flag("--stdin", raw.fromStdin, "send each line of standard input as a message")
            ->excludes(messages)
            ->excludes(file);
    CLI::Option* output =
        send.add_option("--output", raw.output,
                        "write the replies' bytes to this file, or to standard output for -, "
                        "as they come (the lines that describe them go to standard error then)")
            ->type_name("FILE");
    send.add_flag("--check-echo", raw.checkEcho,
                  "fail (exit 1) when a reply is not the message that was sent");
    CLI::Option* noReply = send.get_option("--no-reply");
    output->excludes(noReply);
    send.get_option("--check-echo")->excludes(noReply);
    // Typing has no deadline, and a wait for standard input is not a pipe
    // call that the watchdog could end.
    AddTimeoutOption(send, raw)->excludes(fromStdin);
    AddWaitOption(send, raw);
    AddReplyLimitOption(send, raw, "16M");
    return send;
}

CLI::App& AddPing(CLI::App& app, Raw& raw) {
    CLI::App& ping = *app.add_subcommand("ping", "Time round trips against a server that echoes");
    AddNameArgument(ping, raw);
    AddServerOption(ping, raw);
    ping.add_option("--count", raw.count, "how many round trips")
        ->type_name("N")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{100000000}))
        ->capture_default_str();
    ping.add_option("--size", raw.size, "the size of each message")
        ->check(SizeBetween(0, kMaxMessage))
        ->type_name("BYTES")
        ->capture_default_str();
    AddTimeoutOption(ping, raw);
    AddWaitOption(ping, raw);
    AddReplyLimitOption(ping, raw, "16M, or --size when larger");
    ping.add_flag("--json", raw.json, "print the summary as one JSON object");
    return ping;
}

// Where to read more after a usage error: the help of the command given.
std::string HelpHint(const CLI::App& app) {
    const std::vector<CLI::App*> given = app.get_subcommands();
    if (!given.empty()) {
        return "run 'quillrun " + given.front()->get_name() + " --help' for its options";
    }
    return "run 'quillrun --help' for the commands, 'quillrun COMMAND --help' for their options";
}

// Fills in the raw values. Returns the exit status when the run ends here
// (help, the version, a usage error), nothing when a command is to run.
std::optional<int> Parse(CLI::App& app, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    // CLI11 would call an unknown command, or an unknown option before the
    // command, a missing command.
    if (args.size() > 1 && args[1].rfind('-', 0) == 0 &&
        app.get_option_no_throw(args[1]) == nullptr) {
        PrintError("unknown option '" + args[1] + "': options come after the command");
        PrintError("run 'quillrun --help' for the commands, 'quillrun COMMAND --help' for their "
                   "options");
        return kExitUsageError;
    }
    if (args.size() > 1 && args[1].rfind('-', 0) != 0) {
        try {
            app.get_subcommand(args[1]);
        } catch (const CLI::OptionNotFound&) {
            PrintError("unknown command '" + args[1] +
                       "': the commands are serve, send, ping and demo");
            return kExitUsageError;
        }
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        PrintError(e.what());
        PrintError(HelpHint(app));
        return kExitUsageError;
    }
    return std::nullopt;
}

int Run(const CLI::App& serve, const CLI::App& send, const CLI::App& ping, const Raw& raw) {
    if (serve.parsed()) {
        ServeSettings settings;
        settings.name = NameOf(raw.name, "NAME");
        settings.limit = static_cast<int>(SizeOf(raw.limit));
        settings.inBuffer = static_cast<std::uint32_t>(SizeOf(raw.inBuffer));
        settings.outBuffer = static_cast<std::uint32_t>(SizeOf(raw.outBuffer));
        settings.restricted = raw.restricted;
        settings.echo = raw.reply == "echo";
        settings.clients = raw.clients;
        settings.quiet = raw.quiet;
        settings.summaryEvery = TimeoutOf(raw.summary).duration;
        CheckPathLength(settings.name, Name{});
        return Serve(settings);
    }
    if (send.parsed()) {
        SendSettings settings;
        settings.name = NameOf(raw.name, "NAME");
        settings.server = ServerNameOf(raw.server, raw.serverGiven);
        settings.expectReply = !raw.noReply;
        settings.messages = raw.messages;
        settings.file = raw.file;
        settings.fromStdin = raw.fromStdin;
        settings.timeout = TimeoutOf(raw.timeout);
        settings.wait = TimeoutOf(raw.wait).duration;
        settings.output = raw.output;
        settings.checkEcho = raw.checkEcho;
        if (!raw.replyLimit.empty()) {
            settings.limit = static_cast<int>(SizeOf(raw.replyLimit));
        }
        CheckPathLength(settings.name, settings.server);
        if (settings.messages.empty() && settings.file.empty() && !settings.fromStdin) {
            throw UsageError("nothing to send: give MESSAGE..., --file PATH or --stdin");
        }
        return Send(settings);
    }
    if (ping.parsed()) {
        PingSettings settings;
        settings.name = NameOf(raw.name, "NAME");
        settings.server = ServerNameOf(raw.server, raw.serverGiven);
        settings.count = raw.count;
        settings.size = static_cast<std::size_t>(SizeOf(raw.size));
        settings.timeout = TimeoutOf(raw.timeout);
        settings.wait = TimeoutOf(raw.wait).duration;
        settings.json = raw.json;
        settings.limit = raw.replyLimit.empty()
                             ? std::max(settings.limit, static_cast<int>(settings.size))
                             : static_cast<int>(SizeOf(raw.replyLimit));
        CheckPathLength(settings.name, settings.server);
        return Ping(settings);
    }
    return Demo();
}

// Runs the parsed command; what it throws becomes a message and an exit
// status.
int RunReporting(const CLI::App& serve, const CLI::App& send, const CLI::App& ping,
                 const Raw& raw) {
    try {
        return Run(serve, send, ping, raw);
    } catch (const CNamedPipeIOException& error) {
        return ReportPipeError(error);
    } catch (const UsageError& error) {
        PrintError(error.what());
        return kExitUsageError;
    } catch (const std::bad_array_new_length&) {
        PrintError("the server sent a frame with a negative length");
        return kExitPipeError;
    } catch (const std::bad_alloc&) {
        PrintError("out of memory");
        return kExitPipeError;
    } catch (const std::exception& error) {
        PrintError(error.what());
        return kExitPipeError;
    }
}

} // namespace

int RunCommandLine(const std::vector<std::string>& args) {
    CLI::App app("Whole messages between two processes over a named pipe, with Quillrun.",
                 "quillrun");
    app.set_version_flag("--version", std::string("quillrun ") + QUILLRUN_VERSION);
    app.require_subcommand(1);
    Raw raw;
    const CLI::App& serve = AddServe(app, raw);
    const CLI::App& send = AddSend(app, raw);
    const CLI::App& ping = AddPing(app, raw);
    app.add_subcommand("demo", "A conversation with a server in a second process: a tour");
    if (const std::optional<int> ended = Parse(app, args)) {
        return *ended;
    }
    return RunReporting(serve, send, ping, raw);
}

} // namespace quillrun
