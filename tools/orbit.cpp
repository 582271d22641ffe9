// quorvane-orbit: the classical orbital elements of rows of trajectory files, to judge whether a
// flight reached orbit. By default the last row of each file; --row and --time choose others. A
// run's directory stands for the trajectory files its run summary lists.
#include "Orbit.hpp"

#include <picojson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "command_line.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double pi = 3.141592653589793;

const char* const usage =
    "usage: quorvane-orbit [--format text|csv|json] [--row N]... [--time T]... [--name NAME]\n"
    "                      FILE|RUN_DIR...\n"
    "       quorvane-orbit --help | --version\n"
    "  --row N      data row N of each file, counted from 1; negative counts from the end (-1 "
    "last)\n"
    "  --time T     the row whose time is nearest to T [s]\n"
    "  without --row and --time: the last row\n"
    "  RUN_DIR      a run's working directory or its output directory: the trajectory files of "
    "its\n"
    "               run summary (NAME_summary.json)\n"
    "  --name NAME  the run, when RUN_DIR holds the files of several runs\n";

// The columns read, by header name: time, ECI position [m] and ECI velocity [m/s].
const char* const column_names[] = {"time(s)",       "pos_ECI_X(m)",   "pos_ECI_Y(m)",
                                    "pos_ECI_Z(m)",  "vel_ECI_X(m/s)", "vel_ECI_Y(m/s)",
                                    "vel_ECI_Z(m/s)"};
// Row and the header index both take their size from this count, so a name added above widens
// them. report_of picks values by fixed position, so a new name belongs at the end.
constexpr std::size_t column_count = sizeof(column_names) / sizeof(column_names[0]);

// One data row, its values in the order of column_names whatever the column order in the file:
// value[0] is the time, 1 to 3 the position, 4 to 6 the velocity.
struct Row {
    double value[column_count];
};

// One --row or --time request. by_time tells which of the two other members counts; select_row
// does not read the other one.
struct Selection {
    bool by_time;
    long row;     // counted from 1, negative from the end
    double time;  // [s]
};

// The result for one selected row. report_of fills it by position, so the order of the members
// must match its return statement. The angles inside orbit are in radians and its semi-major axis
// in km; values_of turns the angles into degrees.
struct Report {
    std::string file;
    long row;     // counted from 1
    double time;  // [s]
    Orbit orbit;
    double perigee_altitude;  // [km]
    double apogee_altitude;   // [km], infinite for an open orbit
    bool success;
};

// Splits at commas without any quoting rules. Empty fields in the middle are kept, but nothing is
// added after a final comma: "1,,2," gives "1", "", "2", and an empty line gives no fields.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(field);
    return fields;
}

// A trajectory file to report on, with the number of rows its run summary states (-1: no summary).
struct RunFile {
    std::string path;
    long rows;
};

// Its length also serves to cut the run name out of a summary's file name, as the listing of
// several runs in run_files does.
const std::string summary_suffix = "_summary.json";
// Captures the run name, the stage digits and the optional dump mark: "sat_dynamics_2_dump.csv"
// gives "sat", "2" and a matched third group. The first group is greedy, so a run name that itself
// contains "_dynamics_1" stays whole and the last such part gives the stage.
const std::regex trajectory_name(R"(^(.+)_dynamics_(\d+)(_dump)?\.csv$)");
// Nesting beyond this is no run summary; refused before parsing, whose recursion it would overflow.
constexpr int max_json_depth = 64;

bool ends_with(const std::string& text, const std::string& suffix) {
    // The size test must come first: with a text shorter than the suffix the unsigned subtraction
    // would wrap to a huge position and compare would throw.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Finds the deepest nesting in one pass without recursion, so the text can be measured before the
// recursive parser sees it. {"a":[1]} gives 2. Brackets inside strings do not count, and an
// escaped quote does not end a string. Whether brackets match is left to the parser.
int json_depth(const std::string& text) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The increment comes before the comparison, so the bracket just opened counts as a
            // level: a lone "[" already gives 1.
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// The trajectory files a run summary lists, with their row counts; paths in the summary are
// relative to the run's working directory, whose output/ holds the summary.
std::vector<RunFile> summary_files(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // Copies the whole file in one go. An empty file marks only content as failed, not in, so it
    // passes the check below and is refused as invalid JSON instead.
    content << in.rdbuf();
    const std::string where = path.string() + ": ";
    if (!in) throw std::runtime_error(where + "cannot read");
    const std::string text = content.str();
    if (json_depth(text) > max_json_depth)
        throw std::runtime_error(where + "not a run summary, nested deeper than " +
                                 std::to_string(max_json_depth) + " levels");
    picojson::value document;
    std::string error = picojson::parse(document, text);
    if (!error.empty()) {
        // The parser's message can run over several lines with a piece of the input, so only its
        // first line is kept. Without a newline find returns npos and substr keeps the whole text.
        error = error.substr(0, error.find('\n'));
        throw std::runtime_error(where + "not a run summary, invalid JSON: " + error);
    }
    // Always throws, so the code after each check can rely on it: the get calls below need the
    // type that was tested just before.
    const auto fail = [&](const std::string& what) {
        throw std::runtime_error(where + "not a run summary: " + what);
    };
    if (!document.is<picojson::object>()) fail("the file must hold an object");
    const picojson::object& root = document.get<picojson::object>();
    const auto flights = root.find("flights");
    if (flights == root.end() || !flights->second.is<picojson::array>())
        fail("flights must be a list");
    std::vector<RunFile> files;
    // Two steps up from the summary: "run/output/sat_summary.json" gives "run", to which the
    // listed file names are joined. A relative "output/sat_summary.json" gives an empty base,
    // which leaves the names relative to the current directory.
    const fs::path base = path.parent_path().parent_path();
    const picojson::array& list = flights->second.get<picojson::array>();
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::string at = "flights[" + std::to_string(k) + "]";
        if (!list[k].is<picojson::object>()) fail(at + " must be an object");
        const picojson::object& flight = list[k].get<picojson::object>();
        const auto file = flight.find("trajectory_file");
        const auto rows = flight.find("rows");
        if (file == flight.end() ||
            !(file->second.is<std::string>() || file->second.is<picojson::null>()))
            fail(at + ".trajectory_file must be a file name or null");
        if (rows == flight.end() || !rows->second.is<double>() || rows->second.get<double>() < 0)
            fail(at + ".rows must be a whole number");
        // JSON numbers arrive as doubles, so wholeness is tested by hand: 3.0 passes as 3 and 2.5
        // is refused. The upper bound keeps the count in the range where a double holds each whole
        // number exactly.
        const double count = rows->second.get<double>();
        if (count != std::floor(count) || count > 1e15) fail(at + ".rows must be a whole number");
        // Skipped only after both members have been checked, so a malformed entry is refused even
        // if it would give no report.
        if (file->second.is<picojson::null>() || count == 0) continue;  // nothing to report on
        // An absolute name replaces the base when joined. Normalizing drops "." and ".." steps, so
        // "./run" with "output/a.csv" reads "run/output/a.csv" in reports and messages.
        files.push_back({(base / file->second.get<std::string>()).lexically_normal().string(),
                         static_cast<long>(count)});
    }
    // Callers can count on at least one file. Reached when the list is empty or each entry has a
    // null file or zero rows.
    if (files.empty()) throw std::runtime_error(where + "the run wrote no trajectory rows");
    return files;
}

// The files of a run directory DIR (its working directory or its output directory): those its
// summary lists; without a summary, every trajectory file of the run found there, with a note.
std::vector<RunFile> run_files(const fs::path& dir, const std::string& name,
                               std::vector<std::string>& notes) {
    // The directory itself is tried before its output directory, and the first one holding a
    // summary decides. Both are searched for summaries before any search for bare trajectory
    // files, so a summary in output wins over loose files in the directory above it.
    for (const fs::path& folder : {dir, dir / "output"}) {
        std::vector<fs::path> summaries;
        // With an error code the file tests answer false for a missing path instead of throwing.
        // The directory iterator has none, so a directory that cannot be listed throws and main
        // reports it.
        std::error_code ignored;
        if (!name.empty()) {
            if (fs::is_regular_file(folder / (name + summary_suffix), ignored))
                summaries.push_back(folder / (name + summary_suffix));
        } else if (fs::is_directory(folder, ignored)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(folder))
                if (ends_with(entry.path().filename().string(), summary_suffix) &&
                    entry.is_regular_file(ignored))
                    summaries.push_back(entry.path());
        }
        // Directory order is unspecified; sorting keeps the list of run names in the message below
        // the same from call to call.
        std::sort(summaries.begin(), summaries.end());
        // With --name at most one path was added, so this arises only without it. Picking one of
        // several runs silently could report on the wrong flight.
        if (summaries.size() > 1) {
            std::string names;
            for (const fs::path& summary : summaries) {
                const std::string file = summary.filename().string();
                names += (names.empty() ? "" : ", ") +
                         file.substr(0, file.size() - summary_suffix.size());
            }
            throw std::runtime_error(folder.string() + ": summaries of several runs (" + names +
                                     "); choose one with --name");
        }
        // A summary that is found but invalid throws here; the search does not fall back to the
        // trajectory files.
        if (!summaries.empty()) return summary_files(summaries.front());
    }
    for (const fs::path& folder : {dir, dir / "output"}) {
        std::error_code ignored;
        if (!fs::is_directory(folder, ignored)) continue;
        // (run name, is a dumping product, stage number, path) of each trajectory file.
        std::vector<std::tuple<std::string, bool, long, std::string>> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            // The match holds iterators into this string, so it must be a named variable that
            // outlives the use of the groups below.
            const std::string file = entry.path().filename().string();
            std::smatch match;
            if (std::regex_match(file, match, trajectory_name) &&
                (name.empty() || match[1] == name))
                found.emplace_back(match[1], match[3].matched, std::stol(match[2]),
                                   entry.path().lexically_normal().string());
        }
        // Falls through to the output directory; files of the two folders are never combined.
        if (found.empty()) continue;
        // Tuples compare member by member: run name, then files without the dump mark before those
        // with it, then stage as a number, so that stage 2 comes before stage 10.
        std::sort(found.begin(), found.end());
        // After the sort equal names stand together, so a first and a last entry with the same
        // name prove that there is only one run.
        const std::string run = std::get<0>(found.front());
        if (std::get<0>(found.back()) != run)
            throw std::runtime_error(folder.string() + ": trajectory files of several runs (" +
                                     run + ", " + std::get<0>(found.back()) +
                                     ", ...); choose one with --name");
        notes.push_back(folder.string() + ": no run summary (" + run + summary_suffix +
                        "); reporting every trajectory file of " + run +
                        " there, those of earlier runs included");
        std::vector<RunFile> files;
        for (const auto& entry : found) files.push_back({std::get<3>(entry), -1});
        return files;
    }
    throw std::runtime_error(dir.string() +
                             ": no run summary and no trajectory files "
                             "(NAME_dynamics_N.csv) in it or in its output directory");
}

// Reads the whole file and keeps the columns of column_names. They are found by header name, so
// their order and extra columns do not matter. Any defect throws with the file name and, for a
// data row, the line; a returned vector has at least one row.
std::vector<Row> read_trajectory(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error(file + ": cannot open");
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error(file + ": empty file, no header line");
    // getline removes only the newline. A carriage return left by Windows line ends would stay on
    // the last name or value and make it fail to match or to convert.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> header = split(line);
    std::size_t index[column_count];
    for (std::size_t c = 0; c < column_count; ++c) {
        // The header size stands for "not found", being one past the last valid index. The search
        // does not stop at a match, so of two equal names the later column is used.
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
        // Requiring as many values as names is what makes the indexing by header position below
        // valid for this row.
        if (fields.size() != header.size())
            throw std::runtime_error(file + ": line " + std::to_string(number) + " has " +
                                     std::to_string(fields.size()) + " values, the header " +
                                     std::to_string(header.size()) + " names");
        Row row;
        for (std::size_t c = 0; c < column_count; ++c) {
            const std::string& text = fields[index[c]];
            char* end = nullptr;
            row.value[c] = std::strtod(text.c_str(), &end);
            // The whole field must be consumed: "1.5x" stops at the x. An empty field needs its
            // own test, because there end points at the terminator at once. strtod also accepts
            // "nan" and "inf", so such values pass.
            if (text.empty() || *end != '\0')
                throw std::runtime_error(file + ": line " + std::to_string(number) + ", column \"" +
                                         column_names[c] + "\": not a number \"" + text + "\"");
        }
        rows.push_back(row);
    }
    // select_row takes the first and last row without a check and depends on this.
    if (rows.empty()) throw std::runtime_error(file + ": no data rows");
    return rows;
}

// Adds the comparison with the run summary: a file of 120 rows where the summary states 100 is
// refused. Files without a stated count carry -1 and skip the test.
std::vector<Row> read_run_file(const RunFile& file) {
    std::vector<Row> rows = read_trajectory(file.path);
    if (file.rows >= 0 && static_cast<long>(rows.size()) != file.rows)
        throw std::runtime_error(file.path + ": " + std::to_string(rows.size()) +
                                 " rows where the run summary states " + std::to_string(file.rows) +
                                 ": the file is not that run's");
    return rows;
}

// Index (from 0) of the selected row.
std::size_t select_row(const std::string& file, const std::vector<Row>& rows, Selection s) {
    const long count = static_cast<long>(rows.size());
    if (!s.by_time) {
        // Turns the row number into an index from 0. With 100 rows, 1 gives 0, -1 gives 99 and
        // -100 gives 0; 101 and -101 give 100 and -1, which the check below refuses. Row 0 names
        // no row.
        const long index = s.row > 0 ? s.row - 1 : count + s.row;
        if (s.row == 0 || index < 0 || index >= count)
            throw std::runtime_error(file + ": no row " + std::to_string(s.row) +
                                     ", the file has " + std::to_string(count) + " rows");
        return static_cast<std::size_t>(index);
    }
    // The range is taken from the first and last row, which presumes rows in time order.
    const double first = rows.front().value[0], last = rows.back().value[0];
    if (s.time < first || s.time > last) {
        std::ostringstream message;
        message << file << ": time " << s.time << " s outside the file's " << first << " to "
                << last << " s";
        throw std::runtime_error(message.str());
    }
    // The strict comparison keeps the earlier row on a tie: with times 0 and 1, asking for 0.5
    // selects index 0.
    std::size_t best = 0;
    for (std::size_t k = 1; k < rows.size(); ++k)
        if (std::abs(rows[k].value[0] - s.time) < std::abs(rows[best].value[0] - s.time)) best = k;
    return best;
}

// Expects a valid index, as select_row returns it, and stores it counted from 1. A negative --row
// therefore shows up as the real row number: -1 in a file of 100 rows is reported as row 100.
Report report_of(const std::string& file, const std::vector<Row>& rows, std::size_t index) {
    const double* v = rows[index].value;
    const OrbitReport r =
        orbit_report(Eigen::Vector3d(v[1], v[2], v[3]), Eigen::Vector3d(v[4], v[5], v[6]));
    return {file,     static_cast<long>(index) + 1, v[0],
            r.orbit,  r.perigee_altitude,           r.apogee_altitude,
            r.success};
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
// Used for both CSV and JSON, so a changed key alters both outputs for programs that read them.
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
// An empty unit marks a plain number; print_line then leaves out the space before it as well.
const char* const value_units[] = {"s", "km", "", "deg", "deg", "deg", "deg", "km", "km"};
// Only the text output uses these formats; CSV and JSON print each value with 10 significant
// digits.
const char* const value_formats[] = {"%.3f", "%.3f", "%.6f", "%.4f", "%.4f",
                                     "%.4f", "%.4f", "%.3f", "%.3f"};

// Spells out NaN and infinity itself, since printf may write them differently between platforms,
// for example with a sign on NaN. For finite values the format must take exactly one double.
std::string number(const char* format, double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Quotes only where a comma, quote or newline requires it, doubling inner quotes: a,b"c becomes
// "a,b""c".
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    // The unsigned type matters: as negative chars, the bytes of non-ASCII UTF-8 text would fall
    // below 0x20 and be escaped. This way they pass through unchanged.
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

// Label and value widths keep the values of all lines right-aligned in one column. The longest
// label has 33 characters, so a longer one than 34 would push its value out of line.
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

// Numbers that are not finite appear as nan, inf or -inf here, where the JSON output has null.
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
        // JSON has no notation for NaN or infinity, so the finite test must come before number,
        // which would return the bare words.
        for (std::size_t c = 0; c < values.size(); ++c)
            std::cout << ", " << json_string(value_keys[c]) << ": "
                      << (std::isfinite(values[c]) ? number("%.10g", values[c]) : "null");
        std::cout << ", \"success_orbit\": " << (r.success ? "true" : "false") << "}";
    }
    // An empty list closes on the same line and prints as "[]".
    std::cout << (reports.empty() ? "]\n" : "\n]\n");
}

// Accepts only a finite number that fills the whole text, so "", "5x", "nan" and "inf" are
// refused. The value is written even when the result is false.
bool parse_number(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(value);
}

}  // namespace

// Exit status 0 means that everything asked for was printed, 1 that an input could not be reported
// on, 2 that the command line was wrong. Arguments are handled from left to right, so --help or
// --version ends the program at once unless a bad argument stands before it.
int main(int argc, char** argv) {
    std::string format = "text", name;
    std::vector<Selection> selections;
    std::vector<std::string> arguments;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "quorvane-orbit " << current_version << "\n";
            return 0;
        }
        const bool takes_value =
            arg == "--format" || arg == "--row" || arg == "--time" || arg == "--name";
        // Tested ahead of the branches below, so each of them can take the next argument without a
        // bounds check. That argument is taken whatever it looks like, which is how "--row -1"
        // works.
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
            // Selections add up in the order given, whereas a repeated --format or --name replaces
            // the earlier one. The number goes into time for both kinds but is read only when
            // by_time is set.
            selections.push_back({by_time, by_time ? 0 : static_cast<long>(value), value});
        } else if (arg == "--name") {
            name = argv[++k];
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::cerr << "quorvane-orbit: unknown option \"" << arg << "\"\n" << usage;
            return 2;
        } else {
            arguments.push_back(arg);
        }
    }
    if (arguments.empty()) {
        std::cerr << usage;
        return 2;
    }
    // Row -1 is the last row, the default the usage text promises.
    if (selections.empty()) selections.push_back({false, -1, 0.0});

    // Every file is read before anything is printed, so that output is complete or absent.
    std::vector<Report> reports;
    std::vector<std::string> notes;
    bool failed = false;
    // Errors are caught per argument, so one call names each argument that fails; the first error
    // within a directory ends that directory. Reports come out by argument, then file, then
    // selection: two files with two selections give four.
    for (const std::string& argument : arguments) {
        try {
            std::error_code ignored;
            // A path that does not exist is no directory, so it is treated as a file and
            // read_trajectory reports that it cannot be opened. --name affects directories only,
            // and a file named directly has no stated row count.
            const std::vector<RunFile> files = fs::is_directory(argument, ignored)
                                                   ? run_files(argument, name, notes)
                                                   : std::vector<RunFile>{{argument, -1}};
            for (const RunFile& file : files) {
                const std::vector<Row> rows = read_run_file(file);
                for (const Selection& selection : selections)
                    reports.push_back(
                        report_of(file.path, rows, select_row(file.path, rows, selection)));
            }
        } catch (const std::exception& error) {
            std::cerr << "quorvane-orbit: " << error.what() << '\n';
            failed = true;
        }
    }
    // One failed argument suppresses the reports and notes of the others too, so standard output
    // stays empty.
    if (failed) return 1;
    // Notes go to standard error and leave CSV or JSON on standard output readable by a program.
    for (const std::string& note : notes) std::cerr << "quorvane-orbit: " << note << '\n';
    if (format == "csv")
        print_csv(reports);
    else if (format == "json")
        print_json(reports);
    else
        print_text(reports);
    return 0;
}
