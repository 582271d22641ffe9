// What the programs' entry points share: their command lines and their error lines.
#include "command_line.hpp"

#include <algorithm>

#include "errors.hpp"

const std::string current_version = "0.40";

bool CommandLine::has(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

CommandLine parse_command_line(int argc, const char* const argv[],
                               const std::vector<std::string>& known_flags,
                               std::size_t max_operands) {
    CommandLine line;
    bool unknown_option = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help") return {CommandLine::help, {}, {}};
        if (argument == "--version") {
            line.request = CommandLine::version;
        } else if (std::find(known_flags.begin(), known_flags.end(), argument) !=
                   known_flags.end()) {
            line.flags.push_back(argument);
        } else if (argument.size() > 1 && argument[0] == '-') {
            unknown_option = true;
        } else {
            line.operands.push_back(argument);
        }
    }
    if (line.request == CommandLine::run &&
        (unknown_option || line.operands.size() > max_operands)) {
        line.request = CommandLine::usage_error;
    }
    return line;
}

std::string ErrorReport::text() const {
    std::string lines = out;
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    if (!lines.empty() && !err.empty()) lines += '\n';
    return lines + err;
}

ErrorReport error_report(const std::exception& error) {
    const auto* stop = dynamic_cast<const FlightStop*>(&error);
    if (stop == nullptr) return {"", std::string("ERROR: ") + error.what(), error.what()};
    ErrorReport report{stop->what(), stop->detail.empty() ? "" : "ERROR: " + stop->detail, ""};
    report.summary = report.text();
    return report;
}
