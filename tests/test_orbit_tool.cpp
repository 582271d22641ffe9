// Checked against Curtis, Orbital Mechanics for Engineering Students, Example 4.3, and circular and
// elliptic orbits built by hand from the vis-viva equation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rocket.hpp"
#include "support.hpp"

namespace {

constexpr double mu = 398600.4418;  // [km3/s2]

// A state in km and km/s at a time, written into a row of the trajectory file in m and m/s.
struct State {
    double time;
    double r[3];
    double v[3];
};

// A trajectory file as the simulator writes it: the header, then rows of values each followed by
// ","; columns the orbit report does not read hold 0. `reversed` writes the columns backwards.
std::string trajectory_text(const std::vector<State>& states, bool reversed = false) {
    const std::vector<std::string>& names = trajectory_column_names();
    std::vector<std::string> columns = names;
    if (reversed) columns.assign(names.rbegin(), names.rend());
    std::string text;
    for (std::size_t c = 0; c < columns.size(); ++c) text += (c ? "," : "") + columns[c];
    text += "\n";
    for (const State& s : states) {
        const std::map<std::string, double> values = {{"time(s)", s.time},
                                                      {"pos_ECI_X(m)", s.r[0] * 1000},
                                                      {"pos_ECI_Y(m)", s.r[1] * 1000},
                                                      {"pos_ECI_Z(m)", s.r[2] * 1000},
                                                      {"vel_ECI_X(m/s)", s.v[0] * 1000},
                                                      {"vel_ECI_Y(m/s)", s.v[1] * 1000},
                                                      {"vel_ECI_Z(m/s)", s.v[2] * 1000}};
        for (const std::string& column : columns) {
            const auto found = values.find(column);
            char value[32];
            std::snprintf(value, sizeof value, "%.17g",
                          found == values.end() ? 0.0 : found->second);
            text += std::string(value) + ",";
        }
        text += "\n";
    }
    return text;
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, separator)) fields.push_back(field);
    return fields;
}

// The report's CSV output as one map of column name to text per record.
std::vector<std::map<std::string, std::string>> csv_records(const std::string& output) {
    const std::vector<std::string> lines = split(output, '\n');
    const std::vector<std::string> names = split(lines.at(0), ',');
    std::vector<std::map<std::string, std::string>> records;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const std::vector<std::string> fields = split(lines[k], ',');
        EXPECT_EQ(fields.size(), names.size()) << lines[k];
        std::map<std::string, std::string> record;
        for (std::size_t c = 0; c < names.size() && c < fields.size(); ++c)
            record[names[c]] = fields[c];
        records.push_back(record);
    }
    return records;
}

double number(const std::map<std::string, std::string>& record, const std::string& key) {
    return std::stod(record.at(key));
}

class OrbitTool : public ::testing::Test {
protected:
    TempDir dir{"orbit_tool"};

    // Runs the report on one file holding `states` and returns its CSV records.
    std::vector<std::map<std::string, std::string>> report(const std::vector<State>& states,
                                                           const std::string& options = "",
                                                           bool reversed = false) {
        write_file(dir / "run_dynamics_1.csv", trajectory_text(states, reversed));
        const RunResult result = run_in(dir.path(), QUORVANE_ORBIT_EXE,
                                        "--format csv " + options + " run_dynamics_1.csv");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return csv_records(result.out);
    }
};

const State curtis_4_3 = {0, {-6045, -3490, 2500}, {-3.457, 6.618, 2.533}};
// The same orbit flown backwards: the node line and perigee stay, the ascending node swaps ends,
// i becomes 180 - i, omega 180 - omega, and the vehicle is past apogee at 360 - theta.
const State curtis_4_3_reversed = {10, {-6045, -3490, 2500}, {3.457, -6.618, -2.533}};

// Curtis gives h = 58310 km2/s, e = 0.1712, i = 153.2, RAAN = 255.3, omega = 20.07,
// theta = 28.45 deg, r_p = 7283 km and r_a = 10290 km with mu = 398600 km3/s2.
TEST_F(OrbitTool, MatchesTextbookStateVectorExampleBothWays) {
    const auto records = report({curtis_4_3, curtis_4_3_reversed}, "--row 1 --row 2");
    ASSERT_EQ(records.size(), 2u);
    struct Expected {
        double inclination, raan, argument_perigee, true_anomaly;
    };
    const Expected expected[] = {{153.2, 255.3, 20.07, 28.45},
                                 {180 - 153.2, 255.3 - 180, 180 - 20.07, 360 - 28.45}};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const auto& r = records[k];
        EXPECT_NEAR(number(r, "semi_major_axis(km)"), (7283.0 + 10290.0) / 2, 2.0);
        EXPECT_NEAR(number(r, "eccentricity"), 0.1712, 1e-4);
        EXPECT_NEAR(number(r, "inclination(deg)"), expected[k].inclination, 0.05);
        EXPECT_NEAR(number(r, "raan(deg)"), expected[k].raan, 0.05);
        EXPECT_NEAR(number(r, "argument_perigee(deg)"), expected[k].argument_perigee, 0.01);
        EXPECT_NEAR(number(r, "true_anomaly(deg)"), expected[k].true_anomaly, 0.01);
        EXPECT_NEAR(number(r, "perigee_altitude(km)"), 7283 - 6378.137, 1.0);
        EXPECT_NEAR(number(r, "apogee_altitude(km)"), 10290 - 6378.137, 3.0);
        EXPECT_EQ(r.at("success_orbit"), "1");
    }
}

// At radius r with speed sqrt(mu / r) the orbit is circular at any inclination; at perigee
// r_p = p / (1 + e) the speed is sqrt(mu / p) (1 + e).
TEST_F(OrbitTool, HandBuiltOrbitsGiveTheirRadiiAndPerigeeTest) {
    const double pi = 3.141592653589793;
    struct Case {
        const char* name;
        double radius, inclination_deg, speed, perigee, apogee;
        bool success;
    };
    const double p = 7000, e = 0.1;
    const Case cases[] = {
        {"circular, inclined", 7000, 51.6, std::sqrt(mu / 7000), 7000, 7000, true},
        {"circular, equatorial", 6878.137, 0, std::sqrt(mu / 6878.137), 6878.137, 6878.137, true},
        {"circular, inside the Earth", 6000, 98, std::sqrt(mu / 6000), 6000, 6000, false},
        {"elliptic, perigee below the equator radius", p / (1 + e), 30, std::sqrt(mu / p) * (1 + e),
         p / (1 + e), p / (1 - e), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double i = c.inclination_deg / 180 * pi;
        const State s = {0, {c.radius, 0, 0}, {0, c.speed * std::cos(i), c.speed * std::sin(i)}};
        const auto records = report({s});
        ASSERT_EQ(records.size(), 1u);
        const auto& r = records[0];
        EXPECT_NEAR(number(r, "semi_major_axis(km)"), (c.perigee + c.apogee) / 2, 1e-6);
        EXPECT_NEAR(number(r, "eccentricity"), (c.apogee - c.perigee) / (c.apogee + c.perigee),
                    1e-6);
        EXPECT_NEAR(number(r, "inclination(deg)"), c.inclination_deg, 1e-6);
        EXPECT_NEAR(number(r, "perigee_altitude(km)"), c.perigee - 6378.137, 1e-6);
        EXPECT_NEAR(number(r, "apogee_altitude(km)"), c.apogee - 6378.137, 1e-6);
        EXPECT_EQ(r.at("success_orbit"), c.success ? "1" : "0");
    }
}

// An orbit p = 7000 km, e = 0.1, i = 30 deg, RAAN = 0 at argument of latitude u = omega + nu: the
// position lies at u from the node (the x axis) in the orbit plane, and the velocity has the
// radial part sqrt(mu / p) e sin(nu) and the transverse part sqrt(mu / p) (1 + e cos(nu)).
TEST_F(OrbitTool, AnglesHoldOverTheWholeOrbitClimbingOrDescending) {
    const double pi = 3.141592653589793, p = 7000, e = 0.1, i = 30 / 180.0 * pi;
    struct Case {
        double argument_perigee, true_anomaly;  // [deg]
    };
    const Case cases[] = {{90, 45}, {20, 200}, {300, 300}, {200, 359}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument_perigee);
        const double nu = c.true_anomaly / 180 * pi, u = nu + c.argument_perigee / 180 * pi;
        const double r = p / (1 + e * std::cos(nu)), v_r = std::sqrt(mu / p) * e * std::sin(nu),
                     v_t = std::sqrt(mu / p) * (1 + e * std::cos(nu));
        const double radial[3] = {std::cos(u), std::sin(u) * std::cos(i),
                                  std::sin(u) * std::sin(i)};
        const double transverse[3] = {-std::sin(u), std::cos(u) * std::cos(i),
                                      std::cos(u) * std::sin(i)};
        State s = {0, {}, {}};
        for (int k = 0; k < 3; ++k) {
            s.r[k] = r * radial[k];
            s.v[k] = v_r * radial[k] + v_t * transverse[k];
        }
        const auto records = report({s});
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NEAR(number(records[0], "argument_perigee(deg)"), c.argument_perigee, 1e-6);
        EXPECT_NEAR(number(records[0], "true_anomaly(deg)"), c.true_anomaly, 1e-6);
        EXPECT_NEAR(number(records[0], "raan(deg)"), 0, 1e-6);
        EXPECT_NEAR(number(records[0], "perigee_altitude(km)"), p / (1 + e) - 6378.137, 1e-6);
    }
}

// Rows chosen by number (from the end when negative) and by nearest time, from a file whose
// columns are in another order than the simulator's.
TEST_F(OrbitTool, SelectsRowsByNumberAndTimeAndReadsColumnsByName) {
    const State circular = {20, {7000, 0, 0}, {0, std::sqrt(mu / 7000), 0}};
    const auto records = report({curtis_4_3, curtis_4_3_reversed, circular},
                                "--row -1 --row 1 --time 9.2 --time 14", true);
    ASSERT_EQ(records.size(), 4u);
    const char* rows[] = {"3", "1", "2", "2"};
    const char* times[] = {"20", "0", "10", "10"};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(records[k].at("row"), rows[k]);
        EXPECT_EQ(records[k].at("time(s)"), times[k]);
    }
    EXPECT_NEAR(number(records[0], "semi_major_axis(km)"), 7000, 1e-6);
    EXPECT_NEAR(number(records[1], "true_anomaly(deg)"), 28.45, 0.01);
    EXPECT_NEAR(number(records[2], "true_anomaly(deg)"), 360 - 28.45, 0.01);
}

TEST_F(OrbitTool, TextAndJsonCarryTheSameElements) {
    const State circular = {20, {7000, 0, 0}, {0, std::sqrt(mu / 7000), 0}};
    write_file(dir / "run_dynamics_2.csv", trajectory_text({curtis_4_3, circular}));
    const RunResult text = run_in(dir.path(), QUORVANE_ORBIT_EXE, "run_dynamics_2.csv");
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("run_dynamics_2.csv, row 2\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  semi-major axis                            7000.000 km\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  success_orbit                                   yes\n"),
              std::string::npos)
        << text.out;

    const RunResult json =
        run_in(dir.path(), QUORVANE_ORBIT_EXE, "--format json --row 1 --row 2 run_dynamics_2.csv");
    EXPECT_EQ(json.status, 0);
    picojson::value value;
    ASSERT_EQ(picojson::parse(value, json.out), "") << json.out;
    const picojson::array& records = value.get<picojson::array>();
    ASSERT_EQ(records.size(), 2u);
    const picojson::object& curtis = records[0].get<picojson::object>();
    EXPECT_EQ(curtis.at("file").get<std::string>(), "run_dynamics_2.csv");
    EXPECT_NEAR(curtis.at("eccentricity").get<double>(), 0.1712, 1e-4);
    EXPECT_TRUE(curtis.at("success_orbit").get<bool>());
    // A circular orbit has no perigee to measure a true anomaly from: null, not a number.
    const picojson::object& circle = records[1].get<picojson::object>();
    EXPECT_TRUE(circle.at("true_anomaly(deg)").is<picojson::null>());
    EXPECT_NEAR(circle.at("perigee_altitude(km)").get<double>(), 7000 - 6378.137, 1e-6);
}

TEST_F(OrbitTool, BadFilesGiveOneLineNamingTheFile) {
    const std::string header = trajectory_text({});
    struct Case {
        const char* file;
        const char* content;  // nullptr: no such file
        const char* options;
        const char* says;
    };
    const std::string bad_number = header + "x" + std::string(58, ',') + "\n";
    const std::string short_row = header + "1,2,3,\n";
    const std::string one_row = trajectory_text({curtis_4_3});
    const Case cases[] = {
        {"missing.csv", nullptr, "", "cannot open"},
        {"table.csv", "time[s],thrust vac[N]\n0,1000\n", "", "not a trajectory file"},
        {"empty.csv", "", "", "empty file"},
        {"header_only.csv", header.c_str(), "", "no data rows"},
        {"bad_number.csv", bad_number.c_str(), "", "not a number"},
        {"short_row.csv", short_row.c_str(), "", "line 2 has 3 values"},
        {"one_row.csv", one_row.c_str(), "--row 2", "no row 2"},
        {"one_row.csv", one_row.c_str(), "--time 5", "outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.content) write_file(dir / c.file, c.content);
        const RunResult result =
            run_in(dir.path(), QUORVANE_ORBIT_EXE, std::string(c.options) + " " + c.file);
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.file), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
}

// A run summary listing trajectory files (name, rows); the orbit report reads nothing else of it.
std::string summary_text(const std::vector<std::pair<std::string, int>>& files) {
    std::string flights;
    for (const auto& [file, rows] : files)
        flights += std::string(flights.empty() ? "" : ", ") + "{\"name\": \"stage 1\", " +
                   "\"trajectory_file\": \"" + file + "\", \"rows\": " + std::to_string(rows) +
                   ", \"end\": {\"kind\": \"airborne\"}}";
    return "{\"name\": \"run\", \"status\": \"ok\", \"flights\": [" + flights + "]}";
}

// A run directory stands for the files its summary lists: a stale file of an earlier run beside
// them is left out. Without a summary every file of the run is reported, and a line says so.
TEST_F(OrbitTool, RunDirectoryTakesItsFilesFromTheRunSummary) {
    const State circular = {20, {7000, 0, 0}, {0, std::sqrt(mu / 7000), 0}};
    fs::create_directories(dir / "output");
    write_file(dir / "output" / "run_dynamics_1.csv", trajectory_text({curtis_4_3, circular}));
    write_file(dir / "output" / "run_dynamics_2.csv", trajectory_text({curtis_4_3}));
    RunResult result = run_in(dir.path(), QUORVANE_ORBIT_EXE, "--format csv .");
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::map<std::string, std::string>> records = csv_records(result.out);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].at("file"), "output/run_dynamics_2.csv");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find("output: no run summary (run_summary.json)"), std::string::npos)
        << result.err;

    write_file(dir / "output" / "run_summary.json",
               summary_text({{"output/run_dynamics_1.csv", 2}}));
    for (const char* argument : {".", "output", "--name run ."}) {
        SCOPED_TRACE(argument);
        result = run_in(dir.path(), QUORVANE_ORBIT_EXE, std::string("--format csv ") + argument);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        records = csv_records(result.out);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].at("file"), "output/run_dynamics_1.csv");
        EXPECT_NEAR(number(records[0], "semi_major_axis(km)"), 7000, 1e-6);
    }
}

TEST_F(OrbitTool, BadRunDirectoriesGiveOneLineNamingTheFile) {
    const std::string one_row = trajectory_text({curtis_4_3});
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // under output/
        const char* says;
    };
    const Case cases[] = {
        {"nothing", {{"notes.txt", "x"}}, "no run summary and no trajectory files"},
        {"invalid JSON", {{"run_summary.json", "{\"flights\": ["}}, "invalid JSON"},
        {"nested too deep", {{"run_summary.json", std::string(5000, '[')}}, "nested deeper"},
        {"no flights", {{"run_summary.json", "{\"name\": \"run\"}"}}, "flights must be a list"},
        {"file missing",
         {{"run_summary.json", summary_text({{"output/run_dynamics_1.csv", 1}})}},
         "run_dynamics_1.csv: cannot open"},
        {"file of another run",
         {{"run_summary.json", summary_text({{"output/run_dynamics_1.csv", 4}})},
          {"run_dynamics_1.csv", one_row}},
         "run_dynamics_1.csv: 1 rows where the run summary states 4"},
        {"several summaries",
         {{"a_summary.json", "{}"}, {"b_summary.json", "{}"}},
         "summaries of several runs (a, b)"},
        {"several runs",
         {{"a_dynamics_1.csv", one_row}, {"b_dynamics_1.csv", one_row}},
         "trajectory files of several runs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run = dir / c.name;
        fs::create_directories(run / "output");
        for (const auto& [file, content] : c.files) write_file(run / "output" / file, content);
        const RunResult result =
            run_in(dir.path(), QUORVANE_ORBIT_EXE, std::string("'") + c.name + "'");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
}

}  // namespace
