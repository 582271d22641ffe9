// Faults injected into real runs of the executable: trajectory files that cannot be written, table
// files that are directories, a parameter file that cannot be read, a flight stopped mid-way.
// Every run must end with its "ERROR ..." line and exit status 1, never report success, and
// leave every row written before the fault complete in its file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "rocket.hpp"
#include "support.hpp"

namespace {

constexpr int kColumns = 58;

picojson::object& stage1(picojson::value& p) { return object_at(p, {"stage1"}); }

// Stage 2 is stage 1 again with less mass, separating at 5 s.
void add_second_stage(picojson::value& p) {
    picojson::object second = stage1(p);
    second["mass initial[kg]"] = picojson::value(300.0);
    stage1(p)["stage"] =
        picojson::value(picojson::object{{"following stage exist?(bool)", picojson::value(true)},
                                         {"separation time[s]", picojson::value(5.0)}});
    p.get<picojson::object>()["stage2"] = picojson::value(second);
}

// Rows of a trajectory file as written: the header, then lines of 58 values each followed by
// ",", each ended by a line feed. Returns the number of data rows; a partial row fails the test.
int complete_rows(const fs::path& file) {
    const std::string text = read_file(file);
    if (text.empty()) return 0;
    EXPECT_EQ(text.back(), '\n') << file << " ends inside a line";
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), kColumns - 1) << file << " header";
    int rows = 0;
    while (std::getline(lines, line)) {
        ++rows;
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), kColumns) << file << " row " << rows;
        EXPECT_EQ(line.back(), ',') << file << " row " << rows;
    }
    return rows;
}

// Every trajectory file under ./output/ holds complete rows only (a symbolic link to a device is
// not a trajectory file and is not read).
void expect_only_complete_rows(const fs::path& dir) {
    if (!fs::is_directory(dir / "output")) return;
    for (const auto& entry : fs::directory_iterator(dir / "output")) {
        if (fs::is_regular_file(entry.path()) && entry.path().extension() == ".csv") {
            complete_rows(entry.path());
        }
    }
}

// Failed, not reported as a success, and what was written is whole.
void expect_failed_run(const RunResult& run, const TempDir& dir) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("Simulation Success!"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Processing time"), std::string::npos) << run.out;
    expect_only_complete_rows(dir.path());
}

// The run reports one "ERROR: ..." line on standard error, exactly this one.
void expect_error_line(const RunResult& run, const TempDir& dir, const std::string& message) {
    expect_failed_run(run, dir);
    EXPECT_EQ(run.err, "ERROR: " + message + "\n");
}

RunResult fly(const TempDir& dir, const picojson::value& parameters) {
    write_file(dir / "param.json", parameters.serialize(true));
    return run_in(dir.path(), QUORVANE_EXE, "param.json");
}

bool running_as_root() { return ::geteuid() == 0; }

// A file-size limit stands for a full disk: the write that meets it fails (the program does not
// die of SIGXFSZ) and names the file. The header and a few rows fit in 4 KiB, 21 rows do not.
TEST(Faults, TrajectoryFileOnAFullDevice) {
    TempDir dir("faults_full");
    write_file(dir / "param.json", minimal_parameters().serialize(true));
    const RunResult run = run_in(dir.path(), "sh", "-c 'ulimit -f 8 && exec \"$0\" param.json' '" +
                                                       std::string(QUORVANE_EXE) + "'");
    expect_error_line(run, dir,
                      "stage 1: cannot write trajectory file \"./output/test_dynamics_1.csv\": "
                      "File too large");
}

// A link to a device at the second stage's path is refused, and never written through.
TEST(Faults, SecondStageFileOnAFullDeviceKeepsTheFirstStagesRows) {
    TempDir dir("faults_full_stage2");
    picojson::value parameters = minimal_parameters();
    add_second_stage(parameters);
    fs::create_directory(dir / "output");
    fs::create_symlink("/dev/full", dir / "output/test_dynamics_2.csv");
    const RunResult run = fly(dir, parameters);
    expect_error_line(run, dir,
                      "stage 2: trajectory file \"./output/test_dynamics_2.csv\" is in the way: "
                      "Is a symbolic link, not a regular file; remove it or choose another run "
                      "name");
    EXPECT_TRUE(fs::is_symlink(dir / "output/test_dynamics_2.csv"));
    // Stage 1 flew its whole 20 s above the ground before stage 2 began: rows at 0, 1, ... 20.
    EXPECT_EQ(complete_rows(dir / "output/test_dynamics_1.csv"), 21);
}

TEST(Faults, OutputDirectoryWithoutWritePermission) {
    if (running_as_root()) {
        GTEST_SKIP() << "root writes into a directory whatever its permissions; "
                        "OutputPathIsARegularFile refuses the file for root too";
    }
    TempDir dir("faults_readonly");
    fs::create_directory(dir / "output");
    fs::permissions(dir / "output", fs::perms::owner_read | fs::perms::owner_exec);
    const RunResult run = fly(dir, minimal_parameters());
    fs::permissions(dir / "output", fs::perms::owner_all);
    expect_error_line(run, dir,
                      "cannot create lock file \"./output/test.lock\" for run \"test\": "
                      "Permission denied");
}

TEST(Faults, OutputPathIsARegularFile) {
    // ./output cannot be created as a directory, so the run's lock file cannot be made in it.
    TempDir dir("faults_output_file");
    write_file(dir / "output", "not a directory\n");
    const RunResult run = fly(dir, minimal_parameters());
    expect_error_line(run, dir,
                      "cannot create lock file \"./output/test.lock\" for run \"test\": "
                      "Not a directory");
    EXPECT_EQ(read_file(dir / "output"), "not a directory\n");
}

TEST(Faults, TableFileThatIsADirectory) {
    struct Case {
        const char* stage;
        const char* group;
        const char* flag;
        const char* file_key;
        const char* message;
    };
    // A header table (the axial coefficient) and a 2-D table (the normal coefficient), the latter
    // in stage 2 so that the stage in the message is seen to be the one that failed.
    const Case cases[] = {
        {"stage1", "aero", "axial coefficient file exist?(bool)",
         "axial coefficient file name(str)",
         "stage 1: Can not open file \"./tables\" because \"Is a directory\"."},
        {"stage2", "aero", "normal coefficient file exist?(bool)",
         "normal coefficient file name(str)",
         "stage 2: Can not open file \"./tables\" because \"Is a directory\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir("faults_table_dir");
        fs::create_directory(dir / "tables");
        picojson::value parameters = minimal_parameters();
        add_second_stage(parameters);
        picojson::object& group = object_at(parameters, {c.stage, c.group});
        group[c.flag] = picojson::value(true);
        group[c.file_key] = picojson::value("tables");
        const RunResult run = fly(dir, parameters);
        expect_error_line(run, dir, c.message);
        // The load fails before the flight: no trajectory file is begun.
        EXPECT_FALSE(fs::exists(dir / "output"));
    }
}

TEST(Faults, ParameterFileWithoutReadPermission) {
    if (running_as_root()) {
        GTEST_SKIP() << "root reads a file whatever its permissions; the loader's test with a "
                        "symbolic link to itself covers an unopenable parameter file for root";
    }
    TempDir dir("faults_unreadable");
    write_file(dir / "param.json", minimal_parameters().serialize(true));
    fs::permissions(dir / "param.json", fs::perms::none);
    const RunResult run = run_in(dir.path(), QUORVANE_EXE, "param.json");
    expect_error_line(run, dir,
                      "parameter file \"param.json\" cannot be opened: Permission denied");
    EXPECT_FALSE(fs::exists(dir / "output"));
}

// (A parameter file deleted between the loader's two open attempts is not arranged here: the
// attempts follow each other directly, and only an interposed C library could delete the file
// in between.)

TEST(Faults, FlightStoppedMidWayKeepsItsRows) {
    // A normal-force table for Mach 0 to 0.1 only: the vehicle, accelerating straight up, leaves
    // it some 5 s after lift-off, and the first state of the flown path beyond it (an accepted
    // step or a row; a trial stage takes the table's edge) stops the flight. With an output
    // step of 100 s no row comes near: the accepted step alone stops it.
    for (const double output_step : {0.1, 100.0}) {
        SCOPED_TRACE("output step " + std::to_string(output_step));
        TempDir dir("faults_flight_stop");
        std::string table = "0";
        for (int j = 0; j < 14; ++j) table += "," + std::to_string(j);
        table += "\n";
        for (const char* mach : {"0", "0.05", "0.1"}) {
            table += mach;
            for (int j = 0; j < 14; ++j) table += "," + std::to_string(0.05 * j);
            table += "\n";
        }
        write_file(dir / "cn.csv", table);
        picojson::value parameters = minimal_parameters();
        object_at(parameters, {"calculate condition"})["time step for output[s]"] =
            picojson::value(output_step);
        picojson::object& aero = object_at(parameters, {"stage1", "aero"});
        aero["normal coefficient file exist?(bool)"] = picojson::value(true);
        aero["normal coefficient file name(str)"] = picojson::value("cn.csv");
        const RunResult run = fly(dir, parameters);

        expect_failed_run(run, dir);
        // One line on standard error says what and where: the stage, the table, the time, the
        // value and the range, then the lookup's own message. Standard output has no ERROR.
        EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
        const std::string where = "ERROR: stage 1: table \"cn.csv\" at t = ";
        ASSERT_EQ(run.err.rfind(where, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        const std::string what =
            " (interp_matrix_2d. First argument is out of the boundary of matrix.)\n";
        ASSERT_GT(run.err.size(), what.size());
        EXPECT_EQ(run.err.substr(run.err.size() - what.size()), what) << run.err;
        std::istringstream detail(run.err.substr(run.err.find(where) + where.size()));
        double t = 0, mach = 0;
        std::string seconds, rest;
        detail >> t >> seconds;
        std::getline(detail, rest);
        EXPECT_GT(t, 2.0);
        EXPECT_LT(t, 8.0);
        EXPECT_EQ(rest.substr(0, 13), " Mach number ") << rest;
        mach = std::stod(rest.substr(13));
        EXPECT_GT(mach, 0.1);
        EXPECT_LT(mach, 0.15);  // the first accepted state beyond the table
        EXPECT_NE(rest.find(" is outside the table's 0 to 0.1"), std::string::npos) << rest;
        // Rows from 0 s up to a few seconds, out of the 201 of the whole flight at 0.1 s.
        const int rows = complete_rows(dir / "output/test_dynamics_1.csv");
        EXPECT_GE(rows, output_step < 1 ? 20 : 1);
        EXPECT_LE(rows, output_step < 1 ? 60 : 1);
    }
}

}  // namespace

// Off the flown path (a trial stage of the integrator) a 2-D lookup beyond its table takes the
// table's edge; on it, the run stops with the lookup's message and where it happened.
TEST(Faults, TwoDimensionalLookupBeyondItsTable) {
    Matrix table(3, 15);
    table.setZero();
    for (int j = 1; j < 15; ++j) table(0, j) = j;  // angles 1 to 14 deg
    table(1, 0) = 0.0;
    table(2, 0) = 2.0;  // Mach 0 and 2
    for (int j = 1; j < 15; ++j) table(1, j) = 0.1 * j, table(2, j) = 0.2 * j;
    RocketStage trial;
    EXPECT_DOUBLE_EQ(trial.lookup_2d(5.0, 3.0, table, "cn.csv"), 0.6);   // Mach 2 edge
    EXPECT_DOUBLE_EQ(trial.lookup_2d(1.0, 30.0, table, "cn.csv"), 2.1);  // 14 deg edge
    RocketStage flown;
    flown.on_flown_path = true;
    flown.stage_number = 2;
    flown.evaluation_time = 12.5;
    try {
        flown.lookup_2d(1.0, 30.0, table, "cn.csv");
        ADD_FAILURE() << "no stop";
    } catch (const FlightStop& stop) {
        EXPECT_STREQ(stop.what(),
                     "ERROR : interp_matrix_2d. Second argument is out of the boundary of matrix.");
        EXPECT_EQ(stop.detail, "stage 2: table \"cn.csv\" at t = 12.5 s: angle of attack "
                               "30 deg is outside the table's 1 to 14");
    }
}
