// What the programs' entry points share: their command lines and their error lines.
#include "command_line.hpp"

#include <algorithm>

#include "errors.hpp"

// The build-time generator also writes this text into the Python package as VERSION.
const std::string current_version = "0.40";

bool CommandLine::has(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::string CommandLine::value(const std::string& option, const std::string& otherwise) const {
    const auto given = values.find(option);
    return given == values.end() ? otherwise : given->second;
}

// Nothing is thrown or printed here: the first problem is kept in the result and the scan goes on,
// so a later --help still wins over an earlier mistake.
CommandLine parse_command_line(int argc, const char* const argv[],
                               const std::vector<std::string>& known_flags,
                               std::size_t max_operands,
                               const std::vector<std::string>& value_options) {
    const auto known = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    CommandLine line;
    const auto refuse = [&line](const std::string& problem) {
        if (line.problem.empty()) line.problem = problem;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Only the first "=" splits, so "--out=a=b" yields "--out" and leaves "a=b" as the value.
        // Without "=" this is the whole argument.
        const std::string option = argument.substr(0, argument.find('='));
        if (argument == "--help") return {CommandLine::help, {}, {}, {}, ""};
        if (argument == "--version") {
            line.request = CommandLine::version;
        } else if (known(known_flags, argument)) {
            line.flags.push_back(argument);
        } else if (known(value_options, option)) {
            const bool attached = option.size() < argument.size();
            if (!attached && i + 1 == argc) {
                refuse("option " + option + " needs a value");
                continue;
            }
            // A detached value is taken as it stands, even if it begins with "-"; a --help in that
            // place is the value, not a request.
            const std::string value = attached ? argument.substr(option.size() + 1) : argv[++i];
            if (value.empty()) refuse("option " + option + " needs a value");
            // emplace does not overwrite, so the first value stays when an option is repeated.
            if (!line.values.emplace(option, value).second) {
                refuse("option " + option + " is given twice");
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            // A lone "-" passes as an operand, but a negative number such as "-5" ends up here
            // unless it follows a value option.
            refuse("unknown option \"" + argument + "\"");
        } else {
            line.operands.push_back(argument);
            if (line.operands.size() > max_operands) {
                refuse("unexpected argument \"" + argument + "\"");
            }
        }
    }
    // A --version request is left standing even when a problem was recorded.
    if (line.request == CommandLine::run && !line.problem.empty()) {
        line.request = CommandLine::usage_error;
    }
    return line;
}

ErrorReport error_report(const std::exception& error) {
    std::string message = error.what();
    if (const auto* stop = dynamic_cast<const FlightStop*>(&error)) {
        // The console message of a stop is a whole line of its own that begins with "ERROR".
        if (message.rfind("ERROR", 0) == 0) {
            // The search starts after the five letters of "ERROR", so "ERROR : abc" becomes "abc".
            // If nothing else follows, it returns npos and min limits the erase to the whole
            // message.
            message.erase(0, std::min(message.find_first_not_of(" :", 5), message.size()));
        }
        while (!message.empty() && message.back() == '\n') message.pop_back();
        // The detail leads and the stop's own message follows in brackets, as in "detail (abc)".
        if (!stop->detail.empty()) message = stop->detail + " (" + message + ")";
    }
    return {"ERROR: " + message, message};
}
