// Program entry: banner, parameter file, the flight, the processing time.
#include <chrono>
#include <iostream>
#include <string>

#include "rocket.hpp"

const std::string current_version = "0.40";

int main(int argc, char* argv[]) {
    const auto start = std::chrono::system_clock::now();
    std::cout << "Hello, Quorvane! version:" + current_version + "\n";
    if (argc >= 3) {
        std::cout << "argument error";
        return 0;
    }
    const std::string file_name = argc == 2 ? argv[1] : "param_sample.json";

    try {
        Rocket rocket(file_name);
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
