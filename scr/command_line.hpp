// Command lines of the programs: "--help" and "--version", the program's own flags and its
// operands.
#pragma once

#include <string>
#include <vector>

extern const std::string current_version;

// What a command line asks for. "--help" or "--version" anywhere is answered and nothing else is
// done; an unknown option (an argument that begins with "-") or more operands than the program
// takes is a usage error.
struct CommandLine {
    enum Request { run, help, version, usage_error };
    Request request = run;
    std::vector<std::string> flags;     // the program's own flags that were given
    std::vector<std::string> operands;  // the other arguments, in order

    bool has(const std::string& flag) const;
};

CommandLine parse_command_line(int argc, const char* const argv[],
                               const std::vector<std::string>& known_flags,
                               std::size_t max_operands);
