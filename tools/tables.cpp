// quorvane-tables: writes the atmosphere and gravity model tables into ./output/ of the working
// directory, creating the directory if it is missing.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "air.hpp"
#include "command_line.hpp"
#include "errors.hpp"
#include "gravity.hpp"

namespace {

const char* const usage = "usage: quorvane-tables | --help | --version";

}  // namespace

// Exit status is 0 after help, version or a completed run, 2 for a bad command line, and 1 when
// the directory or a table file fails.
int main(int argc, char* argv[]) {
    const CommandLine command = parse_command_line(argc, argv, {}, 0);
    switch (command.request) {
        case CommandLine::help:
            std::cout << usage << "\n"
                      << "Writes the atmosphere and gravity models as ./output/air.csv and "
                         "./output/gravity.csv.\n";
            return 0;
        case CommandLine::version:
            std::cout << "quorvane-tables " << current_version << "\n";
            return 0;
        case CommandLine::usage_error:
            std::cerr << usage << "\nERROR: " << command.problem << std::endl;
            return 2;
        // Only this request gets past the switch; the others return before the file system is
        // touched.
        case CommandLine::run:
            break;
    }
    std::error_code error;
    // With an error_code argument, failure is reported in error instead of thrown, and a directory
    // that already exists is no error.
    std::filesystem::create_directories("output", error);
    if (error) {
        std::cout << "ERROR: cannot create ./output/: " << error.message() << std::endl;
        return 1;
    }
    try {
        // A FileError here skips test_gravity, so the gravity step runs only after the air step
        // returns normally.
        test_air();
        test_gravity();
    } catch (const FileError& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    return 0;
}
