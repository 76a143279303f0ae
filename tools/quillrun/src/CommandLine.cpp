// The command line: the options of each command, parsed into its settings.
#include "CommandLine.h"

#include "Access.h"
#include "Commands.h"
#include "Durations.h"
#include "Endpoint.h"
#include "Latency.h"
#include "Output.h"
#include "NameArguments.h"
#include "Sizes.h"
#include "UsageErrors.h"

#include <CLI/CLI.hpp>
#include <Quillrun.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>

namespace quillrun {

namespace {

// Turns the argument list into one filled settings struct and the exit status of the command it
// belongs to. The Add functions declare each subcommand on a CLI11 app and bind its options to one
// shared Raw, mostly as text. Parse runs CLI11 over the arguments and either ends the run with a
// status or leaves Raw filled. Run then converts Raw into the settings of the subcommand that was
// parsed and calls it, while RunReporting turns exceptions into messages and statuses. The order
// matters: every subcommand is declared before Parse, and Raw is read only after it.
constexpr std::uint64_t kMaxMessage = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
// Buffer sizes end up in 32-bit settings, so the check against this bound is what keeps the casts
// in Run from cutting a value short.
constexpr std::uint64_t kMaxBuffer = std::numeric_limits<std::uint32_t>::max();
// A thread each: more than a server sensibly runs, fewer than a system runs out of.
constexpr std::size_t kMaxInstances = 1024;

// Takes the value without a test, so the text must parse. Typed text has been through the option's
// check by then, but CLI11 does not check defaults: a default in Raw such as "64K" has to be a
// valid size as written.
std::uint64_t SizeOf(const std::string& text) {
    return ParseSize(text).value();
}

// No option given: no limit.
Timeout TimeoutOf(const std::string& text) {
    // The text is kept beside the number so that a message can quote what the user typed: "1.5s"
    // becomes 1500 ms with the text "1.5s". For --wait and --summary the callers keep only the
    // duration, and there 0 likewise means the option was not given.
    return text.empty() ? Timeout{} : Timeout{ParseDuration(text).value(), text};
}

// Raw option values, as CLI11 fills them in.
struct Raw {
    // One Raw is bound to the options of all four commands, so fields such as name, timeout and
    // json are shared. That works because require_subcommand(1) lets a single command through. An
    // option that is not given leaves its initializer here in place.
    std::string name;
    std::string limit = "16M";
    std::string replyLimit; // send and ping: empty for the default
    std::string inBuffer = "64K";
    std::string outBuffer = "64K";
    std::string access = "default";
    bool restricted = false; // the old spelling of --access library
    std::string reply = "echo";
    // The check on --clients starts at 1, so 0 can only mean that the option was not given.
    std::uint64_t clients = 0;
    std::size_t instances = 1;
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
    // Empty leaves the formats that SendSettings and RecvSettings start with.
    std::string format;
    // The --count of send. It is apart from count, the --count of ping, because the two defaults
    // differ: 1 and 100.
    std::uint64_t repeat = 1;
    bool quiet = false;
    std::string summary;
    bool json = false;
};

// A function option rather than a bound string, because two fields have to change together. The
// callback holds a reference to raw and runs during app.parse, so raw must still be alive then.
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

// The largest reply (recv: message) a client takes: a longer one is dropped
// a piece at a time, so that a server never costs the tool more memory than
// this.
void AddReplyLimitOption(CLI::App& command, Raw& raw, const std::string& byDefault) {
    // The default given here is only words for the help. The real one is the limit in the
    // command's settings, 16 << 20, so a change there needs the same change in the text the
    // callers pass. The upper bound is the largest int because Run casts the size to int.
    command
        .add_option("--limit", raw.replyLimit,
                    "the largest reply taken; longer ones are dropped (default: " + byDefault + ")")
        ->check(SizeBetween(0, kMaxMessage))
        ->type_name("BYTES");
}

// How late a run ends after its --timeout, at most, as --help states it.
constexpr const char* kTimeoutBound = "0.1 s";

// `what` says what the command does when the time has passed.
void AddTimeoutOption(CLI::App& command, Raw& raw, const std::string& what) {
    // The check refuses a bad duration while parsing, as a usage error; the text itself is stored
    // as typed and converted later by TimeoutOf.
    command
        .add_option("--timeout", raw.timeout,
                    what + ": 250ms, 2 (seconds), 1.5s, 1m, 1h; it ends within " + kTimeoutBound +
                        " of that (default: never)")
        ->check(IsDuration())
        ->type_name("DURATION");
}

void AddWaitOption(CLI::App& command, Raw& raw) {
    // Left empty when not given, which becomes a wait of 0 in the settings and stands for the
    // default the help describes.
    command
        .add_option("--wait", raw.wait,
                    "while the pipe is busy (its server serves another client), wait for it "
                    "until this much time has passed (default: give up after one wait of 5 s)")
        ->check(IsDuration())
        ->type_name("DURATION");
}

void AddNameArgument(CLI::App& command, Raw& raw) {
    // Only a missing NAME is refused while parsing. What the name may look like is left to
    // PipeNameOf, which Run calls, and the length of the whole path to CheckPathLength.
    command.add_option("NAME", raw.name, "the pipe's name (\\\\.\\pipe\\NAME is taken as NAME)")
        ->required()
        ->type_name("");
}

// The app owns the subcommand, so the reference returned holds as long as the app does.
// capture_default_str copies the current value of the field into the help, which makes the
// initializers in Raw the one place to change a default of serve.
CLI::App& AddServe(CLI::App& app, Raw& raw) {
    CLI::App& serve = *app.add_subcommand(
        "serve", "Serve one client after another (or several at once, --instances); print each "
                 "message, echo it back");
    AddNameArgument(serve, raw);
    serve
        .add_option("--limit", raw.limit, "the largest message delivered; longer ones are dropped")
        ->check(SizeBetween(0, kMaxMessage))
        ->type_name("BYTES")
        ->capture_default_str();
    // AccessOf takes the result of AccessNamed without a test, so each word allowed here must be
    // one that AccessNamed knows.
    serve
        .add_option("--access", raw.access,
                    "who may connect: the platform's default security for a new pipe, or the "
                    "library's own access list (see the table below)")
        ->check(OneOf({"default", "library"}))
        ->type_name("default|library")
        ->capture_default_str();
    // Stored as a flag of its own and merged with --access in AccessOf, which needs to know
    // whether --access was typed as well.
    serve.add_flag("--restricted", raw.restricted, "the same as --access library (its old name)");
    serve.footer(AccessTable());
    serve.add_option("--in-buffer", raw.inBuffer, "the pipe's input buffer")
        ->check(SizeBetween(0, kMaxBuffer))
        ->type_name("BYTES")
        ->capture_default_str();
    serve.add_option("--out-buffer", raw.outBuffer, "the pipe's output buffer")
        ->check(SizeBetween(0, kMaxBuffer))
        ->type_name("BYTES")
        ->capture_default_str();
    serve.add_option("--reply", raw.reply, "echo each message back, or answer nothing")
        ->check(OneOf({"echo", "none"}))
        ->type_name("echo|none")
        ->capture_default_str();
    serve
        .add_option("--instances", raw.instances,
                    "serve this many clients at once: N instances of the pipe, each with a "
                    "thread of its own; a client gets any instance that is free")
        ->type_name("N")
        ->check(CLI::Range(std::size_t{1}, kMaxInstances))
        ->capture_default_str();
    // The default is not captured for the help: it would show 0, a value the check refuses, where
    // the text says never.
    serve
        .add_option("--clients", raw.clients,
                    "stop after this many clients, counted over all instances (default: never)")
        ->type_name("N")
        ->check(CountBetween(1, std::numeric_limits<std::uint64_t>::max()));
    serve.add_flag("--quiet", raw.quiet, "no line per message, only clients coming and going");
    serve.add_flag("--json", raw.json,
                   "a JSON object per message instead of its line: time, message, client, "
                   "received (size, preview) or dropped; the lines about clients stay text");
    serve
        .add_option("--summary", raw.summary,
                    "every DURATION that has messages, a line with the messages and bytes per "
                    "second (default: none)")
        ->check(IsDuration())
        ->type_name("DURATION");
    AddTimeoutOption(
        serve, raw,
        "stop as Ctrl-C does, but with exit status 1, once the run has taken this long");
    return serve;
}

// --output and --format, for the commands that receive messages.
void AddOutputOptions(CLI::App& command, Raw& raw, const std::string& what,
                      const std::string& framed, const std::string& byDefault) {
    // The strings are pieces of help sentences and set nothing: "the replies'" gives "write the
    // replies' bytes to this file". The defaults they describe live in the settings structs.
    command
        .add_option("--output", raw.output,
                    "write " + what +
                        " bytes to this file, or to standard output for -, as they come (the "
                        "lines that describe them go to standard error then)")
        ->type_name("FILE");
    // Run takes the value of FormatNamed without a test, so a word added to this check must be
    // known there too.
    command
        .add_option("--format", raw.format,
                    framed +
                        ": raw, the bytes as they are (all of a standard input one message); "
                        "lines, each ended by a newline; nul, each ended by a zero byte; "
                        "length, each after its length in 4 bytes, little-endian; json, a JSON "
                        "string per line, \\u0000 to \\u00ff for bytes (default: " +
                        byDefault + ")")
        ->check(OneOf({"raw", "lines", "nul", "length", "json"}))
        ->type_name("FORMAT");
}

// CLI11 fills positional arguments in the order they were added. NAME therefore has to come before
// MESSAGE, which is a list and takes the rest: in "send demo a b" the name is demo and the
// messages are a and b. Options that exclude each other are not declared so here;
// RefuseCombinations checks them after parsing and can say why.
CLI::App& AddSend(CLI::App& app, Raw& raw) {
    CLI::App& send = *app.add_subcommand("send", "Connect, send each message, print each reply");
    AddNameArgument(send, raw);
    AddServerOption(send, raw);
    send.add_flag("--no-reply", raw.noReply,
                  "expect no replies (for a server started with --reply none)");
    send.add_option("MESSAGE", raw.messages, "messages, one per argument")->type_name("");
    send.add_option("--file", raw.file, "send the whole file as one message")->type_name("PATH");
    send.add_flag("--stdin", raw.fromStdin, "send each line of standard input as a message");
    AddOutputOptions(send, raw, "the replies'",
                     "how messages are framed in standard input (--stdin) and in the "
                     "replies written (--output)",
                     "lines in, raw out");
    send.add_flag("--check-echo", raw.checkEcho,
                  "fail (exit 1) when a reply is not the message that was sent");
    send.add_flag("--json", raw.json,
                  "a JSON object per message instead of a line: time, message, sent and reply "
                  "(size, preview)");
    send.add_option("--count", raw.repeat,
                    "send the messages of the arguments or the file this many times")
        ->check(CountBetween(1, std::numeric_limits<std::uint64_t>::max()))
        ->type_name("N");
    AddTimeoutOption(send, raw, "give up when the whole run takes longer");
    AddWaitOption(send, raw);
    AddReplyLimitOption(send, raw, "16M");
    return send;
}

// How far ping's percentiles, read from its histogram, may be from the exact
// ones: "0.4%".
std::string LatencyError() {
    // The error is a fraction, so 0.004 becomes "0.4%". The doubled percent sign prints one.
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", LatencyHistogram::kRelativeError * 100);
    return text;
}

// Nothing is sent, so --format concerns only what --output writes, and its default is the Raw that
// RecvSettings starts with.
CLI::App& AddRecv(CLI::App& app, Raw& raw) {
    CLI::App& recv = *app.add_subcommand(
        "recv", "Connect and print each message the server sends, until it closes");
    AddNameArgument(recv, raw);
    AddServerOption(recv, raw);
    AddOutputOptions(recv, raw, "the messages'", "how the messages written (--output) are framed",
                     "raw");
    recv.add_flag("--json", raw.json,
                  "a JSON object per message instead of a line: time, message, received (size, "
                  "preview)");
    AddTimeoutOption(recv, raw, "give up when the whole run takes longer");
    AddWaitOption(recv, raw);
    AddReplyLimitOption(recv, raw, "16M");
    return recv;
}

CLI::App& AddPing(CLI::App& app, Raw& raw) {
    CLI::App& ping = *app.add_subcommand("ping", "Time round trips against a server that echoes");
    AddNameArgument(ping, raw);
    AddServerOption(ping, raw);
    ping.add_option("--count", raw.count,
                    "how many round trips, in the same memory whatever the count: the median and "
                    "p99 come from a histogram, within " +
                        LatencyError() + " of the exact ones")
        ->type_name("N")
        ->check(CountBetween(1, 100000000))
        ->capture_default_str();
    // The upper bound also lets Run cast the size to int when it works out the default reply
    // limit.
    ping.add_option("--size", raw.size, "the size of each message")
        ->check(SizeBetween(0, kMaxMessage))
        ->type_name("BYTES")
        ->capture_default_str();
    AddTimeoutOption(
        ping, raw,
        "give up when the whole run takes longer, with a summary of the round trips done");
    AddWaitOption(ping, raw);
    AddReplyLimitOption(ping, raw, "16M, or --size when larger");
    ping.add_flag("--json", raw.json, "print the summary as one JSON object");
    return ping;
}

// Where to read more after a usage error: the help of the command given.
std::string HelpHint(const CLI::App& app) {
    // Without arguments, get_subcommands returns the subcommands met in this parse, not all that
    // exist. It has an entry even when the error came from an option of that command, so a bad
    // option after send points to "quillrun send --help".
    const std::vector<CLI::App*> given = app.get_subcommands();
    if (!given.empty()) {
        return "run 'quillrun " + given.front()->get_name() + " --help' for its options";
    }
    return "run 'quillrun --help' for the commands, 'quillrun COMMAND --help' for their options";
}

// Fills in the raw values. Returns the exit status when the run ends here
// (help, the version, a usage error), nothing when a command is to run.
std::optional<int> Parse(CLI::App& app, const std::vector<std::string>& args) {
    // These pointers borrow the strings in args, which must stay unchanged until app.parse
    // returns.
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    // CLI11 would call an unknown command, or an unknown option before the
    // command, a missing command.
    if (args.size() > 1 && args[1].rfind('-', 0) == 0 &&
        app.get_option_no_throw(args[1]) == nullptr) {
        // Reached for "quillrun --limit 1M serve": the first argument starts with a dash and the
        // app itself has no such option. --help and --version are options of the app and pass on
        // to the parser.
        PrintError("unknown option '" + args[1] + "': options come after the command");
        PrintError("run 'quillrun --help' for the commands, 'quillrun COMMAND --help' for their "
                   "options");
        return kExitUsageError;
    }
    // Searching from position 0 backwards can find the dash only at the start, so this asks
    // whether the first argument is no option. With no argument at all both tests are skipped, and
    // CLI11 reports the missing command.
    if (args.size() > 1 && args[1].rfind('-', 0) != 0) {
        try {
            // Called only for the exception it throws on an unknown name; the result is not
            // needed.
            app.get_subcommand(args[1]);
        } catch (const CLI::OptionNotFound&) {
            // The names are written out by hand, so a new subcommand has to be added to this
            // message as well.
            PrintError("unknown command '" + args[1] +
                       "': the commands are serve, send, recv, ping and demo");
            return kExitUsageError;
        }
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests are subclasses of ParseError in CLI11. Their handlers must
        // stand before the one for ParseError, or asking for help would end as a usage error. exit
        // prints the text and returns the status.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11 has exit codes of its own for each kind of error; they are replaced by the single
        // usage status.
        PrintError(UsageMessage(e, app));
        PrintError(HelpHint(app));
        return kExitUsageError;
    }
    return std::nullopt;
}

// An empty Name means this machine, which is what leaving --server out says;
// `--server ""` is a mistake like an empty pipe name.
Name ServerOf(const Raw& raw) {
    return raw.serverGiven ? ServerNameOf(raw.server) : Name{};
}

// --restricted alone gives the library's list, although raw.access still reads "default". Together
// with "--access library" it is merely redundant, and with a typed "--access default" it is
// refused.
Access AccessOf(const CLI::App& serve, const Raw& raw) {
    const Access chosen = AccessNamed(raw.access).value(); // checked by the parser
    if (!raw.restricted) {
        return chosen;
    }
    // The count tells a typed "default" from the initial value in Raw, which looks the same.
    if (serve.get_option("--access")->count() > 0 && chosen != Access::LibraryList) {
        throw UsageError("--restricted and --access " + raw.access +
                         " do not go together: --restricted is --access library");
    }
    return Access::LibraryList;
}

// The options of send that cannot go together, and why.
void RefuseCombinations(const CLI::App& send) {
    // The names are looked up with get_option, which throws for a name that send does not have.
    // Renaming an option in AddSend therefore means renaming it here. The first pair that matches,
    // in this order, is the one reported.
    const struct {
        const char* first;
        const char* second;
        const char* why;
    } pairs[] = {
        {"--file", "MESSAGE", "the messages come from the arguments or from one file"},
        {"--stdin", "MESSAGE", "the messages come from the arguments or from standard input"},
        {"--stdin", "--file", "the messages come from one file or from standard input"},
        {"--output", "--no-reply", "with no replies there is nothing to write"},
        {"--check-echo", "--no-reply", "with no replies there is no echo to check"},
        // A wait for standard input is not a pipe call the watchdog could end.
        {"--timeout", "--stdin", "typing has no deadline"},
        {"--count", "--stdin", "the messages of standard input are sent as they come, once"},
    };
    for (const auto& pair : pairs) {
        // What counts is that an option was typed, not its value: "--count 1 --stdin" is refused
        // although 1 is the default.
        if (send.get_option(pair.first)->count() > 0 && send.get_option(pair.second)->count() > 0) {
            throw UsageError(std::string(pair.first) + " and " + pair.second +
                             " do not go together: " + pair.why);
        }
    }
}

// The commands, once parsed.
struct Commands {
    // References to subcommands that the app owns, kept to ask which one was parsed. demo needs
    // none, as Run reaches it when none of these was.
    const CLI::App& serve;
    const CLI::App& send;
    const CLI::App& recv;
    const CLI::App& ping;
};

int Run(const Commands& commands, const Raw& raw) {
    const CLI::App& serve = commands.serve;
    const CLI::App& send = commands.send;
    const CLI::App& ping = commands.ping;
    // Each branch builds its settings from the shared Raw and returns, so at most one command
    // runs.
    if (serve.parsed()) {
        ServeSettings settings;
        settings.name = PipeNameOf(raw.name, "NAME");
        // The check on --limit stops at the largest int, so this cast keeps the value.
        settings.limit = static_cast<int>(SizeOf(raw.limit));
        settings.inBuffer = static_cast<std::uint32_t>(SizeOf(raw.inBuffer));
        settings.outBuffer = static_cast<std::uint32_t>(SizeOf(raw.outBuffer));
        settings.access = AccessOf(serve, raw);
        settings.echo = raw.reply == "echo";
        settings.clients = raw.clients;
        settings.instances = raw.instances;
        settings.quiet = raw.quiet;
        settings.json = raw.json;
        settings.summaryEvery = TimeoutOf(raw.summary).duration;
        settings.timeout = TimeoutOf(raw.timeout);
        // The server is empty because serve creates its pipe on this machine. The check comes
        // before Serve so that a path too long is found before any pipe is made.
        CheckPathLength(settings.name, Name{});
        return Serve(settings);
    }
    if (send.parsed()) {
        // Comes first, so that contradicting options are refused before any other value is looked
        // at.
        RefuseCombinations(send);
        SendSettings settings;
        settings.name = PipeNameOf(raw.name, "NAME");
        settings.server = ServerOf(raw);
        settings.expectReply = !raw.noReply;
        settings.messages = raw.messages;
        settings.file = raw.file;
        settings.fromStdin = raw.fromStdin;
        settings.timeout = TimeoutOf(raw.timeout);
        settings.wait = TimeoutOf(raw.wait).duration;
        settings.output = raw.output;
        settings.checkEcho = raw.checkEcho;
        // An empty text must not reach SizeOf; skipping it keeps the 16 << 20 of the settings.
        if (!raw.replyLimit.empty()) {
            settings.limit = static_cast<int>(SizeOf(raw.replyLimit));
        }
        if (!raw.format.empty()) {
            // One --format sets both directions: with nul, standard input is split at zero bytes
            // and each reply written ends with one. Without it the two differ, lines in and raw
            // out.
            settings.inputFormat = settings.outputFormat = FormatNamed(raw.format).value();
        }
        settings.repeat = raw.repeat;
        settings.json = raw.json;
        CheckPathLength(settings.name, settings.server);
        // Any one of the three sources will do, so none can be marked required for the parser. The
        // test counts messages, not bytes: a list holding one empty message is not empty and is
        // sent.
        if (settings.messages.empty() && settings.file.empty() && !settings.fromStdin) {
            throw UsageError("nothing to send: give MESSAGE..., --file PATH or --stdin");
        }
        return Send(settings);
    }
    if (commands.recv.parsed()) {
        RecvSettings settings;
        settings.name = PipeNameOf(raw.name, "NAME");
        settings.server = ServerOf(raw);
        settings.timeout = TimeoutOf(raw.timeout);
        settings.wait = TimeoutOf(raw.wait).duration;
        settings.output = raw.output;
        settings.json = raw.json;
        if (!raw.format.empty()) {
            settings.outputFormat = FormatNamed(raw.format).value();
        }
        if (!raw.replyLimit.empty()) {
            settings.limit = static_cast<int>(SizeOf(raw.replyLimit));
        }
        CheckPathLength(settings.name, settings.server);
        return Recv(settings);
    }
    if (ping.parsed()) {
        PingSettings settings;
        settings.name = PipeNameOf(raw.name, "NAME");
        settings.server = ServerOf(raw);
        settings.count = raw.count;
        settings.size = static_cast<std::size_t>(SizeOf(raw.size));
        settings.timeout = TimeoutOf(raw.timeout);
        settings.wait = TimeoutOf(raw.wait).duration;
        settings.json = raw.json;
        // An echo is as long as its message, so the default limit grows with --size or every reply
        // would be dropped. For --size 20000000 it rises from 16777216 to 20000000; for 64 it
        // stays. A --limit that was typed is taken as it is, even below the size. settings.size
        // must be set before this.
        settings.limit = raw.replyLimit.empty()
                             ? std::max(settings.limit, static_cast<int>(settings.size))
                             : static_cast<int>(SizeOf(raw.replyLimit));
        CheckPathLength(settings.name, settings.server);
        return Ping(settings);
    }
    // The parser insists on one subcommand, so when none of the four was parsed it was demo.
    return Demo();
}

// Runs the parsed command; what it throws becomes a message and an exit
// status.
int RunReporting(const Commands& commands, const Raw& raw) {
    // The handlers run from the particular to the general: bad_array_new_length is a bad_alloc,
    // and bad_alloc is a std::exception, so in another order the later ones would never be
    // reached.
    try {
        return Run(commands, raw);
    } catch (const CNamedPipeIOException& error) {
        return ReportPipeError(error);
    } catch (const UsageError& error) {
        PrintError(error.what());
        return kExitUsageError;
    } catch (const std::bad_array_new_length&) {
        // A new expression for an array throws this when the length is negative, which tells it
        // from memory running out.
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

// Raw is declared here because the options write into it during Parse and Run reads it afterwards.
// Parse stands outside RunReporting, as it reports its own usage errors.
int RunCommandLine(const std::vector<std::string>& args) {
    CLI::App app("Whole messages between two processes over a named pipe, with Quillrun.",
                 "quillrun");
    app.set_version_flag("--version", std::string("quillrun ") + QUILLRUN_VERSION);
    app.require_subcommand(1);
    Raw raw;
    // Braces evaluate their elements from left to right, so the commands are declared, and listed
    // in the help, in this order with demo last.
    const Commands commands{AddServe(app, raw), AddSend(app, raw), AddRecv(app, raw),
                            AddPing(app, raw)};
    app.add_subcommand("demo", "A conversation with a server in a second process: a tour");
    // Tests whether there is a status, not whether it is zero: --help ends with 0 and must still
    // stop the run here.
    if (const std::optional<int> ended = Parse(app, args)) {
        return *ended;
    }
    return RunReporting(commands, raw);
}

} // namespace quillrun
