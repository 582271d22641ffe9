// Writes quorvane/_program.py at build time: the simulator's version and its trajectory columns,
// taken from the simulator's own code, for the Python package that reads the files it writes
// (which then needs neither a copy of the names nor the compiled module).
#include <fstream>
#include <iostream>
#include <string>

#include "command_line.hpp"
#include "rocket.hpp"

namespace {

std::string python_string(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: quorvane_program_facts FILE.py" << std::endl;
        return 2;
    }
    std::ofstream out(argv[1]);
    out << "\"\"\"What the simulator states of itself, written at build time by its code.\"\"\"\n"
        << "\nVERSION = " << python_string(current_version) << "\n"
        << "\n# The trajectory files' columns, in file order (docs/columns.md).\nCOLUMNS = (\n";
    for (const std::string& name : trajectory_column_names()) {
        out << "    " << python_string(name) << ",\n";
    }
    out << ")\n";
    out.close();
    if (!out) {
        std::cerr << "ERROR: cannot write " << argv[1] << std::endl;
        return 1;
    }
    return 0;
}
