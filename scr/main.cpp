// Program entry: banner, parameter file, the flight, the run summary, the processing time.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "command_line.hpp"
#include "rocket.hpp"
#include "rocket_lock.hpp"

namespace {

const char* const usage =
    "usage: quorvane [--strict] [--no-trajectory] [--output DIR] [--name NAME] [parameter file] "
    "| --help | --version";

}  // namespace

int main(int argc, char* argv[]) {
    const auto start = std::chrono::system_clock::now();
    const CommandLine command =
        parse_command_line(argc, argv, {"--strict", "--no-trajectory"}, 1, {"--output", "--name"});
    if (command.request == CommandLine::help) {
        std::cout << usage << "\n"
                  << "Flies the vehicle of the parameter file (default param_sample.json) and "
                     "writes its trajectories and its run summary to ./output/.\n"
                     "  --strict         end the run with an error on any warning of the load\n"
                     "  --no-trajectory  write the run summary only, no trajectory files\n"
                     "  --output DIR     write the trajectories and the run summary to DIR\n"
                     "  --name NAME      the run name, in place of the file's \"name(str)\"\n"
                     "Table files are read from the working directory, whatever the options.\n";
        return 0;
    }
    if (command.request == CommandLine::version) {
        std::cout << "quorvane " << current_version << "\n";
        return 0;
    }
    std::cout << "Hello, Quorvane! version:" + current_version + "\n";
    if (command.request == CommandLine::usage_error) {
        std::cout << std::flush;
        std::cerr << usage << "\nERROR: " << command.problem << std::endl;
        return 2;
    }
    const std::string file_name =
        command.operands.empty() ? "param_sample.json" : command.operands.front();

    auto milliseconds = [&start] {
        const auto elapsed = std::chrono::system_clock::now() - start;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
    };
    std::unique_ptr<Rocket> rocket;
    std::optional<RunLock> lock;
    // A run that fails after loading still leaves its summary, with the error.
    auto fail = [&](const std::string& message) {
        if (!rocket || !lock) return;
        try {
            write_summary(*rocket, {file_name, message, milliseconds()});
        } catch (const std::exception&) {
            // The run's own error is the one to report (often the same unwritable folder).
        }
    };
    const std::string run_name = command.value("--name", "");
    try {
        if (!run_name.empty()) check_run_name(run_name, "option --name");
        rocket = std::make_unique<Rocket>(file_name, command.has("--strict"));
        if (command.has("--no-trajectory")) rocket->row_sink = RowSink::none;
        rocket->output = OutputFolder(command.value("--output", "./output"));
        if (!run_name.empty()) {
            for (RocketStage& stage : rocket->stages) stage.name = run_name;
        }
        // Every stage carries the same run name; without stages no file is written.
        if (!rocket->stages.empty()) {
            lock.emplace(rocket->output, rocket->stages.front().name.get());
        }
        rocket->flight_simulation();
        write_summary(*rocket, {file_name, "", milliseconds()});
    } catch (const std::exception& error) {
        const ErrorReport report = error_report(error);
        std::cout << std::flush;
        std::cerr << report.line << std::endl;
        fail(report.summary);
        return 1;
    }

    std::cout << "Processing time: " << milliseconds() << "[ms]\n" << std::endl;
    return 0;
}
