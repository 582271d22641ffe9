// quorvane-tables: writes the atmosphere and gravity model tables into ./output/ of the working
// directory, creating the directory if it is missing.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "air.hpp"
#include "gravity.hpp"

int main() {
    std::error_code error;
    std::filesystem::create_directories("output", error);
    if (error) {
        std::cout << "ERROR: cannot create ./output/: " << error.message() << std::endl;
        return 1;
    }
    test_air();
    test_gravity();
    return 0;
}
