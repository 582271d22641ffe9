// Command lines of the programs: "--help" and "--version", the program's own flags and its
// operands.
#include "command_line.hpp"

#include <algorithm>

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
