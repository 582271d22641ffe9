// End-to-end flights of small parameter files, checked against closed-form physics where it
// exists (free fall under gravity, the rocket equation with the reported losses).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "support.hpp"

namespace {

constexpr int kColumns = 58;

// One trajectory file: the header and the rows as numbers, columns looked up by name.
struct Trajectory {
    std::vector<std::string> names;
    std::vector<std::vector<double>> rows;
    std::vector<std::string> lines;  // data lines as written

    double at(std::size_t row, const std::string& name) const {
        for (std::size_t c = 0; c < names.size(); ++c) {
            if (names[c] == name) return rows.at(row).at(c);
        }
        ADD_FAILURE() << "no column " << name;
        return NAN;
    }
    std::vector<double> column(const std::string& name) const {
        std::vector<double> values;
        for (std::size_t r = 0; r < rows.size(); ++r) values.push_back(at(r, name));
        return values;
    }
};

Trajectory read_trajectory(const fs::path& path) {
    Trajectory trajectory;
    std::istringstream text(read_file(path));
    std::string line;
    std::getline(text, line);
    std::istringstream header(line);
    for (std::string name; std::getline(header, name, ',');) trajectory.names.push_back(name);
    while (std::getline(text, line)) {
        trajectory.lines.push_back(line);
        std::vector<double> row;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) row.push_back(std::stod(cell));
        trajectory.rows.push_back(row);
    }
    return trajectory;
}

// Writes the parameter document into a fresh directory and flies it.
struct Flight {
    TempDir dir;
    RunResult result;
    Flight(const std::string& name, const picojson::value& parameters) : dir(name) {
        write_file(dir / "param.json", parameters.serialize(true));
        result = run_in(dir.path(), QUORVANE_EXE, "param.json");
    }
    Trajectory trajectory(const std::string& file) const {
        return read_trajectory(dir / ("output/" + file));
    }
};

picojson::object& stage1(picojson::value& p) { return object_at(p, {"stage1"}); }
picojson::object& condition(picojson::value& p) { return object_at(p, {"calculate condition"}); }

// A second stage (a copy of stage 1 with another mass) separating at `separation`.
void add_second_stage(picojson::value& p, double separation, double mass) {
    picojson::object second = stage1(p);
    second["mass initial[kg]"] = picojson::value(mass);
    stage1(p)["stage"] =
        picojson::value(picojson::object{{"following stage exist?(bool)", picojson::value(true)},
                                         {"separation time[s]", picojson::value(separation)}});
    p.get<picojson::object>()["stage2"] = picojson::value(second);
}

void add_dumping_product(picojson::value& p, double time, double mass,
                         const char* stage = "stage1") {
    object_at(p, {stage})["dumping product"] = picojson::value(
        picojson::object{{"dumping product exist?(bool)", picojson::value(true)},
                         {"dumping product separation time[s]", picojson::value(time)},
                         {"dumping product mass[kg]", picojson::value(mass)},
                         {"dumping product ballistic coefficient[kg/m2]", picojson::value(50.0)},
                         {"additional speed at dumping NED[m/s,m/s,m/s]",
                          picojson::value(picojson::array{
                              picojson::value(0.0), picojson::value(0.0), picojson::value(0.0)})}});
}

std::vector<double> times_of(const Trajectory& t) { return t.column("time(s)"); }

}  // namespace

TEST(Flight, ConsoleLinesFileAndHeader) {
    Flight flight("console", minimal_parameters());
    ASSERT_EQ(flight.result.status, 0) << flight.result.err;
    const std::string& out = flight.result.out;
    EXPECT_EQ(out.rfind("Hello, Quorvane! version:0.40\n", 0), 0u);
    EXPECT_NE(
        out.find(std::string(43, ' ') + "\r1 stage impact point [deg]:\t0.000000\t0.000000\n"),
        std::string::npos);
    EXPECT_NE(out.find("\rmax altitude[m]:\t") == std::string::npos
                  ? out.find("\nmax altitude[m]:\t")
                  : out.find("max altitude[m]:\t"),
              std::string::npos);
    EXPECT_NE(out.find("\nmax downrange[m]:\t"), std::string::npos);
    EXPECT_NE(out.find("\nSimulation Success!\nProcessing time: "), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 6), "[ms]\n\n");

    const std::string file = read_file(flight.dir / "output/test_dynamics_1.csv");
    const std::string header = file.substr(0, file.find('\n'));
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), kColumns - 1);
    EXPECT_EQ(header.rfind("time(s),mass(kg),thrust(N),lat(deg),lon(deg),altitude(m),", 0), 0u);
    const std::string last_names = "is_powered(1=powered 0=free),is_separated(1=already 0=still)";
    EXPECT_EQ(header.substr(header.size() - last_names.size()), last_names);
    const Trajectory trajectory = flight.trajectory("test_dynamics_1.csv");
    ASSERT_EQ(trajectory.rows.size(), 21u);  // 0 .. 20 s at 1 s
    for (const std::string& line : trajectory.lines) {
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), kColumns);
        EXPECT_EQ(line.back(), ',');
    }
    // Powered for the first 10 s, free afterwards; not separated (no following stage).
    EXPECT_EQ(trajectory.at(9, "is_powered(1=powered 0=free)"), 1);
    EXPECT_EQ(trajectory.at(10, "is_powered(1=powered 0=free)"), 0);
    EXPECT_EQ(trajectory.at(20, "is_separated(1=already 0=still)"), 0);
}

TEST(Flight, RunWithoutStages) {
    picojson::value p = minimal_parameters();
    p.get<picojson::object>().erase("stage1");
    Flight empty("empty", p);
    EXPECT_EQ(empty.result.status, 0);
    EXPECT_NE(
        empty.result.out.find("max altitude[m]:\t0\nmax downrange[m]:\t0\nSimulation Success!\n"),
        std::string::npos);
    EXPECT_FALSE(fs::exists(empty.dir / "output"));
}

TEST(Flight, LaunchStateOnThePad) {
    Flight flight("pad", minimal_parameters());
    const Trajectory t = flight.trajectory("test_dynamics_1.csv");
    EXPECT_EQ(t.at(0, "time(s)"), 0);
    EXPECT_EQ(t.at(0, "mass(kg)"), 1000);
    EXPECT_NEAR(t.at(0, "lat(deg)"), 35.0, 1e-9);
    EXPECT_NEAR(t.at(0, "lon(deg)"), 139.0, 1e-9);
    EXPECT_NEAR(t.at(0, "altitude(m)"), 10.0, 1e-3);
    EXPECT_EQ(t.at(0, "downrange(m)"), 0);
    // At rest on the pad the inertial velocity is the Earth's rotation: omega x r.
    const double omega = 7.2921159e-05;
    const double vx = -omega * t.at(0, "pos_ECI_Y(m)"), vy = omega * t.at(0, "pos_ECI_X(m)");
    EXPECT_NEAR(t.at(0, "vel_ECI_X(m/s)"), vx, 1e-5 * std::abs(vx));
    EXPECT_NEAR(t.at(0, "vel_ECI_Y(m/s)"), vy, 1e-5 * std::abs(vy));
    EXPECT_EQ(t.at(0, "vel_ECI_Z(m/s)"), 0);
    EXPECT_EQ(t.at(0, "inertial velocity(m/s)"), std::trunc(std::hypot(vx, vy)));
}

// Boundaries on and off the output grid: rows at t_start + k dt per segment, never twice.
TEST(Flight, TimeColumnAcrossSegments) {
    struct Case {
        double dt, burn_end, separation;
        std::vector<double> stage1_times;  // expected first rows of stage 1 around the boundaries
    };
    picojson::value p = minimal_parameters();
    condition(p)["time step for output[s]"] = picojson::value(0.4);
    condition(p)["end time[s]"] = picojson::value(3.0);
    object_at(p, {"stage1", "thrust"})["burn end time(time of each stage)[s]"] =
        picojson::value(1.0);
    add_second_stage(p, 2.1, 100.0);
    Flight flight("times", p);
    ASSERT_EQ(flight.result.status, 0) << flight.result.err;
    // Segments [0, 1], [1, 2.1], [2.1, 3], [3, 3] (dump at 1e100 and end coincide): the
    // boundaries are off the 0.4 grid, so each later segment writes its start row.
    const std::vector<double> expected1 = {0, 0.4, 0.8, 1, 1.4, 1.8, 2.1, 2.5, 2.9, 3};
    const std::vector<double> times1 = times_of(flight.trajectory("test_dynamics_1.csv"));
    ASSERT_EQ(times1.size(), expected1.size());
    for (std::size_t i = 0; i < times1.size(); ++i) EXPECT_NEAR(times1[i], expected1[i], 1e-12);
    // Stage 2 starts at the separation time; its burn ends at 2.1 + 1: beyond the end time.
    const std::vector<double> expected2 = {2.1, 2.5, 2.9, 3};
    const std::vector<double> times2 = times_of(flight.trajectory("test_dynamics_2.csv"));
    ASSERT_EQ(times2.size(), expected2.size());
    for (std::size_t i = 0; i < times2.size(); ++i) EXPECT_NEAR(times2[i], expected2[i], 1e-12);

    // A boundary on the grid is written once: burn end at 2 with dt 1.
    picojson::value q = minimal_parameters();
    object_at(q, {"stage1", "thrust"})["burn end time(time of each stage)[s]"] =
        picojson::value(2.0);
    condition(q)["end time[s]"] = picojson::value(4.0);
    Flight grid("grid", q);
    const std::vector<double> times = times_of(grid.trajectory("test_dynamics_1.csv"));
    EXPECT_EQ(times, (std::vector<double>{0, 1, 2, 3, 4}));
}

// Kept for compatibility: the boundary after the burn is the stage start plus the sum of the two
// burn keys, the burn end only with a burn start of 0. Here the engine burns from 0.5 to 1 s,
// and the off-grid row comes at 1.5 s, not at the cut-off.
TEST(Flight, SegmentBoundaryAtTheSumOfTheBurnKeys) {
    picojson::value p = minimal_parameters();
    condition(p)["time step for output[s]"] = picojson::value(0.4);
    condition(p)["end time[s]"] = picojson::value(2.5);
    object_at(p, {"launch"})["velocity NED[m/s]"] = picojson::value(
        picojson::array{picojson::value(0.0), picojson::value(0.0), picojson::value(-50.0)});
    picojson::object& thrust = object_at(p, {"stage1", "thrust"});
    thrust["burn start time(time of each stage)[s]"] = picojson::value(0.5);
    thrust["burn end time(time of each stage)[s]"] = picojson::value(1.0);
    Flight flight("burn_keys", p);
    ASSERT_EQ(flight.result.status, 0) << flight.result.err;
    const Trajectory t = flight.trajectory("test_dynamics_1.csv");
    const std::vector<double> expected = {0, 0.4, 0.8, 1.2, 1.5, 1.9, 2.3, 2.5};
    const std::vector<double> times = times_of(t);
    ASSERT_EQ(times.size(), expected.size());
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], expected[i], 1e-12);
    EXPECT_EQ(t.column("is_powered(1=powered 0=free)"),
              (std::vector<double>{0, 0, 1, 0, 0, 0, 0, 0}));
}

TEST(Flight, SeparationAndJettisonMasses) {
    picojson::value p = minimal_parameters();
    condition(p)["end time[s]"] = picojson::value(8.0);
    add_second_stage(p, 4.0, 300.0);
    add_dumping_product(p, 2.0, 25.0);
    Flight flight("masses", p);
    ASSERT_EQ(flight.result.status, 0) << flight.result.err;
    const Trajectory s1 = flight.trajectory("test_dynamics_1.csv");
    const Trajectory s2 = flight.trajectory("test_dynamics_2.csv");
    const Trajectory dump = flight.trajectory("test_dynamics_1_dump.csv");
    const double m_dot = 20000 / 250.0 / 9.80665;
    // Row k at k seconds; the jettison at 2 s and the separation at 4 s act after their rows.
    EXPECT_NEAR(s1.at(2, "mass(kg)"), 1000 - 2 * m_dot, 1e-4);
    EXPECT_NEAR(s1.at(3, "mass(kg)"), 1000 - 3 * m_dot - 25, 1e-4);
    EXPECT_NEAR(s1.at(5, "mass(kg)"), 1000 - 5 * m_dot - 25 - 300, 1e-4);
    // Stage 2 starts from the separation state: same position and velocity as stage 1's row.
    EXPECT_EQ(s2.at(0, "time(s)"), 4);
    EXPECT_EQ(s2.at(0, "mass(kg)"), 300);
    for (const char* name : {"pos_ECI_X(m)", "pos_ECI_Y(m)", "pos_ECI_Z(m)", "vel_ECI_X(m/s)",
                             "vel_ECI_Y(m/s)", "vel_ECI_Z(m/s)"}) {
        EXPECT_EQ(s2.at(0, name), s1.at(4, name)) << name;
    }
    // The product flies from its jettison time with its own mass, ballistic and unpowered.
    EXPECT_EQ(dump.at(0, "time(s)"), 2);
    EXPECT_EQ(dump.at(0, "mass(kg)"), 25);
    EXPECT_EQ(dump.at(0, "pos_ECI_Z(m)"), s1.at(2, "pos_ECI_Z(m)"));
    for (std::size_t r = 0; r < dump.rows.size(); ++r) {
        EXPECT_EQ(dump.at(r, "mass(kg)"), 25);
        EXPECT_EQ(dump.at(r, "thrust(N)"), 0);
    }
    // Impact lines: stages in order, then the product under its stage's number.
    const std::string& out = flight.result.out;
    const auto first = out.find("1 stage impact point"), second = out.find("2 stage impact point"),
               product = out.find("1 stage dumping product impact point [deg]:\t");
    EXPECT_LT(first, second);
    EXPECT_LT(second, product);
    EXPECT_NE(product, std::string::npos);
}

// A jettison on the burn-end boundary queues one product and subtracts its mass once.
TEST(Flight, JettisonOnAnotherBoundaryHappensOnce) {
    picojson::value p = minimal_parameters();
    add_dumping_product(p, 10.0, 40.0);
    Flight flight("once", p);
    ASSERT_EQ(flight.result.status, 0) << flight.result.err;
    const Trajectory s1 = flight.trajectory("test_dynamics_1.csv");
    EXPECT_NEAR(s1.at(11, "mass(kg)"), 1000 - 10 * 20000 / 250.0 / 9.80665 - 40, 1e-4);
    const std::string& out = flight.result.out;
    EXPECT_EQ(out.find("dumping product impact point"), out.rfind("dumping product impact point"));
}

TEST(Flight, FollowingStageThatCannotStart) {
    picojson::value p = minimal_parameters();
    add_second_stage(p, 500.0, 100.0);  // after the end time of 20 s
    add_dumping_product(p, 5.0, 10.0);
    Flight flight("nostart", p);
    EXPECT_EQ(flight.result.status, 0);
    EXPECT_NE(flight.result.out.find("stage 2 not flown: stage 1 did not reach its separation "
                                     "time 500 s before its end time 20 s\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(flight.dir / "output/test_dynamics_2.csv"));
    EXPECT_TRUE(fs::exists(flight.dir / "output/test_dynamics_1_dump.csv"));
    EXPECT_NE(flight.result.out.find("Simulation Success!"), std::string::npos);

    // The last record announcing a following stage keeps its mass at its separation.
    picojson::value q = minimal_parameters();
    stage1(q)["stage"] =
        picojson::value(picojson::object{{"following stage exist?(bool)", picojson::value(true)},
                                         {"separation time[s]", picojson::value(5.0)}});
    Flight last("lastsep", q);
    EXPECT_EQ(last.result.status, 0);
    const Trajectory t = last.trajectory("test_dynamics_1.csv");
    EXPECT_NEAR(t.at(6, "mass(kg)"), 1000 - 6 * 20000 / 250.0 / 9.80665, 1e-4);
    EXPECT_EQ(t.at(5, "is_separated(1=already 0=still)"), 1);
}

// Free fall from rest 500 m above the equator, drag-free: t = sqrt(2 h / g) with the apparent
// gravity of the rotating Earth (the J2 gravity less the centrifugal acceleration omega^2 r).
TEST(Flight, VacuumDropMatchesFreeFall) {
    picojson::value p = minimal_parameters();
    object_at(p, {"launch"})["position LLH[deg,deg,m]"] = picojson::value(
        picojson::array{picojson::value(0.0), picojson::value(0.0), picojson::value(500.0)});
    object_at(p, {"stage1", "thrust"})["burn end time(time of each stage)[s]"] =
        picojson::value(0.0);
    object_at(p, {"stage1", "aero"})["ballistic coefficient(ballistic flight mode)[kg/m2]"] =
        picojson::value(1e30);
    condition(p)["time step for output[s]"] = picojson::value(0.01);
    Flight flight("drop", p);
    ASSERT_EQ(flight.result.status, 0) << flight.result.err;
    const Trajectory t = flight.trajectory("test_dynamics_1.csv");
    const double r = 6378135.0 + 500;
    const double omega = 7.2921159e-05;
    const double g = 3.986004e14 / r / r * (1 + 0.001623945) - omega * omega * r;
    const double expected = std::sqrt(2 * 500 / g);
    const double last_time = t.rows.back()[0];
    EXPECT_GT(last_time, expected - 0.01);  // the last row above the ground
    EXPECT_LE(last_time, expected);
    // Energy per unit mass is conserved along the fall (uniform gravity over 500 m to 1e-4).
    for (std::size_t r = 0; r < t.rows.size(); r += 100) {
        const double v = std::abs(t.at(r, "vel_NED_Z(m/s)"));
        const double h = t.at(r, "altitude(m)");
        EXPECT_NEAR(0.5 * v * v + g * h, g * 500, 1e-4 * g * 500);
    }
    EXPECT_NE(flight.result.out.find("1 stage impact point [deg]:\t0.0000"), std::string::npos);
}

// Straight up with no wind: the speed at burn-out is the ideal rocket-equation speed less the
// gravity, drag and back-pressure losses that the file reports.
TEST(Flight, BurnMatchesRocketEquationLessLosses) {
    picojson::value p = minimal_parameters();
    condition(p)["time step for output[s]"] = picojson::value(0.01);
    condition(p)["end time[s]"] = picojson::value(10.0);
    Flight flight("rocketeq", p);
    ASSERT_EQ(flight.result.status, 0) << flight.result.err;
    const Trajectory t = flight.trajectory("test_dynamics_1.csv");
    const std::size_t last = t.rows.size() - 1;
    const double m0 = t.at(0, "mass(kg)"), m1 = t.at(last, "mass(kg)");
    double losses = 0;
    for (std::size_t r = 1; r <= last; ++r) {
        const double dt = t.at(r, "time(s)") - t.at(r - 1, "time(s)");
        auto loss = [&](std::size_t i) {
            return t.at(i, "loss_gravity(m/s2)") + t.at(i, "loss_aerodynamics(m/s2)") +
                   t.at(i, "loss_thrust(m/s2)");
        };
        losses += 0.5 * (loss(r) + loss(r - 1)) * dt;
    }
    const double ideal = 250 * 9.80665 * std::log(m0 / m1);
    const double speed = -t.at(last, "vel_NED_Z(m/s)");
    EXPECT_GT(losses, 0.3 * ideal);  // the losses are substantial, so the check has teeth
    EXPECT_NEAR(speed, ideal - losses, 0.002 * ideal);
}

TEST(Flight, OutputDirectoryIsCreatedOrReported) {
    Flight flight("mkdir", minimal_parameters());
    EXPECT_TRUE(fs::exists(flight.dir / "output/test_dynamics_1.csv"));

    // ./output is a plain file: the run's lock file cannot be created in it.
    TempDir dir("blocked");
    write_file(dir / "output", "");
    write_file(dir / "param.json", minimal_parameters().serialize());
    const RunResult blocked = run_in(dir.path(), QUORVANE_EXE, "param.json");
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(
        blocked.err.rfind(
            "ERROR: cannot create lock file \"./output/test.lock\" for run \"test\"", 0),
        0u)
        << blocked.err;
    EXPECT_EQ(blocked.out.find("Simulation Success!"), std::string::npos);
}

// A stage on the ground before its jettison time has no jettison state: no product is flown.
TEST(Flight, NoDumpingProductFromAStageOnTheGround) {
    picojson::value p = minimal_parameters();
    object_at(p, {"stage1", "thrust"})["burn end time(time of each stage)[s]"] =
        picojson::value(0.0);
    add_dumping_product(p, 5.0, 10.0);
    Flight flight("grounded", p);
    EXPECT_EQ(flight.result.status, 0);
    EXPECT_NE(flight.result.out.find("stage 1 dumping product not flown: the stage was below the "
                                     "ground at its jettison time 5 s\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(flight.dir / "output/test_dynamics_1_dump.csv"));
    EXPECT_EQ(flight.result.out.find("dumping product impact point"), std::string::npos);
}

namespace {

void set_launch(picojson::value& p, double lat, double lon, double alt) {
    object_at(p, {"launch"})["position LLH[deg,deg,m]"] = picojson::value(
        picojson::array{picojson::value(lat), picojson::value(lon), picojson::value(alt)});
}

// The number after `label` on the console.
double console_value(const std::string& out, const std::string& label) {
    const std::size_t at = out.find(label);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no \"" << label << "\" in " << out;
        return NAN;
    }
    return std::stod(out.substr(at + label.size()));
}

std::pair<double, double> impact_point(const std::string& out) {
    const std::string label = "1 stage impact point [deg]:\t";
    const std::size_t at = out.find(label);
    if (at == std::string::npos) return {NAN, NAN};
    std::istringstream numbers(out.substr(at + label.size()));
    double lat = NAN, lon = NAN;
    numbers >> lat >> lon;
    return {lat, lon};
}

// Coasting in vacuum from `height` with a horizontal speed north: its crossing of the ground.
picojson::value vacuum_coast(double height, double north_speed, double dt) {
    picojson::value p = minimal_parameters();
    set_launch(p, 35.0, 139.0, height);
    object_at(p, {"launch"})["velocity NED[m/s]"] = picojson::value(picojson::array{
        picojson::value(north_speed), picojson::value(0.0), picojson::value(0.0)});
    object_at(p, {"stage1", "thrust"})["burn end time(time of each stage)[s]"] =
        picojson::value(0.0);
    object_at(p, {"stage1", "aero"})["ballistic coefficient(ballistic flight mode)[kg/m2]"] =
        picojson::value(1e30);
    condition(p)["time step for output[s]"] = picojson::value(dt);
    return p;
}

}  // namespace

// The pad is never below the ground, at sea level or below it: a launch at 0 m flies like one at
// 1 mm, one at -10 m lands at -10 m, and a vehicle too heavy to lift off lands on the pad.
TEST(Ground, LaunchAltitudes) {
    std::map<std::string, std::pair<double, double>> impacts;
    std::map<std::string, std::size_t> rows;
    for (const auto& [name, altitude] : std::vector<std::pair<std::string, double>>{
             {"zero", 0.0}, {"mm", 0.001}, {"below", -10.0}}) {
        picojson::value p = minimal_parameters();
        set_launch(p, 35.0, 139.0, altitude);
        Flight flight("pad_" + name, p);
        ASSERT_EQ(flight.result.status, 0) << name << flight.result.err;
        const Trajectory t = flight.trajectory("test_dynamics_1.csv");
        rows[name] = t.rows.size();
        impacts[name] = impact_point(flight.result.out);
        EXPECT_NEAR(t.rows.front()[5], altitude, 1e-6) << name;
        // At or below the ellipsoid the impact point is the point itself, never NaN.
        if (altitude <= 0) {
            EXPECT_NEAR(t.at(0, "IIP_lat(deg)"), 35.0, 1e-9) << name;
            EXPECT_NEAR(t.at(0, "IIP_lon(deg)"), 139.0, 1e-9) << name;
        }
        EXPECT_GE(t.column("altitude(m)").back(), std::min(0.0, altitude) - 0.001) << name;
        EXPECT_GT(console_value(flight.result.out, "max altitude[m]:\t"), 500) << name;
    }
    EXPECT_GT(rows["zero"], 10u);
    EXPECT_EQ(rows["zero"], rows["mm"]);
    EXPECT_NEAR(impacts["zero"].first, impacts["mm"].first, 1e-6);
    EXPECT_NEAR(impacts["zero"].second, impacts["mm"].second, 1e-6);
    EXPECT_GT(rows["below"], 10u);

    picojson::value heavy = minimal_parameters();
    set_launch(heavy, 35.0, 139.0, 0.0);
    stage1(heavy)["mass initial[kg]"] = picojson::value(1e6);
    Flight grounded("pad_heavy", heavy);
    ASSERT_EQ(grounded.result.status, 0) << grounded.result.err;
    EXPECT_NE(grounded.result.out.find("1 stage impact point [deg]:\t35.000000\t139.000000\n"),
              std::string::npos)
        << grounded.result.out;
    EXPECT_EQ(grounded.trajectory("test_dynamics_1.csv").rows.size(), 1u);
    EXPECT_EQ(grounded.result.err.rfind("warning: stage 1: the vehicle, at rest on no pad, sinks "
                                        "0.001 m below its launch point, to the ground,",
                                        0),
              0u)
        << grounded.result.err;
}

// The impact point is the crossing of the flown path with the ground, whatever the output step:
// a vacuum coast from 100 m at 100 m/s north lands 100 m/s x sqrt(2 h / g) north of the pad.
TEST(Ground, ImpactAtTheCrossing) {
    const double h = 100.001;  // to the ground 1 mm below sea level
    const double g = 9.797;    // apparent gravity at 35 deg on the ground (J2 and centrifugal)
    const double fall_time = std::sqrt(2 * h / g);
    const double meridian_radius = 6356752.314245179 * 6356752.314245179 / 6378137.0 /
                                   std::pow(1 - 0.00669438 * std::pow(std::sin(35 * M_PI / 180), 2), 1.5);
    const double expected_lat = 35.0 + 100.0 * fall_time / meridian_radius * 180 / M_PI;
    const double one_metre = 1 / meridian_radius * 180 / M_PI;  // [deg]
    std::vector<double> lats;
    for (double dt : {0.01, 0.1, 1.0, 10.0}) {
        Flight flight("crossing", vacuum_coast(100.0, 100.0, dt));
        ASSERT_EQ(flight.result.status, 0) << flight.result.err;
        const auto [lat, lon] = impact_point(flight.result.out);
        // Gravity is known here to 0.1 %, a 0.2 m error in 450 m of travel.
        EXPECT_NEAR(lat, expected_lat, one_metre) << "dt " << dt;
        EXPECT_NEAR(lon, 139.0, 2 * one_metre) << "dt " << dt;  // Coriolis drift: 0.15 m east
        lats.push_back(lat);
        // The summary holds the flown path only: the pad and a path that only falls.
        EXPECT_EQ(console_value(flight.result.out, "max altitude[m]:\t"), 100.0);
        EXPECT_NEAR(console_value(flight.result.out, "max downrange[m]:\t"), 100 * fall_time, 1);
    }
    for (double lat : lats) EXPECT_NEAR(lat, lats.front(), 0.1 * one_metre);
}

// A boundary off the output grid writes its own row: the jettison at 2.5 s shows the mass drop,
// and the next segment's rows follow on its own grid.
TEST(Ground, RowAtAnOffGridEvent) {
    picojson::value p = minimal_parameters();
    add_dumping_product(p, 2.5, 100.0);
    Flight flight("offgrid", p);
    ASSERT_EQ(flight.result.status, 0) << flight.result.err;
    const Trajectory t = flight.trajectory("test_dynamics_1.csv");
    const std::vector<double> times = times_of(t);
    const std::vector<double> expected = {0, 1, 2, 2.5, 3.5, 4.5};
    ASSERT_GE(times.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(times[i], expected[i], 1e-12);
    // 20 kN at Isp 250 s burns 8.1566 kg/s; the product leaves with 100 kg at 2.5 s.
    const double m_dot = 20000 / 250 / 9.80665;
    EXPECT_NEAR(t.at(3, "mass(kg)"), 1000 - m_dot * 2.5 - 100, 1e-4);
    EXPECT_NEAR(t.at(4, "mass(kg)"), 1000 - m_dot * 3.5 - 100, 1e-4);
    EXPECT_NEAR(flight.trajectory("test_dynamics_1_dump.csv").at(0, "time(s)"), 2.5, 1e-12);
}

// A state that stops being finite ends the run with an error naming it; the rows stay.
TEST(Ground, NonFiniteStateIsAnError) {
    struct Case {
        const char* name;
        const char* group;
        const char* key;
        double value;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"isp", "thrust", "const Isp vac[s]", 0.0,
         "ERROR: stage 1: the mass flow is not finite at t = 0 s\n"},
    };
    for (const Case& c : cases) {
        picojson::value p = minimal_parameters();
        object_at(p, {"stage1", c.group})[c.key] = picojson::value(c.value);
        condition(p)["end time[s]"] = picojson::value(150.0);
        Flight flight(std::string("nonfinite_") + c.name, p);
        EXPECT_EQ(flight.result.status, 1) << c.name;
        EXPECT_NE(flight.result.err.find(c.message), std::string::npos)
            << c.name << ": " << flight.result.err;
        EXPECT_EQ(flight.result.out.find("Simulation Success!"), std::string::npos) << c.name;
        EXPECT_GE(flight.trajectory("test_dynamics_1.csv").rows.size(), 1u) << c.name;
    }
}

// A launch from either pole flies, and the progress line only moves forwards.
TEST(Ground, PoleLaunchAndProgress) {
    for (double lat : {90.0, -90.0}) {
        picojson::value p = minimal_parameters();
        set_launch(p, lat, 0.0, 10.0);
        condition(p)["end time[s]"] = picojson::value(60.0);
        condition(p)["time step for output[s]"] = picojson::value(0.1);
        Flight flight("pole", p);
        ASSERT_EQ(flight.result.status, 0) << flight.result.err;
        const Trajectory t = flight.trajectory("test_dynamics_1.csv");
        EXPECT_GT(t.rows.size(), 100u) << lat;
        EXPECT_NEAR(t.at(0, "altitude(m)"), 10.0, 1e-6) << lat;
        const double max_altitude = console_value(flight.result.out, "max altitude[m]:\t");
        EXPECT_GT(max_altitude, 500) << lat;
        EXPECT_LT(max_altitude, 600) << lat;

        std::vector<double> shown;
        std::istringstream out(flight.result.out);
        for (std::string piece; std::getline(out, piece, '\r');) {
            const std::size_t at = piece.rfind('\n');
            const std::string line = at == std::string::npos ? piece : piece.substr(at + 1);
            if (line.find("sec / ") != std::string::npos) shown.push_back(std::stod(line));
        }
        // It lands after 21 s: nothing is shown after that, and nothing out of order before.
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << lat;
        EXPECT_EQ(shown.front(), 0) << lat;
        EXPECT_EQ(shown.back(), 20) << lat;
    }
}

// Faults that change outputs by far less than a golden file shows, each against its closed form.
namespace {

// The events of flight `flight` in the run's summary file, by name: their times [s].
std::vector<double> event_times(const fs::path& summary, std::size_t flight,
                                const std::string& name) {
    picojson::value value;
    EXPECT_EQ(picojson::parse(value, read_file(summary)), "");
    std::vector<double> times;
    const picojson::array& flights = value.get("flights").get<picojson::array>();
    for (const picojson::value& event : flights.at(flight).get("events").get<picojson::array>()) {
        if (event.get("event").get<std::string>() == name) {
            times.push_back(event.get("time_s").get<double>());
        }
    }
    return times;
}

}  // namespace

// A drop from rest 10 km above 35 deg N, drag-free, under each gravity model: the Coriolis
// deflection to the east of (1/3) omega g t^3 cos(lat) = (2/3) omega h t cos(lat) under both;
// gravity along the vertical leaves the centrifugal term unbalanced, a drift of
// omega^2 p sin(lat) t^2 / 2 towards the equator (p the distance from the axis), which the
// gravitation of the potential balances (its departure from WGS84 normal gravity, below
// 1.2e-4 m/s2, would move the point by 0.12 m at most).
TEST(Flight, VacuumDropUnderEachGravityModel) {
    const double pi = 3.141592653589793, omega = 7.2921159e-05;
    const double height = 10e3, lat = 35.0 / 180 * pi, s = std::sin(lat);
    const double a = 6378137.0, e2 = 0.00669437999013;  // WGS84
    const double n = a / std::sqrt(1 - e2 * s * s);     // prime-vertical radius [m]
    const double m = n * (1 - e2) / (1 - e2 * s * s);   // meridian radius [m]
    const double p = (n + height / 2) * std::cos(lat);  // from the axis at mid-fall [m]
    for (const bool along_vertical : {true, false}) {
        SCOPED_TRACE(along_vertical);
        picojson::value params = vacuum_coast(height, 0.0, 1.0);  // from 35 deg N, 139 deg E
        condition(params)["end time[s]"] = picojson::value(100.0);
        condition(params)["gravity model(str)"] =
            picojson::value(along_vertical ? "J2 along the vertical" : "J2 gravitation");
        Flight flight(along_vertical ? "drop_vertical" : "drop_gravitation", params);
        ASSERT_EQ(flight.result.status, 0) << flight.result.err;
        picojson::value summary;
        ASSERT_EQ(picojson::parse(summary, read_file(flight.dir / "output/test_summary.json")), "");
        const picojson::value& end = summary.get("flights").get(0).get("end");
        ASSERT_EQ(end.get("kind").get<std::string>(), "impact");
        const double fall = end.get("time_s").get<double>();
        const auto [impact_lat, impact_lon] = impact_point(flight.result.out);
        const double north = (impact_lat - 35.0) / 180 * pi * m;
        const double east = (impact_lon - 139.0) / 180 * pi * n * std::cos(lat);
        const double coriolis = 2.0 / 3 * omega * height * fall * std::cos(lat);
        EXPECT_NEAR(east, coriolis, 0.02 * coriolis + 0.2);
        const double drift = along_vertical ? -omega * omega * p * s * fall * fall / 2 : 0.0;
        EXPECT_NEAR(north, drift, 0.02 * std::abs(drift) + 0.2);
    }
}

// A vacuum hop at 2 m/s from 100 m above the equator peaks at t = v0 / g, g the J2 gravity less
// the centrifugal acceleration (its change over 0.2 m of height moves the time by 1e-8 s): the
// apogee is located on the dense output to 1e-9 s, not to the millisecond.
TEST(Events, ApogeeTimeOfAVacuumHop) {
    picojson::value p = vacuum_coast(100.0, 0.0, 1.0);
    set_launch(p, 0.0, 0.0, 100.0);
    object_at(p, {"launch"})["velocity NED[m/s]"] = picojson::value(picojson::array{
        picojson::value(0.0), picojson::value(0.0), picojson::value(-2.0)});
    Flight flight("apogee", p);
    ASSERT_EQ(flight.result.status, 0) << flight.result.err;
    const double r = 6378135.0 + 100.0, omega = 7.2921159e-05;
    const double k = (6378135.0 / r) * (0.001623945 * (6378135.0 / r));
    const double g = 3.986004e14 / r / r * (1 + k) - omega * omega * (r + 2.0);
    const std::vector<double> apogee =
        event_times(flight.dir / "output/test_summary.json", 0, "apogee");
    ASSERT_EQ(apogee.size(), 1u);
    EXPECT_NEAR(apogee[0], 2.0 / g, 1e-6);
}

// A product jettisoned by stage 2 starts from stage 2's own state at the jettison plus the
// release impulse (in NED), not from the state stage 2 started with at its separation.
TEST(Events, JettisonFromALaterStageStartsFromItsState) {
    picojson::value p = minimal_parameters();
    condition(p)["end time[s]"] = picojson::value(8.0);
    add_second_stage(p, 4.0, 300.0);
    add_dumping_product(p, 6.0, 20.0, "stage2");
    object_at(p, {"stage2", "dumping product"})["additional speed at dumping NED[m/s,m/s,m/s]"] =
        picojson::value(picojson::array{picojson::value(1.0), picojson::value(2.0),
                                        picojson::value(-3.0)});
    Flight flight("jettison2", p);
    ASSERT_EQ(flight.result.status, 0) << flight.result.err;
    const Trajectory s2 = flight.trajectory("test_dynamics_2.csv");
    const Trajectory dump = flight.trajectory("test_dynamics_2_dump.csv");
    ASSERT_EQ(s2.at(2, "time(s)"), 6);
    ASSERT_EQ(dump.at(0, "time(s)"), 6);
    for (const char* name : {"pos_ECI_X(m)", "pos_ECI_Y(m)", "pos_ECI_Z(m)"}) {
        EXPECT_EQ(dump.at(0, name), s2.at(2, name)) << name;
    }
    const double impulse[] = {1.0, 2.0, -3.0};
    const char* const ned[] = {"vel_NED_X(m/s)", "vel_NED_Y(m/s)", "vel_NED_Z(m/s)"};
    for (int i = 0; i < 3; ++i) {  // 8 printed digits of speeds up to 130 m/s
        EXPECT_NEAR(dump.at(0, ned[i]), s2.at(2, ned[i]) + impulse[i], 1e-5) << ned[i];
    }
}

// The instantaneous impact point of a row follows from the row's own position and ground
// velocity: a fall from the height under 9.80665 m/s2, carried along the horizontal velocity
// (north over the meridian radius, east over the parallel's). Late in a flight the Earth has
// turned by omega t, which the impact point must not leave out.
TEST(Events, ImpactPointColumnLateInAFlight) {
    picojson::value p = minimal_parameters();
    object_at(p, {"stage1", "attitude"})["const elevation[deg]"] = picojson::value(80.0);
    object_at(p, {"stage1", "attitude"})["const azimth[deg]"] = picojson::value(60.0);
    Flight flight("iip", p);
    ASSERT_EQ(flight.result.status, 0) << flight.result.err;
    const Trajectory t = flight.trajectory("test_dynamics_1.csv");
    const double a = 6378137.0, e2 = 0.00669437999014, g = 9.80665;
    for (std::size_t r = 12; r < t.rows.size(); r += 4) {
        const double lat = t.at(r, "lat(deg)") * M_PI / 180, h = t.at(r, "altitude(m)");
        const double vn = t.at(r, "vel_NED_X(m/s)"), ve = t.at(r, "vel_NED_Y(m/s)");
        const double vd = t.at(r, "vel_NED_Z(m/s)");
        const double fall = (std::sqrt(2 * g * h + vd * vd) - vd) / g;
        const double w = std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
        const double meridian = a * (1 - e2) / (w * w * w), normal = a / w;
        const double expected_lat = t.at(r, "lat(deg)") + vn * fall / meridian * 180 / M_PI;
        const double expected_lon =
            t.at(r, "lon(deg)") + ve * fall / (normal * std::cos(lat)) * 180 / M_PI;
        EXPECT_GT(std::hypot(vn, ve) * fall, 100.0);  // the point lies well away from the row's
        // 1e-5 deg: about 1 m, the printed digits' error (the Earth turns 0.004 deg a second).
        EXPECT_NEAR(t.at(r, "IIP_lat(deg)"), expected_lat, 1e-5) << "t = " << t.at(r, "time(s)");
        EXPECT_NEAR(t.at(r, "IIP_lon(deg)"), expected_lon, 1e-5) << "t = " << t.at(r, "time(s)");
    }
}

// Under a canopy whose drag dwarfs the body's, a stage lands at its terminal velocity
// sqrt(2 m g / (rho CdS)) in sea-level air of the standard atmosphere (1.225 kg/m3) under WGS84
// normal gravity at 35 deg (9.797 m/s2), whatever its free-flight mode; the body's own drag is
// the axial force CA q S (against the flow in mode 0, along the body's -x axis, downwards when
// falling tail first, in mode 1) or q over the ballistic coefficient (mode 2). The canopy opens
// 5 s after the burnout; its product, jettisoned at 12 s, comes down under its main.
TEST(Recovery, LandingAtTheTerminalVelocityInEveryFreeFlightMode) {
    const double area = 500.0, body = 0.3 * 0.25 * M_PI * 0.25, rho = 1.225, g = 9.7972;
    for (int mode : {0, 1, 2}) {
        picojson::value p = minimal_parameters();
        condition(p)["end time[s]"] = picojson::value(500.0);
        stage1(p)["free flight mode(int)"] = picojson::value(static_cast<double>(mode));
        stage1(p)["parachutes"] = picojson::value(picojson::array{picojson::value(picojson::object{
            {"name(str)", picojson::value("stage")},
            {"drag area CdS[m2]", picojson::value(area)},
            {"trigger(str)", picojson::value("burnout")},
            {"trigger delay[s]", picojson::value(5.0)}})});
        add_dumping_product(p, 12.0, 40.0);
        object_at(p, {"stage1", "dumping product"})["parachutes"] =
            picojson::value(picojson::array{picojson::value(picojson::object{
                {"name(str)", picojson::value("main")},
                {"drag area CdS[m2]", picojson::value(20.0)},
                {"trigger(str)", picojson::value("apogee")},
                {"lag[s]", picojson::value(2.0)}})});
        Flight flight("recovery_" + std::to_string(mode), p);
        ASSERT_EQ(flight.result.status, 0) << flight.result.err;
        const fs::path summary_file = flight.dir / "output/test_summary.json";
        picojson::value summary;
        ASSERT_EQ(picojson::parse(summary, read_file(summary_file)), "");
        const picojson::array& flights = summary.get("flights").get<picojson::array>();
        ASSERT_EQ(flights.size(), 2u);
        const double burnout = event_times(summary_file, 0, "burnout")[0];
        const std::vector<double> openings = event_times(summary_file, 0, "parachute opening");
        ASSERT_EQ(openings.size(), 1u) << "mode " << mode;
        EXPECT_NEAR(openings[0], burnout + 5.0, 1e-6);

        const picojson::value& end = flights[0].get("end");
        EXPECT_EQ(end.get("kind").get<std::string>(), "impact");
        const double mass = end.get("mass_kg").get<double>();
        const double own = mode == 0 ? 0.3 * body : mode == 1 ? -0.3 * body : mass / 1000;
        const double terminal = std::sqrt(2 * mass * g / (rho * (area + own)));
        EXPECT_NEAR(end.get("descent_rate_m_s").get<double>(), terminal, 1e-3 * terminal)
            << "mode " << mode;

        const picojson::value& product = flights[1].get("end");
        const double product_terminal = std::sqrt(2 * 40.0 * g / (rho * (20.0 + 40.0 / 50.0)));
        EXPECT_NEAR(product.get("descent_rate_m_s").get<double>(), product_terminal,
                    1e-3 * product_terminal);
        EXPECT_EQ(event_times(summary_file, 1, "parachute trigger").size(), 1u);
    }
}
