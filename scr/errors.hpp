// The errors the simulator's code throws. It prints none of them and never ends the process: the
// programs' entry points (main, the in-process binding) write each one's lines, with their
// "ERROR" prefix where it has one, and choose the exit status.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

// A failure of the parameter file, a table file, a trajectory file, a model table, the run
// summary or the run's lock: one "ERROR: " line on standard error and exit status 1.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A table file refused by the readers beyond the CSV library's own errors: not a regular file,
// or a header table without data lines where data are required. Reported like a FileError.
struct TableError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Columns of a table replaced in memory for one flight (the Python binding's `tables=`) that no
// table file could hold: a column the table does not have, another row count, a value that is
// not finite, an abscissa that does not increase. The binding raises it as a ValueError.
struct TableReplacementError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A contradiction found during the flight (a 2-D lookup out of range, neutrality without a
// normal-force table): its message is a whole console line, written to standard output as it
// stands, and the program ends with exit status 1. `detail`, when given, says where it happened:
// one more line for standard error, after "ERROR: ".
struct FlightStop : std::runtime_error {
    using std::runtime_error::runtime_error;
    FlightStop(const std::string& message, std::string where)
        : std::runtime_error(message), detail(std::move(where)) {}
    std::string detail;
};

// A run stopped from outside before it ended (a signal, an interrupt of the caller): the
// program ends with exit status 128 + `signal_number`, and its summary says why.
struct RunStopped : std::runtime_error {
    RunStopped(const std::string& message, int number)
        : std::runtime_error(message), signal_number(number) {}
    int signal_number;
};

// A number in a message as a stream writes it, with its unit: with_unit(12.5, " s") is "12.5 s".
inline std::string with_unit(double value, const char* unit) {
    std::ostringstream text;
    text << value << unit;
    return text.str();
}
inline std::string seconds(double t) { return with_unit(t, " s"); }
