// Writes quorvane/_program.py at build time: the simulator's version and its trajectory columns,
// taken from the simulator's own code, for the Python package that reads the files it writes
// (which then needs neither a copy of the names nor the compiled module).
#include <cmath>
#include <fstream>
#include <iomanip>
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

// A group path of the loader's key list ("\"thrust\" > \"x\" > ") as a Python tuple of keys.
std::string python_tuple(const std::string& path) {
    std::string tuple = "(";
    const std::string separator = "\" > ";
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = path.find(separator, at + 1);
        tuple += python_string(path.substr(at + 1, end - at - 1)) + ", ";
        at = end + separator.size();
    }
    return tuple + ")";
}

// {group path: {key: default or None}} of one object's key list; a "?(bool)" key's default is
// True or False.
void write_keys(std::ostream& out, const char* name, const KeyPaths& groups,
                const KeyDefaults& defaults) {
    out << name << " = {\n";
    for (const auto& [path, keys] : groups) {
        out << "    " << python_tuple(path) << ": {\n";
        const auto with_defaults = defaults.find(path);
        for (const std::string& key : keys) {
            out << "        " << python_string(key) << ": ";
            const picojson::value* given = nullptr;
            if (with_defaults != defaults.end() && with_defaults->second.count(key)) {
                given = &with_defaults->second.at(key);
            }
            if (given && given->is<std::string>()) {
                out << python_string(given->get<std::string>());
            } else if (given && given->is<double>() && std::isfinite(given->get<double>())) {
                out << std::setprecision(17) << given->get<double>();
            } else if (given && given->is<bool>()) {
                out << (given->get<bool>() ? "True" : "False");
            } else {
                out << "None";
            }
            out << ",\n";
        }
        out << "    },\n";
    }
    out << "}\n";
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
    out << ")\n"
        << "\n# The keys the loader reads in the top-level object and in a stage object, by the path"
        << "\n# of their group (a tuple of keys), with the default of each optional number or text"
        << "\n# (None: none; the file must give it where it is read).\n";
    const ParameterKeys& keys = parameter_keys();
    write_keys(out, "TOP_LEVEL_KEYS", keys.top_level, keys.top_level_defaults);
    write_keys(out, "STAGE_KEYS", keys.stage, keys.stage_defaults);
    out << "\n# The texts of \"calculate condition\" > \"gravity model(str)\".\nGRAVITY_MODELS = (";
    for (const GravityModel model : gravity_models) {
        out << python_string(gravity_model_name(model)) << ", ";
    }
    out << ")\n";
    out.close();
    if (!out) {
        std::cerr << "ERROR: cannot write " << argv[1] << std::endl;
        return 1;
    }
    return 0;
}
