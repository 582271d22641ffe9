// The vehicle: one stage record per stage object of the parameter file.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "rocket.hpp"

Rocket::Rocket(std::string file_name) {
    std::string path = file_name;
    std::ifstream file(path);
    if (!file) {
        path = "./" + file_name;
        file.open(path);
        const int open_error = errno;
        std::cout << "hoge" << file_name << std::endl;
        if (!file) {
            // A missing file leaves the vehicle empty; one that exists but cannot be opened
            // (no permission) is an error, not an empty run reported as a success.
            if (open_error != ENOENT && open_error != ENOTDIR) {
                throw FileError("parameter file \"" + file_name +
                                "\" cannot be opened: " + std::strerror(open_error));
            }
            std::cout << "Error:Input data file not found" << std::endl;
            return;
        }
    }
    if (std::filesystem::is_directory(path)) {
        throw FileError("parameter file \"" + file_name + "\" is a directory");
    }

    picojson::value document;
    try {
        picojson::set_last_error(std::string());
        file >> document;
    } catch (const std::overflow_error&) {
        // The JSON library refuses numbers beyond the range of a double.
        throw FileError("parameter file \"" + file_name + "\": a number is out of range");
    }
    if (file.fail()) {
        std::cerr << picojson::get_last_error() << std::endl;
        return;
    }
    if (!document.is<picojson::object>()) {
        throw FileError("parameter file \"" + file_name +
                        "\": the top-level value is not an object");
    }
    const picojson::object& root = document.get<picojson::object>();

    for (int i = 1; i <= 99; ++i) {
        const auto it = root.find("stage" + std::to_string(i));
        if (it == root.end() || !it->second.is<picojson::object>()) break;
        try {
            stages.emplace_back(it->second.get<picojson::object>(), root);
        } catch (const std::exception& e) {
            throw FileError("stage " + std::to_string(i) + ": " + e.what());
        }
        stages.back().stage_number = i;
    }
}
