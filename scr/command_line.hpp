// What the programs' entry points share: their command lines ("--help" and "--version", the
// program's own flags and its operands) and the way they report the error that ended a run.
#pragma once

#include <exception>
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

// The lines of the error that ended a run, as the program prints them: a FlightStop's console
// line on standard output as it stands, then its detail or any other error's message after
// "ERROR: " on standard error. The run summary's error text is the same lines, less the "ERROR: "
// of a message that has no console line.
struct ErrorReport {
    std::string out;      // with its line break, or empty
    std::string err;      // without a line break, or empty
    std::string summary;  // the run summary's error text
    // Both lines as one text, without a final line break (the in-process binding's error).
    std::string text() const;
};
ErrorReport error_report(const std::exception& error);
