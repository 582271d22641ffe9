// Shared helpers for the tests: temporary working directories, files, runs of the executables,
// and a minimal parameter file to edit per case.
#pragma once

#include <picojson.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A fresh, empty directory under the system temporary directory, removed at the end of scope.
class TempDir {
public:
    explicit TempDir(const std::string& name)
        : path_(fs::temp_directory_path() /
                ("quorvane_" + name + "_" + std::to_string(::getpid()))) {
        // The path depends only on the name and the process id, so leftovers from an earlier
        // object or process may sit there and are cleared first. Two objects alive at once in one
        // process need different names, or the second empties the first's directory.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overloads keep the destructor from throwing, which would terminate the
        // test program. Owner rights are added back first because a test may have made the
        // directory read-only, and its entries could then not be deleted.
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content) {
    // Binary mode keeps the bytes exactly as given. An existing file is replaced; parent
    // directories are not created.
    std::ofstream file(path, std::ios::binary);
    file << content;
}

inline std::string read_file(const fs::path& path) {
    // A path that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// The files under `dir` left at the temporary name an output file is written at before it is
// renamed into place: its name, ".tmp", the process id, "-" and a count.
inline std::vector<std::string> left_temporaries(const fs::path& dir) {
    const std::regex temporary(R"(.*\.tmp[0-9]+-[0-9]+)");
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, temporary)) left.push_back(name);
    }
    return left;
}

struct RunResult {
    // Exit code of the shell command, or -1 when the shell could not be started or did not exit
    // normally.
    int status;
    std::string out;
    std::string err;
};

// Runs an executable with the given shell-quoted arguments in `dir`.
inline RunResult run_in(const fs::path& dir, const std::string& executable,
                        const std::string& arguments = "") {
    // The redirections take effect after the cd, so `dir` must be absolute; a relative
    // `executable` is likewise looked up from `dir`. Neither path may contain a single quote.
    const fs::path out = dir / ".stdout", err = dir / ".stderr";
    const std::string command = "cd '" + dir.string() + "' && '" + executable + "' " + arguments +
                                " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    // Both streams are read here, before their files are removed, so later listings of `dir` don't
    // show them.
    RunResult result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
    fs::remove(out);
    fs::remove(err);
    return result;
}

// A one-stage vehicle with constants only: 1000 kg, 20 kN for 10 s straight up.
inline picojson::value minimal_parameters() {
    // The raw string needs its own delimiter because keys such as "name(str)" contain the sequence
    // that would end a plain one.
    static const char* const text = R"json({
  "name(str)": "test",
  "calculate condition": {"end time[s]": 20, "time step for output[s]": 1},
  "launch": {"position LLH[deg,deg,m]": [35.0, 139.0, 10.0], "velocity NED[m/s]": [0, 0, 0]},
  "wind": {"wind file exist?(bool)": false, "wind file name(str)": "", "const wind[m/s,deg]": [0, 0]},
  "stage1": {
    "power flight mode(int)": 0, "free flight mode(int)": 2, "mass initial[kg]": 1000,
    "thrust": {"Isp vac file exist?(bool)": false, "Isp vac file name(str)": "", "const Isp vac[s]": 250,
               "thrust vac file exist?(bool)": false, "thrust vac file name(str)": "",
               "const thrust vac[N]": 20000, "burn start time(time of each stage)[s]": 0,
               "burn end time(time of each stage)[s]": 10, "throat diameter[m]": 0.1,
               "nozzle expansion ratio[-]": 5, "nozzle exhaust pressure[Pa]": 50000},
    "aero": {"body diameter[m]": 0.5, "normal coefficient file exist?(bool)": false,
             "normal coefficient file name(str)": "", "const normal coefficient[-]": 0.2,
             "axial coefficient file exist?(bool)": false, "axial coefficient file name(str)": "",
             "const axial coefficient[-]": 0.3,
             "ballistic coefficient(ballistic flight mode)[kg/m2]": 1000},
    "attitude": {"attitude file exist?(bool)": false, "attitude file name(str)": "",
                 "const elevation[deg]": 90, "const azimth[deg]": 0},
    "dumping product": {"dumping product exist?(bool)": false,
                        "dumping product mass[kg]": 0,
                        "dumping product ballistic coefficient[kg/m2]": 0,
                        "additional speed at dumping NED[m/s,m/s,m/s]": [0, 0, 0]},
    "stage": {"following stage exist?(bool)": false},
    "attitude neutrality(3DoF)": {"considering neutrality?(bool)": false,
                                  "CG, Controller position file(str)": "", "CP file(str)": ""}
  }
})json";
    picojson::value value;
    // picojson returns an empty string on success. Each call parses afresh, so edits to one
    // document never reach another.
    const std::string error = picojson::parse(value, text);
    if (!error.empty()) std::abort();
    return value;
}

// The object at a path of keys inside a parameter document, for editing a case.
inline picojson::object& object_at(picojson::value& document,
                                   std::initializer_list<const char*> keys) {
    // The reference points into `document` and lasts only while that node does. Every key must
    // already name an object: operator[] inserts a null for a missing key, and get then fails on
    // it.
    picojson::object* object = &document.get<picojson::object>();
    for (const char* key : keys) object = &(*object)[key].get<picojson::object>();
    return *object;
}
