// quorvane-orbit: the classical orbital elements of rows of trajectory files, to judge whether a
// flight reached orbit. By default the last row of each file; --row and --time choose others.
#include "Orbit.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr double pi = 3.141592653589793;

const char* const usage =
    "usage: quorvane-orbit [--format text|csv|json] [--row N]... [--time T]... FILE...\n"
    "  --row N   data row N of each file, counted from 1; negative counts from the end (-1 last)\n"
    "  --time T  the row whose time is nearest to T [s]\n"
    "  without --row and --time: the last row\n";

// The columns read, by header name: time, ECI position [m] and ECI velocity [m/s].
const char* const column_names[] = {"time(s)",       "pos_ECI_X(m)",   "pos_ECI_Y(m)",
                                    "pos_ECI_Z(m)",  "vel_ECI_X(m/s)", "vel_ECI_Y(m/s)",
                                    "vel_ECI_Z(m/s)"};
constexpr std::size_t column_count = sizeof(column_names) / sizeof(column_names[0]);

struct Row {
    double value[column_count];
};

struct Selection {
    bool by_time;
    long row;     // counted from 1, negative from the end
    double time;  // [s]
};

struct Report {
    std::string file;
    long row;     // counted from 1
    double time;  // [s]
    Orbit orbit;
    double perigee_altitude;  // [km]
    double apogee_altitude;   // [km], infinite for an open orbit
    bool success;
};

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(field);
    return fields;
}

std::vector<Row> read_trajectory(const std::string& file) {
    if (std::filesystem::is_directory(file)) throw std::runtime_error(file + ": is a directory");
    std::ifstream in(file);
    if (!in) throw std::runtime_error(file + ": cannot open");
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error(file + ": empty file, no header line");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> header = split(line);
    std::size_t index[column_count];
    for (std::size_t c = 0; c < column_count; ++c) {
        index[c] = header.size();
        for (std::size_t k = 0; k < header.size(); ++k)
            if (header[k] == column_names[c]) index[c] = k;
        if (index[c] == header.size())
            throw std::runtime_error(file + ": not a trajectory file, no column \"" +
                                     column_names[c] + "\" in the header");
    }
    std::vector<Row> rows;
    for (long number = 2; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // A data row ends with "," after its last value, which the split drops.
        const std::vector<std::string> fields = split(line);
        if (fields.size() != header.size())
            throw std::runtime_error(file + ": line " + std::to_string(number) + " has " +
                                     std::to_string(fields.size()) + " values, the header " +
                                     std::to_string(header.size()) + " names");
        Row row;
        for (std::size_t c = 0; c < column_count; ++c) {
            const std::string& text = fields[index[c]];
            char* end = nullptr;
            row.value[c] = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0')
                throw std::runtime_error(file + ": line " + std::to_string(number) + ", column \"" +
                                         column_names[c] + "\": not a number \"" + text + "\"");
        }
        rows.push_back(row);
    }
    if (rows.empty()) throw std::runtime_error(file + ": no data rows");
    return rows;
}

// Index (from 0) of the selected row.
std::size_t select_row(const std::string& file, const std::vector<Row>& rows, Selection s) {
    const long count = static_cast<long>(rows.size());
    if (!s.by_time) {
        const long index = s.row > 0 ? s.row - 1 : count + s.row;
        if (s.row == 0 || index < 0 || index >= count)
            throw std::runtime_error(file + ": no row " + std::to_string(s.row) +
                                     ", the file has " + std::to_string(count) + " rows");
        return static_cast<std::size_t>(index);
    }
    const double first = rows.front().value[0], last = rows.back().value[0];
    if (s.time < first || s.time > last) {
        std::ostringstream message;
        message << file << ": time " << s.time << " s outside the file's " << first << " to "
                << last << " s";
        throw std::runtime_error(message.str());
    }
    std::size_t best = 0;
    for (std::size_t k = 1; k < rows.size(); ++k)
        if (std::abs(rows[k].value[0] - s.time) < std::abs(rows[best].value[0] - s.time)) best = k;
    return best;
}

Report report_of(const std::string& file, const std::vector<Row>& rows, std::size_t index) {
    const double* v = rows[index].value;
    const OrbitReport r = orbit_report(Eigen::Vector3d(v[1], v[2], v[3]),
                                       Eigen::Vector3d(v[4], v[5], v[6]));
    return {file,      static_cast<long>(index) + 1, v[0], r.orbit, r.perigee_altitude,
            r.apogee_altitude, r.success};
}

// Values in the order of the CSV columns and JSON keys below.
std::vector<double> values_of(const Report& r) {
    return {r.time,
            r.orbit.semi_major_axis,
            r.orbit.eccentricity,
            r.orbit.inclination * 180 / pi,
            positive_degrees(r.orbit.raan),
            positive_degrees(r.orbit.argument_perigee),
            positive_degrees(r.orbit.true_anomaly),
            r.perigee_altitude,
            r.apogee_altitude};
}
const char* const value_keys[] = {"time(s)",
                                  "semi_major_axis(km)",
                                  "eccentricity",
                                  "inclination(deg)",
                                  "raan(deg)",
                                  "argument_perigee(deg)",
                                  "true_anomaly(deg)",
                                  "perigee_altitude(km)",
                                  "apogee_altitude(km)"};
const char* const value_labels[] = {"time",
                                    "semi-major axis",
                                    "eccentricity",
                                    "inclination",
                                    "right ascension of ascending node",
                                    "argument of perigee",
                                    "true anomaly",
                                    "perigee altitude",
                                    "apogee altitude"};
const char* const value_units[] = {"s", "km", "", "deg", "deg", "deg", "deg", "km", "km"};
const char* const value_formats[] = {"%.3f", "%.3f", "%.6f", "%.4f", "%.4f",
                                     "%.4f", "%.4f", "%.3f", "%.3f"};

std::string number(const char* format, double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

void print_line(const char* label, const std::string& value, const char* unit) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-34s %16s%s%s\n", label, value.c_str(), *unit ? " " : "",
                  unit);
    std::cout << line;
}

void print_text(const std::vector<Report>& reports) {
    for (std::size_t k = 0; k < reports.size(); ++k) {
        const Report& r = reports[k];
        if (k > 0) std::cout << '\n';
        std::cout << r.file << ", row " << r.row << '\n';
        const std::vector<double> values = values_of(r);
        for (std::size_t c = 0; c < values.size(); ++c)
            print_line(value_labels[c], number(value_formats[c], values[c]), value_units[c]);
        print_line("success_orbit", r.success ? "yes" : "no", "");
    }
}

void print_csv(const std::vector<Report>& reports) {
    std::cout << "file,row";
    for (const char* key : value_keys) std::cout << ',' << key;
    std::cout << ",success_orbit\n";
    for (const Report& r : reports) {
        std::cout << csv_field(r.file) << ',' << r.row;
        for (double value : values_of(r)) std::cout << ',' << number("%.10g", value);
        std::cout << ',' << (r.success ? 1 : 0) << '\n';
    }
}

// Undefined angles (circular or equatorial orbits) and the apogee of an open orbit are null.
void print_json(const std::vector<Report>& reports) {
    std::cout << "[";
    for (std::size_t k = 0; k < reports.size(); ++k) {
        const Report& r = reports[k];
        std::cout << (k > 0 ? ",\n " : "\n ") << "{\"file\": " << json_string(r.file)
                  << ", \"row\": " << r.row;
        const std::vector<double> values = values_of(r);
        for (std::size_t c = 0; c < values.size(); ++c)
            std::cout << ", " << json_string(value_keys[c]) << ": "
                      << (std::isfinite(values[c]) ? number("%.10g", values[c]) : "null");
        std::cout << ", \"success_orbit\": " << (r.success ? "true" : "false") << "}";
    }
    std::cout << (reports.empty() ? "]\n" : "\n]\n");
}

bool parse_number(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(value);
}

}  // namespace

int main(int argc, char** argv) {
    std::string format = "text";
    std::vector<Selection> selections;
    std::vector<std::string> files;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        }
        const bool takes_value = arg == "--format" || arg == "--row" || arg == "--time";
        if (takes_value && k + 1 == argc) {
            std::cerr << "quorvane-orbit: " << arg << " needs a value\n" << usage;
            return 2;
        }
        double value = 0.0;
        if (arg == "--format") {
            format = argv[++k];
            if (format != "text" && format != "csv" && format != "json") {
                std::cerr << "quorvane-orbit: unknown format \"" << format << "\"\n" << usage;
                return 2;
            }
        } else if (arg == "--row" || arg == "--time") {
            const std::string text = argv[++k];
            const bool by_time = arg == "--time";
            if (!parse_number(text, value) || (!by_time && value != std::floor(value))) {
                std::cerr << "quorvane-orbit: " << arg << " needs a number, not \"" << text
                          << "\"\n";
                return 2;
            }
            selections.push_back({by_time, by_time ? 0 : static_cast<long>(value), value});
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::cerr << "quorvane-orbit: unknown option \"" << arg << "\"\n" << usage;
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::cerr << usage;
        return 2;
    }
    if (selections.empty()) selections.push_back({false, -1, 0.0});

    // Every file is read before anything is printed, so that output is complete or absent.
    std::vector<Report> reports;
    bool failed = false;
    for (const std::string& file : files) {
        try {
            const std::vector<Row> rows = read_trajectory(file);
            for (const Selection& selection : selections)
                reports.push_back(report_of(file, rows, select_row(file, rows, selection)));
        } catch (const std::exception& error) {
            std::cerr << "quorvane-orbit: " << error.what() << '\n';
            failed = true;
        }
    }
    if (failed) return 1;
    if (format == "csv")
        print_csv(reports);
    else if (format == "json")
        print_json(reports);
    else
        print_text(reports);
    return 0;
}
