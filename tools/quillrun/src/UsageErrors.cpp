// The parser's refusals, told as the tool tells its own errors. The
// parser's exceptions say which check failed; the option they concern is
// looked up in the command, not read back out of the parser's text, except
// for the name that leads its messages.
#include "UsageErrors.h"

#include "Durations.h"
#include "Sizes.h"

#include <limits>

namespace quillrun {

namespace {

// The command given, or the whole command line when none was.
const CLI::App& GivenCommand(const CLI::App& app) {
    const std::vector<const CLI::App*> given = app.get_subcommands({});
    for (const CLI::App* command : given) {
        if (command->parsed()) {
            return *command;
        }
    }
    return app;
}

// The option or argument a parser message is about: its messages start
// with the name and a colon ("--limit: ...").
const CLI::Option* OptionOf(const CLI::ParseError& error, const CLI::App& command) {
    const std::string text = error.what();
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return nullptr;
    }
    return command.get_option_no_throw(text.substr(0, colon));
}

std::string Missing(const CLI::App& command) {
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_required() && option->count() == 0) {
            return option->get_name() + " is missing: quillrun " + command.get_name() + " " +
                   option->get_name() + ", where " + option->get_name() + " is " +
                   option->get_description();
        }
    }
    return "a command is required: serve, send, ping or demo";
}

std::string Mismatch(const CLI::ParseError& error, const CLI::App& command) {
    const CLI::Option* option = OptionOf(error, command);
    if (option == nullptr) {
        return error.what();
    }
    const std::string type = option->get_type_name().empty() ? "value" : option->get_type_name();
    if (option->count() > 1) {
        return option->get_name() + " is given " + std::to_string(option->count()) +
               " times: it takes one " + type;
    }
    return option->get_name() + " takes " + type + ", and none was given";
}

std::string Extra(const CLI::App& command) {
    const std::vector<std::string> extras = command.remaining();
    if (extras.empty()) {
        return "an argument too many";
    }
    const std::string& first = extras.front();
    if (first.rfind('-', 0) == 0 && first.size() > 1) {
        return "unknown option '" + first + "'";
    }
    return "one argument too many: '" + first + "'";
}

} // namespace

CLI::Validator SizeBetween(std::uint64_t smallest, std::uint64_t largest) {
    return CLI::Validator(
        [smallest, largest](std::string& text) { return CheckSize(text, smallest, largest); }, "");
}

CLI::Validator CountBetween(std::uint64_t smallest, std::uint64_t largest) {
    return CLI::Validator(
        [smallest, largest](std::string& text) {
            const std::optional<std::uint64_t> value = ParseSize(text);
            const bool digits = text.find_first_not_of("0123456789") == std::string::npos;
            if (!value || !digits) {
                return "'" + text + "' is not a whole number";
            }
            if (*value < smallest || *value > largest) {
                return "'" + text + "' is out of range: " +
                       (largest == std::numeric_limits<std::uint64_t>::max()
                            ? "at least " + std::to_string(smallest)
                            : std::to_string(smallest) + " to " + std::to_string(largest));
            }
            return std::string();
        },
        "");
}

CLI::Validator IsDuration() {
    return CLI::Validator([](std::string& text) { return CheckDuration(text); }, "");
}

CLI::Validator OneOf(std::vector<std::string> choices) {
    return CLI::Validator(
        [choices](std::string& text) {
            std::string list;
            for (const std::string& choice : choices) {
                if (choice == text) {
                    return std::string();
                }
                list += (list.empty() ? "" : ", ") + choice;
            }
            return "'" + text + "' is not one of " + list;
        },
        "");
}

std::string UsageMessage(const CLI::ParseError& error, const CLI::App& app) {
    const CLI::App& command = GivenCommand(app);
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        return Missing(command);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        return Mismatch(error, command);
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        return Extra(command);
    }
    // The checks above give these their text; the parser adds the name.
    return error.what();
}

} // namespace quillrun
