// What the programs' entry points share: their command lines ("--help" and "--version", the
// program's own flags and its operands) and the way they report the error that ended a run.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <vector>

extern const std::string current_version;

// What a command line asks for. "--help" or "--version" anywhere is answered and nothing else is
// done; an unknown option (an argument that begins with "-"), an option without its value or
// given twice, or more operands than the program takes is a usage error.
struct CommandLine {
    enum Request { run, help, version, usage_error };
    Request request = run;
    std::vector<std::string> flags;     // the program's own flags that were given
    std::vector<std::string> operands;  // the other arguments, in order
    // The options given with a value ("--output DIR" or "--output=DIR"), by option.
    std::map<std::string, std::string> values;
    std::string problem;  // what makes it a usage error

    bool has(const std::string& flag) const;
    // The value of an option, or `otherwise` when it was not given.
    std::string value(const std::string& option, const std::string& otherwise) const;
};

CommandLine parse_command_line(int argc, const char* const argv[],
                               const std::vector<std::string>& known_flags,
                               std::size_t max_operands,
                               const std::vector<std::string>& value_options = {});

// The one line of the error that ended a run, as the programs print it on standard error: its
// message after "ERROR: ", and for a FlightStop, where it happened (its detail) in front of its
// console message. The run summary's error text is the same line without the "ERROR: ".
struct ErrorReport {
    std::string line;     // without a line break
    std::string summary;  // the run summary's error text
};
ErrorReport error_report(const std::exception& error);
