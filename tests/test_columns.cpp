// The column relations of column_checks.hpp on every row of the bundled vehicles and of small
// test vehicles that fly each flight mode, the gimbal balance, the table files, wind, density
// variation, separation and jettison; and the checker's own sensitivity to a perturbed column.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "column_checks.hpp"
#include "stage_support.hpp"

namespace {

using namespace stage_test;
namespace cc = column_checks;

// A clean copy of a bundled example, flown in a fresh directory.
struct ExampleFlight {
    TempDir dir;
    RunResult result;
    explicit ExampleFlight(const std::string& name) : dir("columns_" + name) {
        for (const auto& entry : fs::directory_iterator(fs::path(QUORVANE_EXAMPLES) / name)) {
            // Only plain files are copied, so a subdirectory of the example, such as one holding
            // earlier results, stays behind and cannot be mistaken for output of this run.
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), dir / entry.path().filename().string());
        }
        // The constructor stores the outcome without checking it, so a test that needs a
        // successful flight has to look at result.status itself.
        result = run_in(dir.path(), QUORVANE_EXE, "param_sample.json");
    }
};

// A test vehicle: a parameter document and its table files, flown in a fresh directory.
struct VehicleFlight {
    TempDir dir;
    RunResult result;
    // The tables map goes from file name to file content. A key must be spelled exactly as the
    // parameter document names the file, because nothing here compares the two.
    VehicleFlight(const std::string& name, const picojson::value& parameters,
                  const std::map<std::string, std::string>& tables)
        : dir("columns_" + name) {
        // The document and every table have to be on disk before the program starts, so the run
        // comes last.
        write_file(dir / "param.json", parameters.serialize(true));
        for (const auto& [file, content] : tables) write_file(dir / file, content);
        result = run_in(dir.path(), QUORVANE_EXE, "param.json");
    }
    // Takes a bare file name such as "test_dynamics_1.csv". It serves both as the file under
    // output/ and as the key of the expected flight, and the flights are derived again from the
    // param.json on disk at each call.
    cc::Report report(const std::string& file) const {
        const auto flights = cc::flights_of(dir / "param.json");
        return cc::check(cc::read_trajectory(dir / ("output/" + file)), flights.at(file));
    }
};

// A 2-D table over Mach 0 to 10 and angles 0 to 180 deg (the fifteen columns of the format).
std::string table_2d_file(const std::function<double(double, double)>& value) {
    // The 14 angles and the leading Mach column make up the fifteen columns. Steps are 2 deg up to
    // 10 deg and widen beyond, so the grid is finest at small angles.
    const std::vector<double> angles = {0, 2, 4, 6, 8, 10, 15, 20, 30, 45, 60, 90, 135, 180};
    const std::vector<double> machs = {0, 0.5, 1, 2, 5, 10};
    // One header row and six Mach rows give a 7 x 15 matrix. The literal 15 must stay one more
    // than the number of angles, or the loops below would leave columns unfilled or write past the
    // edge. The corner cell keeps its zero.
    Matrix table = Matrix::Zero(1 + static_cast<Eigen::Index>(machs.size()), 15);
    for (std::size_t j = 0; j < angles.size(); ++j) table(0, 1 + j) = angles[j];
    for (std::size_t i = 0; i < machs.size(); ++i) {
        // Row and column are shifted by one to leave room for the headers: Mach 1 at 4 deg is i =
        // 2, j = 2 and lands in table(3, 3).
        table(1 + i, 0) = machs[i];
        for (std::size_t j = 0; j < angles.size(); ++j)
            table(1 + i, 1 + j) = value(machs[i], angles[j]);
    }
    return csv_2d(table);
}

double sin_deg(double angle) { return std::sin(angle * 3.141592653589793 / 180); }

// What a flight needs before it is flown: the JSON document and the contents of the files it
// refers to, keyed by file name. Building one touches no disk; VehicleFlight does the writing.
struct Vehicle {
    picojson::value parameters;
    std::map<std::string, std::string> tables;
};

// Returns a reference into the document, so an assignment through it changes p itself. A caller
// that wants an independent stage has to copy it, as the ballistic vehicle does.
picojson::object& stage1(picojson::value& p) { return group(p, {"stage1"}); }

// Powered, then ballistic; wind; thinner air; a following stage and a jettisoned product, both
// off the 0.25 s output grid.
Vehicle ballistic_with_events() {
    picojson::value p = minimal_parameters();
    group(p, {"calculate condition"})["end time[s]"] = number(40);
    group(p, {"calculate condition"})["time step for output[s]"] = number(0.25);
    group(p, {"calculate condition"})["variation ratio of air density[%](-100to100, default=0)"] =
        number(-40);
    group(p, {"wind"})["const wind[m/s,deg]"] = numbers({12, 60});
    group(p, {"stage1", "attitude"})["const elevation[deg]"] = number(75);
    group(p, {"stage1", "attitude"})["const azimth[deg]"] = number(30);
    // A copy by value, taken after the attitude is set and before the separation and dumping
    // entries are added. The second stage thus shares the 75 deg elevation and 30 deg azimuth but
    // does not get the events given to stage 1 below. Moving this line down would hand them on.
    picojson::object second = stage1(p);
    second["mass initial[kg]"] = number(200);
    // With rows every 0.25 s, 6.1 s falls between the rows at 6.0 and 6.25 s.
    stage1(p)["stage"] =
        picojson::value(picojson::object{{"following stage exist?(bool)", picojson::value(true)},
                                         {"separation time[s]", number(6.1)}});
    // Likewise 3.3 s lies between the rows at 3.25 and 3.5 s. The product leaves before the stage
    // separates, so both events happen in one flight of stage 1.
    stage1(p)["dumping product"] = picojson::value(
        picojson::object{{"dumping product exist?(bool)", picojson::value(true)},
                         {"dumping product separation time[s]", number(3.3)},
                         {"dumping product mass[kg]", number(20)},
                         {"dumping product ballistic coefficient[kg/m2]", number(60)},
                         {"additional speed at dumping NED[m/s,m/s,m/s]", numbers({1, 2, -3})}});
    p.get<picojson::object>()["stage2"] = picojson::value(second);
    return {p, {}};
}

// Aero-stable coast; thrust, Isp, CA, attitude and wind tables with coefficients, multiplier and
// offsets; denser air.
Vehicle aero_stable_with_tables() {
    picojson::value p = minimal_parameters();
    group(p, {"calculate condition"})["end time[s]"] = number(60);
    group(p, {"calculate condition"})["time step for output[s]"] = number(0.1);
    group(p, {"calculate condition"})["variation ratio of air density[%](-100to100, default=0)"] =
        number(60);
    group(p, {"wind"})["wind file exist?(bool)"] = picojson::value(true);
    group(p, {"wind"})["wind file name(str)"] = text("wind.csv");
    picojson::object& s = stage1(p);
    // Mode 0 is the aero-stable coast; the free 3-DoF vehicle below sets 1 in the same key.
    s["free flight mode(int)"] = number(0);
    // This reference and the ones below stay valid while further keys are inserted, because a
    // picojson object is a std::map and its elements do not move.
    picojson::object& thrust = group(p, {"stage1", "thrust"});
    thrust["thrust vac file exist?(bool)"] = picojson::value(true);
    thrust["thrust vac file name(str)"] = text("thrust.csv");
    thrust["Isp vac file exist?(bool)"] = picojson::value(true);
    thrust["Isp vac file name(str)"] = text("isp.csv");
    // The coefficients and the multiplier differ from 1 and the offsets further down differ from
    // 0, so none of these settings is left at a neutral value.
    thrust["thrust coefficient[-]"] = number(1.05);
    thrust["Isp coefficient[-]"] = number(0.98);
    picojson::object& aero = group(p, {"stage1", "aero"});
    aero["axial coefficient file exist?(bool)"] = picojson::value(true);
    aero["axial coefficient file name(str)"] = text("ca.csv");
    aero["axial multiplier[-]"] = number(1.1);
    picojson::object& attitude = group(p, {"stage1", "attitude"});
    attitude["attitude file exist?(bool)"] = picojson::value(true);
    attitude["attitude file name(str)"] = text("attitude.csv");
    attitude["elevation offset[deg]"] = number(-1.5);
    attitude["azimth offset[deg]"] = number(2);
    // The names must match those set above. The thrust, Isp and attitude tables share no interior
    // time row: thrust bends at 0.5, 6.3, 7.7, 9.9 and 10.3 s, Isp at 3.3 s, attitude at 3 and 8.2
    // s, so the kinks come one at a time.
    return {p,
            {{"wind.csv",
              "altitude[m],wind_speed[m/s],direction[deg]\n0,3,250\n500,9,270\n2000,20,300\n"},
             {"thrust.csv",
              "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]\n0,0,0\n0.5,24000,50000\n"
              "6.3,24000,50000\n7.7,15000,40000\n9.9,15000,40000\n10.3,0,0\n"},
             {"isp.csv", "time[s],Isp vac[s]\n0,230\n3.3,255\n20,255\n"},
             {"ca.csv", "mach[-],CA[-]\n0,0.35\n0.8,0.4\n1.2,0.6\n3,0.3\n"},
             {"attitude.csv",
              "time[s],azimth[deg],elevation[deg]\n0,10,90\n3,10,88\n8.2,25,70\n30,25,60\n"}}};
}

// Free 3-DoF coast on the programmed attitude with a normal-force table and a crosswind.
Vehicle free_3dof_with_normal_force() {
    picojson::value p = minimal_parameters();
    group(p, {"calculate condition"})["end time[s]"] = number(40);
    group(p, {"calculate condition"})["time step for output[s]"] = number(0.2);
    // A wind direction of 200 deg against the azimuth of 100 deg below is 100 deg apart, so nearly
    // all of the wind is across the flight plane.
    group(p, {"wind"})["const wind[m/s,deg]"] = numbers({8, 200});
    stage1(p)["free flight mode(int)"] = number(1);
    group(p, {"stage1", "attitude"})["const elevation[deg]"] = number(70);
    group(p, {"stage1", "attitude"})["const azimth[deg]"] = number(100);
    picojson::object& aero = group(p, {"stage1", "aero"});
    aero["normal coefficient file exist?(bool)"] = picojson::value(true);
    aero["normal coefficient file name(str)"] = text("cn.csv");
    aero["normal multiplier[-]"] = number(0.9);
    // The coefficient is zero at 0 deg, largest near 90 deg and grows with Mach number: at Mach 2
    // and 30 deg it is 3 x 0.5 x 1.2 = 1.8, before the multiplier of 0.9.
    return {p, {{"cn.csv", table_2d_file([](double mach, double a) {
                     return 3 * sin_deg(a) * (1 + 0.1 * mach);
                 })}}};
}

// Powered flight with attitude neutrality: the gimbal angles cancel the aerodynamic moment in
// pitch and (with the crosswind) in yaw; free 3-DoF after the burn.
Vehicle neutrality() {
    // Starts from the previous vehicle, so its normal-force table, multiplier and free flight mode
    // carry over, and a change there changes this vehicle too. Wind, attitude and output step are
    // overwritten below.
    Vehicle v = free_3dof_with_normal_force();
    // A reference into v, so the edits below are part of what is returned; a copy here would lose
    // them.
    picojson::value& p = v.parameters;
    group(p, {"calculate condition"})["time step for output[s]"] = number(0.1);
    group(p, {"wind"})["const wind[m/s,deg]"] = numbers({10, 300});
    group(p, {"stage1", "attitude"})["const elevation[deg]"] = number(80);
    group(p, {"stage1", "attitude"})["const azimth[deg]"] = number(45);
    stage1(p)["attitude neutrality(3DoF)"] =
        picojson::value(picojson::object{{"considering neutrality?(bool)", picojson::value(true)},
                                         {"CG, Controller position file(str)", text("cg.csv")},
                                         {"CP file(str)", text("cp.csv")}});
    // The centre of gravity moves from 4.0 to 3.6 m in the first 10 s while the controller stays
    // at 9.0 m, so the lever arm to the controller grows from 5.0 to 5.4 m during the flight.
    v.tables["cg.csv"] =
        "time[s],CG_pos_STA[m],Controller_pos_STA[m]\n0,4.0,9.0\n10,3.6,9.0\n100,3.6,9.0\n";
    // The centre of pressure depends on both table axes: at Mach 2 and 10 deg it is 2.5 + 0.6 -
    // 0.02 = 3.08 m.
    v.tables["cp.csv"] =
        table_2d_file([](double mach, double a) { return 2.5 + 0.3 * mach - 0.002 * a; });
    return v;
}

// Holds functions rather than finished vehicles, so each test builds its own fresh ones. The names
// also form the directory names and are the keys by which the perturbation cases pick a flight, so
// renaming one means changing those cases.
const std::vector<std::pair<const char*, Vehicle (*)()>> vehicles = {
    {"ballistic", ballistic_with_events},
    {"aerostable", aero_stable_with_tables},
    {"free3dof", free_3dof_with_normal_force},
    {"neutrality", neutrality},
};

}  // namespace

TEST(ColumnRelations, HoldOnEveryRowOfTheBundledExamples) {
    for (const char* example : {"launcher", "sounding"}) {
        const ExampleFlight flight(example);
        // The status comes first because the column check reads the files of a finished run. As an
        // ASSERT it ends the whole test, so a failed first example leaves the second unflown.
        ASSERT_EQ(flight.result.status, 0) << example << ": " << flight.result.err;
        // check_run returns its complaints as text; an empty string means there are none, and
        // otherwise the failure message shows them.
        EXPECT_EQ(cc::check_run(flight.dir.path(), "param_sample.json"), "") << example;
    }
}

// The launcher's second stage coasts ballistically before ignition, after burnout and after
// separation: its body-frame columns are then stale, and the checker says so. Its dumping product
// never had body axes at all.
TEST(ColumnRelations, KnowTheStaleColumnsOfBallisticFlight) {
    const ExampleFlight flight("launcher");
    const auto flights = cc::flights_of(flight.dir / "param_sample.json");
    for (const char* file : {"launcher_dynamics_2.csv", "launcher_dynamics_2_dump.csv"}) {
        const cc::Report report = cc::check(
            cc::read_trajectory(flight.dir / (std::string("output/") + file)), flights.at(file));
        // Stale rows are counted apart from failures: the report has to be ok and still show stale
        // counts for the three relations below.
        EXPECT_TRUE(report.ok()) << report.text();
        for (const char* relation : {"body axes", "angles of attack", "thrust vector"}) {
            // The report is const, so operator[] is not available, and at() would throw for a
            // missing relation. The fallback to 0 turns that case into an ordinary failed
            // expectation that names the file and the relation.
            EXPECT_GT(report.stale.count(relation) ? report.stale.at(relation) : 0, 0u)
                << file << " " << relation;
        }
        EXPECT_NE(report.text().find("stale by design"), std::string::npos);
    }
    // The counterpart of the loop above: without it, a checker that called every row stale would
    // pass this test.
    const cc::Report first =
        cc::check(cc::read_trajectory(flight.dir / "output/launcher_dynamics_1.csv"),
                  flights.at("launcher_dynamics_1.csv"));
    EXPECT_TRUE(first.stale.empty()) << first.text();  // powered, then aero-stable: all fresh
}

// Together the test vehicles exercise every relation, each in the flight modes where it holds.
TEST(ColumnRelations, HoldOnEveryRowOfTheTestVehicles) {
    // Rows checked per relation, summed over all output files of all vehicles, since no single
    // flight has to cover every relation.
    std::map<std::string, std::size_t> checked;
    for (const auto& [name, make] : vehicles) {
        const Vehicle vehicle = make();
        const VehicleFlight flight(name, vehicle.parameters, vehicle.tables);
        ASSERT_EQ(flight.result.status, 0)
            << name << ": " << flight.result.out << flight.result.err;
        EXPECT_EQ(cc::check_run(flight.dir.path(), "param.json"), "") << name;
        // check_run has given the verdict on the run; this second pass over the same files is for
        // the counts, which guard against a relation that passes only because it was never
        // applied.
        for (const auto& entry : fs::directory_iterator(flight.dir / "output")) {
            if (entry.path().extension() != ".csv") continue;  // the run summary
            const cc::Report report = flight.report(entry.path().filename().string());
            for (const auto& [relation, count] : report.checked) checked[relation] += count;
        }
    }
    for (const char* relation : {"time increases",
                                 "kinetic energy",
                                 "inertial velocity",
                                 "Mach number",
                                 "dynamic pressure",
                                 "body acceleration",
                                 "dcm orthonormal",
                                 "attitude",
                                 "body axes",
                                 "angles of attack",
                                 "aerodynamic force",
                                 "thrust vector",
                                 "acceleration",
                                 "gimbal balance",
                                 "engine",
                                 "mass",
                                 "loss gravity",
                                 "loss thrust",
                                 "loss aerodynamics",
                                 "wind",
                                 "downrange",
                                 "is_separated"}) {
        // operator[] adds a missing relation with a count of 0, so one that was never checked
        // fails here instead of throwing.
        EXPECT_GT(checked[relation], 100u) << relation;
    }
    // The lookups above have added all 22 listed names by now, so a different size means the
    // checker reported a relation that is not in the list. A new relation has to be added there
    // and counted here.
    EXPECT_EQ(checked.size(), 22u);
}

// Each relation fails when one of its columns is off by far less than a physics fault would move
// it (1e-5 relative, 200 times the printing error), and names itself.
TEST(ColumnRelations, CatchAColumnOffByOnePartIn100000) {
    // One perturbation: which flight and output file to load, which column to shift, and which
    // relation must then fail. The column has to be the exact header text of the file, and the
    // relation the checker's own name for it.
    struct Case {
        const char* vehicle;
        const char* file;
        const char* column;
        const char* relation;
        bool one_row;  // perturb one row in the middle only (a step in a running total)
        // The default covers all cases but downrange, which gives its own value. The inertial
        // velocity and is_separated cases do not use it, as they are perturbed in another way
        // below.
        double factor = 1e-5;
    };
    const Case cases[] = {
        {"neutrality", "test_dynamics_1.csv", "kinematic_energy_NED(J)", "kinetic energy", false},
        {"neutrality", "test_dynamics_1.csv", "inertial velocity(m/s)", "inertial velocity", false},
        {"neutrality", "test_dynamics_1.csv", "Mach number", "Mach number", false},
        {"neutrality", "test_dynamics_1.csv", "dynamic pressure(Pa)", "dynamic pressure", false},
        {"neutrality", "test_dynamics_1.csv", "acc_ECI_Z(m/s2)", "body acceleration", false},
        {"neutrality", "test_dynamics_1.csv", "acc_Body_X(m/s)", "acceleration", false},
        {"neutrality", "test_dynamics_1.csv", "dcmBODY2ECI_21", "dcm orthonormal", false},
        {"neutrality", "test_dynamics_1.csv", "attitude_elevation(deg)", "attitude", false},
        {"neutrality", "test_dynamics_1.csv", "attack of angle beta(deg)", "angles of attack",
         false},
        {"neutrality", "test_dynamics_1.csv", "airforce_Body_Z[N]", "aerodynamic force", false},
        {"neutrality", "test_dynamics_1.csv", "thrust_Body_Y[N]", "thrust vector", false},
        {"neutrality", "test_dynamics_1.csv", "gimbal_angle_pitch(deg)", "gimbal balance", false},
        {"neutrality", "test_dynamics_1.csv", "thrust(N)", "engine", false},
        {"neutrality", "test_dynamics_1.csv", "Isp(s)", "engine", false},
        {"neutrality", "test_dynamics_1.csv", "mass(kg)", "mass", true},
        {"neutrality", "test_dynamics_1.csv", "loss_gravity(m/s2)", "loss gravity", false},
        {"neutrality", "test_dynamics_1.csv", "loss_thrust(m/s2)", "loss thrust", false},
        {"neutrality", "test_dynamics_1.csv", "loss_aerodynamics(m/s2)", "loss aerodynamics",
         false},
        {"neutrality", "test_dynamics_1.csv", "wind direction(deg)", "wind", false},
        // The position is printed to about 5 cm: a short flight's downrange is that coarse.
        {"neutrality", "test_dynamics_1.csv", "downrange(m)", "downrange", false, 1e-3},
        {"ballistic", "test_dynamics_1_dump.csv", "airforce_Body_X[N]", "aerodynamic force", false},
        {"ballistic", "test_dynamics_1_dump.csv", "acc_ECI_Y(m/s2)", "acceleration", false},
        {"ballistic", "test_dynamics_2.csv", "mass(kg)", "mass", true},
        {"ballistic", "test_dynamics_1.csv", "is_separated(1=already 0=still)", "is_separated",
         true},
        {"aerostable", "test_dynamics_1.csv", "attitude_azimth(deg)", "attitude", false},
        {"aerostable", "test_dynamics_1.csv", "airforce_Body_X[N]", "aerodynamic force", false},
        {"aerostable", "test_dynamics_1.csv", "wind speed(m/s)", "wind", false},
    };
    // Each vehicle is flown once and its files are shared by all cases, which only read them. The
    // pointer lets the map hold a flight without copying or moving it.
    std::map<std::string, std::unique_ptr<VehicleFlight>> flights;
    for (const auto& [name, make] : vehicles) {
        const Vehicle vehicle = make();
        flights[name] = std::make_unique<VehicleFlight>(name, vehicle.parameters, vehicle.tables);
    }
    for (const Case& c : cases) {
        const VehicleFlight& flight = *flights.at(c.vehicle);
        const auto all = cc::flights_of(flight.dir / "param.json");
        // Read afresh for every case, so the perturbation of one case does not carry over into the
        // next.
        cc::Trajectory trajectory =
            cc::read_trajectory(flight.dir / (std::string("output/") + c.file));
        // The untouched trajectory has to pass first; otherwise the failure expected below could
        // come from the flight and not from the perturbed column.
        ASSERT_TRUE(cc::check(trajectory, all.at(c.file)).ok()) << c.vehicle << " " << c.file;
        const int column = trajectory.column(c.column);
        // A negative index stands for a header that was not found, and it must not reach the row
        // access below.
        ASSERT_GE(column, 0) << c.column;
        const std::size_t middle = trajectory.rows.size() / 2;
        for (std::size_t r = 0; r < trajectory.rows.size(); ++r) {
            if (c.one_row && r != middle) continue;
            double& cell = trajectory.rows[r][column];
            // A flag is flipped, since scaling a 0 would leave it 0. Inertial velocity is raised
            // by a fixed 1 m/s, and the rest are scaled: a mass of 500 kg becomes 500.005 kg. The
            // names are wrapped in std::string so that the text is compared and not the pointers.
            cell = c.relation == std::string("is_separated")        ? 1 - cell
                   : c.relation == std::string("inertial velocity") ? cell + 1
                                                                    : cell * (1 + c.factor);
        }
        const cc::Report report = cc::check(trajectory, all.at(c.file));
        // Only the named relation is required to fail. Others that use the same column may fail as
        // well, and the full report is printed if the expected one does not.
        EXPECT_TRUE(report.failed(c.relation)) << c.column << " in " << c.file << ":\n"
                                               << report.text();
    }
}
