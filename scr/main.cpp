// Program entry: banner, parameter file, the flight, the processing time.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "command_line.hpp"
#include "rocket.hpp"
#include "rocket_lock.hpp"

namespace {

const char* const usage = "usage: quorvane [--strict] [parameter file] | --help | --version";

}  // namespace

int main(int argc, char* argv[]) {
    const auto start = std::chrono::system_clock::now();
    const CommandLine command = parse_command_line(argc, argv, {"--strict"}, 1);
    if (command.request == CommandLine::help) {
        std::cout << usage << "\n"
                  << "Flies the vehicle of the parameter file (default param_sample.json) and "
                     "writes its trajectories to ./output/.\n"
                     "  --strict  end the run with an error on any warning of the load\n";
        return 0;
    }
    if (command.request == CommandLine::version) {
        std::cout << "quorvane " << current_version << "\n";
        return 0;
    }
    std::cout << "Hello, Quorvane! version:" + current_version + "\n";
    if (command.request == CommandLine::usage_error) {
        std::cout << std::flush;
        std::cerr << usage << std::endl;
        return 2;
    }
    const std::string file_name =
        command.operands.empty() ? "param_sample.json" : command.operands.front();

    try {
        Rocket rocket(file_name, command.has("--strict"));
        // Every stage carries the same run name; without stages no trajectory file is written.
        std::optional<RunLock> lock;
        if (!rocket.stages.empty()) lock.emplace(rocket.stages.front().name.get());
        rocket.flight_simulation();
    } catch (const FlightStop& stop) {
        std::cout << stop.what() << std::flush;
        return 1;
    } catch (const std::exception& error) {
        std::cout << std::flush;
        std::cerr << "ERROR: " << error.what() << std::endl;
        return 1;
    }

    const auto elapsed = std::chrono::system_clock::now() - start;
    const long long milliseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
    std::cout << "Processing time: " << milliseconds << "[ms]\n" << std::endl;
    return 0;
}
