// Program entry: banner, parameter file, the flight, the processing time.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "rocket.hpp"

int main(int argc, char* argv[]) {
    const auto start = std::chrono::system_clock::now();
    std::cout << "Hello, Quorvane! version:" + std::string(quorvane_version) + "\n";
    if (argc >= 3) {
        std::cout << "argument error";
        return 0;
    }
    const std::string file_name = argc == 2 ? argv[1] : "param_sample.json";

    auto milliseconds = [&start] {
        const auto elapsed = std::chrono::system_clock::now() - start;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
    };
    std::unique_ptr<Rocket> rocket;
    // A run that fails after loading still leaves its summary, with the error.
    auto fail = [&](const std::string& message) {
        if (!rocket) return;
        try {
            write_summary(*rocket, {file_name, message, milliseconds()});
        } catch (const std::exception&) {
            // The run's own error is the one to report (often the same unwritable folder).
        }
    };
    try {
        rocket = std::make_unique<Rocket>(file_name);
        rocket->flight_simulation();
        write_summary(*rocket, {file_name, "", milliseconds()});
    } catch (const FlightStop& stop) {
        std::cout << stop.what() << std::flush;
        std::string message = stop.what();
        while (!message.empty() && message.back() == '\n') message.pop_back();
        fail(message);
        return 1;
    } catch (const std::exception& error) {
        std::cout << std::flush;
        std::cerr << "ERROR: " << error.what() << std::endl;
        fail(error.what());
        return 1;
    }

    std::cout << "Processing time: " << milliseconds() << "[ms]\n" << std::endl;
    return 0;
}
