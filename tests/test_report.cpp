// The run summary against closed-form flights and the 1976 standard atmosphere: a vacuum coast's
// apogee and impact, a constant thrust burn's burnout, the burn time m_p g0 Isp / F of a
// propellant load, the ascent's and the whole flight's maxima (the largest thrust over mass of
// a linear thrust decay, T^2 = -dT/dt m g0 Isp, the jump of T / m at a jettison, and the
// trajectory sampled every millisecond), a circular orbit's elements; and the summary of a
// failed run.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "column_checks.hpp"
#include "errors.hpp"
#include "support.hpp"

namespace {

struct SummaryRun {
    TempDir dir;
    RunResult result;
    picojson::object summary;
    SummaryRun(const std::string& name, const picojson::value& parameters) : dir(name) {
        write_file(dir / "param.json", parameters.serialize(true));
        result = run_in(dir.path(), QUORVANE_EXE, "param.json");
        picojson::value value;
        const std::string error =
            picojson::parse(value, read_file(dir / "output/test_summary.json"));
        if (error.empty() && value.is<picojson::object>()) summary = value.get<picojson::object>();
    }
    const picojson::object& flight(std::size_t i) const {
        return summary.at("flights").get<picojson::array>().at(i).get<picojson::object>();
    }
};

double field(const picojson::object& o, const std::string& key) { return o.at(key).get<double>(); }

// The first event of that name in a flight.
picojson::object event(const picojson::object& flight, const std::string& name) {
    for (const picojson::value& e : flight.at("events").get<picojson::array>()) {
        if (e.get<picojson::object>().at("event").get<std::string>() == name) {
            return e.get<picojson::object>();
        }
    }
    ADD_FAILURE() << "no event " << name;
    return {{"time_s", picojson::value(NAN)}, {"altitude_m", picojson::value(NAN)}};
}

void set_vector(picojson::value& p, const char* group, const char* key, double a, double b,
                double c) {
    object_at(p, {group})[key] = picojson::value(
        picojson::array{picojson::value(a), picojson::value(b), picojson::value(c)});
}

// An unpowered body in vacuum (a ballistic coefficient so large that drag vanishes).
picojson::value vacuum_body() {
    picojson::value p = minimal_parameters();
    object_at(p, {"stage1", "thrust"})["burn end time(time of each stage)[s]"] =
        picojson::value(0.0);
    object_at(p, {"stage1", "aero"})["ballistic coefficient(ballistic flight mode)[kg/m2]"] =
        picojson::value(1e30);
    return p;
}

}  // namespace

// Thrown up at 100 m/s from 100 m: apogee at v / g, 100 + v^2 / (2 g) high; impact after a
// further sqrt(2 H / g), falling straight down.
TEST(Report, VacuumCoastApogeeAndImpact) {
    picojson::value p = vacuum_body();
    set_vector(p, "launch", "position LLH[deg,deg,m]", 35.0, 139.0, 100.0);
    set_vector(p, "launch", "velocity NED[m/s]", 0.0, 0.0, -100.0);
    object_at(p, {"calculate condition"})["end time[s]"] = picojson::value(60.0);
    SummaryRun run("report_coast", p);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(field(run.summary, "max_altitude_m") >= 0, true);
    const double g = 9.7966;  // apparent gravity at 35 deg, 100 to 610 m (J2 and centrifugal)
    const picojson::object apogee = event(run.flight(0), "apogee");
    EXPECT_NEAR(field(apogee, "time_s"), 100 / g, 0.005);
    EXPECT_NEAR(field(apogee, "altitude_m"), 100 + 100 * 100 / (2 * g), 0.3);
    const picojson::object& end = run.flight(0).at("end").get<picojson::object>();
    EXPECT_EQ(end.at("kind").get<std::string>(), "impact");
    const double height = field(apogee, "altitude_m") + 0.001;
    EXPECT_NEAR(field(end, "time_s"), field(apogee, "time_s") + std::sqrt(2 * height / g), 0.005);
    EXPECT_NEAR(field(end, "altitude_m"), -0.001, 0.001);
    EXPECT_NEAR(field(end, "flight_path_angle_deg"), -90, 0.3);  // Coriolis: 0.35 m/s sideways
    EXPECT_NEAR(field(end, "speed_ground_m_s"), std::sqrt(2 * g * height), 0.2);
    // The console's maximum is the summary's, as printed.
    EXPECT_NE(run.result.out.find("max altitude[m]:\t" + std::to_string(static_cast<long>(field(
                                                             run.summary, "max_altitude_m")))),
              std::string::npos);
}

// 20 kN at 250 s for 10 s: burnout at 10 s with 1000 - 20000 / (250 g0) x 10 kg left.
TEST(Report, ConstantThrustBurnout) {
    SummaryRun run("report_burn", minimal_parameters());
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const picojson::object start = event(run.flight(0), "burn start");
    EXPECT_EQ(field(start, "time_s"), 0);
    const picojson::object burnout = event(run.flight(0), "burnout");
    EXPECT_NEAR(field(burnout, "time_s"), 10, 1e-8);
    EXPECT_NEAR(field(burnout, "mass_kg"), 1000 - 20000 / 250 / 9.80665 * 10, 1e-6);
    const picojson::object max_acceleration = event(run.flight(0), "max acceleration");
    // The thrust (20 kN less 4 kN of back pressure at the nozzle exit) over the mass is largest
    // just before burnout: 16 kN / 918 kg = 1.78 g.
    EXPECT_NEAR(field(max_acceleration, "time_s"), 10, 0.5);
    EXPECT_NEAR(field(max_acceleration, "acceleration_g"), 1.78, 0.02);
    const picojson::array& files = run.summary.at("files").get<picojson::array>();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].get<std::string>(), "output/test_dynamics_1.csv");
    EXPECT_EQ(field(run.flight(0), "rows"), 21);
}

// With "propellant mass[kg]" m_p below what the schedule burns, a constant thrust F at the
// vacuum Isp stops after m_p / m_dot = m_p g0 Isp / (F c) (c the thrust coefficient; the Isp
// coefficient scales thrust and Isp alike): a burnout marked as propellant depletion, with
// m_p burned, and a warning at the load. A load large enough changes nothing.
TEST(Report, PropellantDepletionEndsTheBurnAtTheClosedFormTime) {
    constexpr double g0 = 9.80665;
    struct Case {
        const char* label;
        double propellant;  // [kg]
        double burn_start;  // [s]
        double thrust_coefficient;
        bool table;      // the thrust from a table without a final zero row
        double burnout;  // expected [s]
        bool depleted;
        double scheduled = 0;  // what the schedule would burn [kg]
    };
    const double m_dot = 20000 / 250.0 / g0;  // [kg/s] at thrust coefficient 1
    const std::vector<Case> cases = {
        {"constant thrust", 50, 0, 1, false, 50 * g0 * 250 / 20000, true, 10 * m_dot},
        // The burn of 10 - 1 s on the stage's clock lasts 4.5 s at twice the mass flow.
        {"late start, faster clock", 50, 1, 2, false, 1 + 50 * g0 * 250 / (20000 * 2), true,
         9 * m_dot},
        // The table's last row holds the thrust up to the end time, 20 s.
        {"table without its zero row", 50, 0, 1, true, 50 * g0 * 250 / 20000, true, 20 * m_dot},
        // A schedule that burns a millionth more than the load is cut too.
        {"load just short", 10 * m_dot / (1 + 1e-6), 0, 1, false, 10 / (1 + 1e-6), true,
         10 * m_dot},
        {"enough propellant", 10 * m_dot + 1, 0, 1, false, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        picojson::value p = minimal_parameters();
        picojson::object& thrust = object_at(p, {"stage1", "thrust"});
        thrust["propellant mass[kg]"] = picojson::value(c.propellant);
        thrust["burn start time(time of each stage)[s]"] = picojson::value(c.burn_start);
        thrust["thrust coefficient[-]"] = picojson::value(c.thrust_coefficient);
        thrust["Isp coefficient[-]"] = picojson::value(1.25);
        if (c.table) {
            thrust["thrust vac file exist?(bool)"] = picojson::value(true);
            thrust["thrust vac file name(str)"] = picojson::value("thrust.csv");
        }
        TempDir dir("report_depletion");
        write_file(
            dir / "thrust.csv",
            "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]\n0,20000,50000\n5,20000,50000\n");
        write_file(dir / "param.json", p.serialize(true));
        const RunResult result = run_in(dir.path(), QUORVANE_EXE, "param.json");
        ASSERT_EQ(result.status, 0) << result.err;
        picojson::value summary;
        ASSERT_EQ(picojson::parse(summary, read_file(dir / "output/test_summary.json")), "");
        const picojson::object& flight = summary.get<picojson::object>()
                                             .at("flights")
                                             .get<picojson::array>()
                                             .at(0)
                                             .get<picojson::object>();
        const picojson::object burnout = event(flight, "burnout");
        EXPECT_NEAR(field(burnout, "time_s"), c.burnout, 1e-8);
        EXPECT_EQ(burnout.count("cause"), c.depleted ? 1u : 0u);
        if (c.depleted) {
            EXPECT_EQ(burnout.at("cause").get<std::string>(), "propellant depletion");
            EXPECT_NEAR(field(burnout, "mass_kg"), 1000 - c.propellant, 1e-5);  // to 1e-8
            // The engine stays off: the mass at the end is the mass at burnout.
            EXPECT_NEAR(field(flight.at("end").get<picojson::object>(), "mass_kg"),
                        1000 - c.propellant, 1e-5);
            std::ostringstream warning;
            warning << "warning: stage 1: the burn schedule burns " << with_unit(c.scheduled, " kg")
                    << ", more than its key \"thrust\" > \"propellant mass[kg]\" ("
                    << with_unit(c.propellant, " kg")
                    << "): the engine stops when it is burned, at t = " << seconds(c.burnout)
                    << "\n";
            // Unlit at the start, the vehicle falls freely through the pad: 1 m by
            // sqrt(2 m / 9.82012 m/s2).
            if (c.burn_start > 0) {
                warning << "warning: stage 1: the vehicle, at rest on no pad, sinks 1 m below its "
                           "launch point by t = 0.451291 s: its thrust (at most 0 N by then, the "
                           "vacuum thrust less the back pressure on the nozzle exit) is below the "
                           "weight (9820.12 N) for too long; the vehicle cannot lift off\n";
            }
            EXPECT_EQ(result.err, warning.str());
        } else {
            EXPECT_EQ(result.err, "");
            // The same trajectory, byte for byte, as without the key.
            thrust.erase("propellant mass[kg]");
            TempDir without("report_depletion_without");
            write_file(without / "param.json", p.serialize(true));
            ASSERT_EQ(run_in(without.path(), QUORVANE_EXE, "param.json").status, 0);
            EXPECT_EQ(read_file(dir / "output/test_dynamics_1.csv"),
                      read_file(without / "output/test_dynamics_1.csv"));
        }
        EXPECT_NE(result.out.find("Simulation Success!"), std::string::npos);
    }
}

// A later stage's load runs out on the stage's own clock: stage 2 (500 kg) separates at 12 s and
// starts its engine 1 s later at twice the mass flow, so its 50 kg are burned at
// 12 + 1 + 50 g0 Isp / (2 F) s, not at the flight time the same load would last from lift-off.
TEST(Report, LaterStageDepletesOnItsOwnClock) {
    constexpr double g0 = 9.80665;
    picojson::value p = minimal_parameters();
    picojson::object second = object_at(p, {"stage1"});
    object_at(p, {"stage1"})["stage"] =
        picojson::value(picojson::object{{"following stage exist?(bool)", picojson::value(true)},
                                         {"separation time[s]", picojson::value(12.0)}});
    second["mass initial[kg]"] = picojson::value(500.0);
    picojson::object& thrust = second["thrust"].get<picojson::object>();
    thrust["propellant mass[kg]"] = picojson::value(50.0);
    thrust["burn start time(time of each stage)[s]"] = picojson::value(1.0);
    thrust["thrust coefficient[-]"] = picojson::value(2.0);
    p.get<picojson::object>()["stage2"] = picojson::value(second);
    const SummaryRun run("report_depletion_stage2", p);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const double depletion = 12 + 1 + 50 * g0 * 250 / (2 * 20000.0);
    const picojson::object burnout = event(run.flight(1), "burnout");
    EXPECT_NEAR(field(burnout, "time_s"), depletion, 1e-8);
    EXPECT_EQ(burnout.at("cause").get<std::string>(), "propellant depletion");
    EXPECT_NEAR(field(burnout, "mass_kg"), 500 - 50, 1e-5);
    // Stage 1 burns its whole schedule, 10 s.
    EXPECT_NEAR(field(event(run.flight(0), "burnout"), "time_s"), 10, 1e-8);
    std::ostringstream warning;
    warning << "warning: stage 2: the burn schedule burns "
            << with_unit(9 * 20000 / 250.0 / g0, " kg")
            << ", more than its key \"thrust\" > \"propellant mass[kg]\" (50 kg): the engine "
               "stops when it is burned, at t = "
            << seconds(depletion) << "\n";
    EXPECT_EQ(run.result.err, warning.str());
}

bool has_event(const picojson::object& flight, const std::string& name) {
    for (const picojson::value& e : flight.at("events").get<picojson::array>()) {
        if (e.get<picojson::object>().at("event").get<std::string>() == name) return true;
    }
    return false;
}

// The dynamic pressure of a state of a flight without wind, 1/2 rho v^2, with the 1976 standard
// atmosphere's density interpolated between its published values at 0 and 1000 m (1.2250 and
// 1.1117 kg/m3; the curve departs from the chord by under 0.1 % in between).
double low_altitude_dynamic_pressure(const picojson::object& state) {
    const double h = field(state, "altitude_m");
    const double rho = 1.2250 + (1.1117 - 1.2250) * h / 1000;
    return 0.5 * rho * std::pow(field(state, "speed_ground_m_s"), 2);
}

// 20 kN for 10 s straight up, a coast to the apogee and the fall back through the air: the
// ascent's maxima are those of the burn (the speed and the thrust over the mass both peak at
// burnout), the whole flight's dynamic pressure that of the fall, which ends fastest.
TEST(Report, AscentMaximaBesideTheWholeFlight) {
    picojson::value p = minimal_parameters();
    object_at(p, {"calculate condition"})["end time[s]"] = picojson::value(60.0);
    object_at(p, {"calculate condition"})["time step for output[s]"] = picojson::value(0.1);
    SummaryRun run("report_ascent", p);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const picojson::object& flight = run.flight(0);
    const picojson::object apogee = event(flight, "apogee");
    const picojson::object& end = flight.at("end").get<picojson::object>();
    ASSERT_EQ(end.at("kind").get<std::string>(), "impact");

    const picojson::object ascent_q = event(flight, "ascent max dynamic pressure");
    EXPECT_NEAR(field(ascent_q, "time_s"), 10, 0.1);
    EXPECT_NEAR(field(ascent_q, "dynamic_pressure_Pa"), low_altitude_dynamic_pressure(ascent_q),
                0.005 * field(ascent_q, "dynamic_pressure_Pa"));
    const picojson::object whole_q = event(flight, "max dynamic pressure");
    EXPECT_GT(field(whole_q, "time_s"), field(apogee, "time_s"));
    // Still growing at the ground: the impact's state, located within the integrator's step.
    EXPECT_EQ(field(whole_q, "time_s"), field(end, "time_s"));
    EXPECT_EQ(field(whole_q, "speed_ground_m_s"), field(end, "speed_ground_m_s"));
    EXPECT_GT(field(whole_q, "dynamic_pressure_Pa"), field(ascent_q, "dynamic_pressure_Pa"));
    EXPECT_NEAR(field(whole_q, "dynamic_pressure_Pa"), low_altitude_dynamic_pressure(whole_q),
                0.005 * field(whole_q, "dynamic_pressure_Pa"));

    // 16 kN of thrust at the ground's back pressure over 918 kg at burnout, as above.
    const picojson::object ascent_acc = event(flight, "ascent max acceleration");
    EXPECT_NEAR(field(ascent_acc, "time_s"), 10, 0.1);
    EXPECT_NEAR(field(ascent_acc, "acceleration_g"), 1.78, 0.02);
    EXPECT_EQ(field(event(flight, "max acceleration"), "acceleration_g"),
              field(ascent_acc, "acceleration_g"));
}

// A drag-free vertical climb on a thrust table with no nozzle back pressure: its sensed
// acceleration is the thrust over the mass, T / m, with m falling at T / (g0 Isp).
picojson::value table_thrust_climb(const std::string& end_time, const std::string& output_step) {
    picojson::value p = minimal_parameters();
    object_at(p, {"calculate condition"})["end time[s]"] = picojson::value(std::stod(end_time));
    object_at(p, {"calculate condition"})["time step for output[s]"] =
        picojson::value(std::stod(output_step));
    picojson::object& thrust = object_at(p, {"stage1", "thrust"});
    thrust["thrust vac file exist?(bool)"] = picojson::value(true);
    thrust["thrust vac file name(str)"] = picojson::value("thrust.csv");
    thrust["throat diameter[m]"] = picojson::value(0.0);
    object_at(p, {"stage1"})["mass initial[kg]"] = picojson::value(700.0);
    picojson::object& aero = object_at(p, {"stage1", "aero"});
    aero["const axial coefficient[-]"] = picojson::value(0.0);
    aero["const normal coefficient[-]"] = picojson::value(0.0);
    aero["ballistic coefficient(ballistic flight mode)[kg/m2]"] = picojson::value(1e30);
    return p;
}

struct TableFlight {
    TempDir dir;
    RunResult result;
    picojson::object summary;
    column_checks::Trajectory rows;
    TableFlight(const picojson::value& parameters, const std::string& thrust_table)
        : dir("report_peaks") {
        write_file(dir / "thrust.csv",
                   "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]\n" + thrust_table);
        write_file(dir / "param.json", parameters.serialize(true));
        result = run_in(dir.path(), QUORVANE_EXE, "param.json");
        picojson::value value;
        if (picojson::parse(value, read_file(dir / "output/test_summary.json")).empty()) {
            summary = value.get<picojson::object>();
        }
        rows = column_checks::read_trajectory(dir / "output/test_dynamics_1.csv");
    }
    const picojson::object& flight() const {
        return summary.at("flights").get<picojson::array>().at(0).get<picojson::object>();
    }
    // The largest value of a quantity over the rows, the time of its row, and the larger of its
    // changes to the rows on either side: the most that a peak between them can exceed it by.
    struct RowPeak {
        double value = -1.0, time = 0.0, reach = 0.0;
    };
    template <class Quantity>
    RowPeak row_peak(Quantity of) const {
        const int time = rows.column("time(s)");
        RowPeak best;
        for (std::size_t i = 0; i < rows.rows.size(); ++i) {
            const double value = of(rows.rows[i]);
            if (value <= best.value) continue;
            best = {value, rows.rows[i][time], 0.0};
            for (std::size_t j : {i - 1, i + 1}) {
                if (j < rows.rows.size()) {
                    best.reach = std::max(best.reach, std::abs(value - of(rows.rows[j])));
                }
            }
        }
        return best;
    }
};

namespace {

constexpr double g0_isp = 250 * 9.80665;  // [m/s]

// The linear decay's peak (below): u [s] before 20 s, and its acceleration [m/s2].
struct DecayPeak {
    double u, acceleration;
};
DecayPeak linear_decay_peak() {
    const double k = 1e4;  // [N/s]
    const double m10 = 700 - 1e5 * 10 / g0_isp;
    const double u = std::sqrt(2 * g0_isp * m10 / k - 100);
    return {u, k * u / (m10 - k * (100 - u * u) / (2 * g0_isp))};
}

}  // namespace

// 100 kN held for 10 s, then falling linearly to nothing at 20 s, at 250 s: a peak of T / m
// within the decay, where d(T/m)/dt = 0, that is T^2 = k m g0 Isp for a decay of k N/s.
// With u = 20 s - t and m10 the mass at 10 s, m = m10 - k (100 - u^2) / (2 g0 Isp): the peak
// lies at u^2 = 2 g0 Isp m10 / k - 100. A drop from 20 kN to nothing within 0.1 ms at 7.3 s:
// the peak at the knot, within the integrator's step where the engine stops (the ascent ends
// there). Sampled every millisecond, the rows' largest dynamic pressure and acceleration lie
// within what a millisecond moves them of the reported peaks, and never above.
TEST(Report, PeaksOfTheContinuousPath) {
    const auto [u, decay_peak] = linear_decay_peak();
    const double knot_peak = 20000 / (700 - 20000 * 7.3 / g0_isp);
    struct Case {
        const char* what;
        const char* table;
        double end_time, peak, peak_time;  // [s], [m/s2], [s]
    } cases[] = {
        {"linear decay", "0,100000,0\n10,100000,0\n20,0,0\n", 25, decay_peak, 20 - u},
        {"sudden stop", "0,20000,0\n7.3,20000,0\n7.3001,0,0\n", 12, knot_peak, 7.3},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TableFlight run(table_thrust_climb(std::to_string(test.end_time), "0.001"),
                              test.table);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        for (const char* name : {"max acceleration", "ascent max acceleration"}) {
            SCOPED_TRACE(name);
            const picojson::object peak = event(run.flight(), name);
            EXPECT_NEAR(field(peak, "acceleration_g") * 9.80665, test.peak, 1e-7 * test.peak);
            EXPECT_NEAR(field(peak, "time_s"), test.peak_time, 1e-3);
        }
        const int q_column = run.rows.column("dynamic pressure(Pa)");
        const int acc_column = run.rows.column("acc_Body_X(m/s)");
        struct Sampled {
            const char* name;
            double reported, scale;  // the reported peak and its unit in the rows' [Pa], [m/s2]
            TableFlight::RowPeak rows;
        } sampled[] = {
            {"max dynamic pressure",
             field(event(run.flight(), "max dynamic pressure"), "dynamic_pressure_Pa"), 1.0,
             run.row_peak([&](const std::vector<double>& row) { return row[q_column]; })},
            {"max acceleration", field(event(run.flight(), "max acceleration"), "acceleration_g"),
             9.80665, run.row_peak([&](const std::vector<double>& row) {
                 return std::hypot(row[acc_column], row[acc_column + 1], row[acc_column + 2]);
             })},
        };
        for (const Sampled& q : sampled) {
            SCOPED_TRACE(q.name);
            // The rows hold 8 significant digits.
            const double peak = q.reported * q.scale, digits = 1e-8 * peak;
            EXPECT_GE(peak, q.rows.value - digits);
            EXPECT_LE(peak, q.rows.value + q.rows.reach + digits);
        }
        EXPECT_NEAR(sampled[1].rows.time, test.peak_time, 1e-3);
    }
}

// A later stage's peaks, on its own clock and off the steps' ends: stage 1 (1000 kg, 20 kN for
// 10 s) separates at 12 s; stage 2 (700 kg) flies the thrust table of the linear decay above
// from its separation, so its acceleration peaks at 12 + 20 - u, and stage 1's at its burnout.
TEST(Report, LaterStagePeaksOffTheStepEnds) {
    const auto [u, decay_peak] = linear_decay_peak();
    const double burnout_peak = 20000 / (1000 - 20000 * 10 / g0_isp);
    for (const char* step : {"0.37", "1.3"}) {
        SCOPED_TRACE(step);
        picojson::value p = table_thrust_climb("40", step);
        picojson::object second = object_at(p, {"stage1"});
        picojson::object& first = object_at(p, {"stage1"});
        first["mass initial[kg]"] = picojson::value(1000.0);
        first["stage"] = picojson::value(
            picojson::object{{"following stage exist?(bool)", picojson::value(true)},
                             {"separation time[s]", picojson::value(12.0)}});
        picojson::object& thrust = first["thrust"].get<picojson::object>();
        thrust["thrust vac file exist?(bool)"] = picojson::value(false);
        thrust["const thrust vac[N]"] = picojson::value(20000.0);
        p.get<picojson::object>()["stage2"] = picojson::value(second);
        const TableFlight run(p, "0,100000,0\n10,100000,0\n20,0,0\n");
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        const auto& flights = run.summary.at("flights").get<picojson::array>();
        ASSERT_EQ(flights.size(), 2u);
        struct Expected {
            int flight;
            double peak, time;  // [m/s2], [s]
        } expected[] = {{0, burnout_peak, 10}, {1, decay_peak, 12 + 20 - u}};
        for (const Expected& e : expected) {
            SCOPED_TRACE(e.flight);
            const picojson::object& flight = flights.at(e.flight).get<picojson::object>();
            for (const char* name : {"max acceleration", "ascent max acceleration"}) {
                SCOPED_TRACE(name);
                const picojson::object peak = event(flight, name);
                EXPECT_NEAR(field(peak, "acceleration_g") * 9.80665, e.peak, 1e-7 * e.peak);
                EXPECT_NEAR(field(peak, "time_s"), e.time, 1e-3);
            }
        }
    }
}

// The linear decay above cut off soon after its peak at 20 - u (13.4 s): at 14 s, and at
// 13.5 s in a table with a row every half second. No step passes a row, and the integrator's
// steps are longer than that there, so the peak lies inside the burn's last step, [13, 13.5],
// whose end is above its start: the samples still rise where the burnout ends the ascent. The
// ascent and the whole flight peak at 20 - u, off the steps' ends, at any output step.
TEST(Report, AscentPeakInTheStepBeforeTheBurnout) {
    const auto [u, decay_peak] = linear_decay_peak();
    struct Case {
        const char* what;
        const char* table;
        double cut;  // [s]
    } cases[] = {
        {"cut at 14 s", "0,100000,0\n10,100000,0\n14,60000,0\n14.0001,0,0\n", 14},
        {"a row every half second, cut at 13.5 s",
         "0,100000,0\n10,100000,0\n10.5,95000,0\n11,90000,0\n11.5,85000,0\n12,80000,0\n"
         "12.5,75000,0\n13,70000,0\n13.5,65000,0\n13.5001,0,0\n",
         13.5},
    };
    for (const Case& c : cases) {
        for (const char* step : {"0.7", "1.6", "2.5"}) {
            SCOPED_TRACE(std::string(c.what) + ", output step " + step);
            const TableFlight run(table_thrust_climb("16", step), c.table);
            ASSERT_EQ(run.result.status, 0) << run.result.err;
            EXPECT_NEAR(field(event(run.flight(), "burnout"), "time_s"), c.cut + 0.0001, 1e-6);
            for (const char* name : {"max acceleration", "ascent max acceleration"}) {
                SCOPED_TRACE(name);
                const picojson::object peak = event(run.flight(), name);
                EXPECT_NEAR(field(peak, "acceleration_g") * 9.80665, decay_peak, 1e-7 * decay_peak);
                EXPECT_NEAR(field(peak, "time_s"), 20 - u, 1e-3);
            }
        }
    }
}

// The linear decay above, past its peak, with a 5 kg cover jettisoned at 14 s and the thrust
// falling from 60 kN there to nothing at 15 s. The thrust over the mass falls up to the
// jettison, jumps there to 60 kN / (m14 - 5 kg), above the decay's peak (m14 the mass at 14 s,
// 700 kg less 1e6 N s at full thrust and 3.2e5 N s of the decay over g0 Isp), and falls again
// at once: the ascent and the whole flight peak at 14 s, the state just after the jettison.
TEST(Report, AccelerationPeakAtAJettison) {
    const double m14 = 700 - (1e6 + 3.2e5) / g0_isp;
    const double jettison_peak = 60000 / (m14 - 5);
    for (const char* step : {"0.3", "0.7", "2.5"}) {
        SCOPED_TRACE(step);
        picojson::value p = table_thrust_climb("20", step);
        object_at(p, {"stage1"})["dumping product"] = picojson::value(picojson::object{
            {"dumping product exist?(bool)", picojson::value(true)},
            {"dumping product separation time[s]", picojson::value(14.0)},
            {"dumping product mass[kg]", picojson::value(5.0)},
            {"dumping product ballistic coefficient[kg/m2]", picojson::value(50.0)},
            {"additional speed at dumping NED[m/s,m/s,m/s]",
             picojson::value(picojson::array(3, picojson::value(0.0)))}});
        const TableFlight run(p, "0,100000,0\n10,100000,0\n14,60000,0\n15,0,0\n");
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(field(event(run.flight(), "jettison"), "time_s"), 14);
        for (const char* name : {"max acceleration", "ascent max acceleration"}) {
            SCOPED_TRACE(name);
            const picojson::object peak = event(run.flight(), name);
            EXPECT_NEAR(field(peak, "acceleration_g") * 9.80665, jettison_peak,
                        1e-7 * jettison_peak);
            EXPECT_NEAR(field(peak, "time_s"), 14, 1e-6);
        }
    }
}

// The integrator's steps end elsewhere with another output step (its first step is the output
// step); the peaks stay where they are, to the integrator's tolerance. 30 kN for 60 s: the
// dynamic pressure peaks at 32 s, where the air thins faster than the speed grows, and the
// acceleration at the burnout.
TEST(Report, PeaksDoNotDependOnWhereTheStepsEnd) {
    const char* events[] = {"max dynamic pressure", "ascent max dynamic pressure",
                            "max acceleration", "ascent max acceleration"};
    const char* fields[] = {"dynamic_pressure_Pa", "dynamic_pressure_Pa", "acceleration_g",
                            "acceleration_g"};
    std::vector<std::vector<double>> peaks;
    for (double step : {0.001, 0.1, 0.37, 1.3}) {
        SCOPED_TRACE(step);
        picojson::value p = minimal_parameters();
        object_at(p, {"calculate condition"})["end time[s]"] = picojson::value(100.0);
        object_at(p, {"calculate condition"})["time step for output[s]"] = picojson::value(step);
        picojson::object& thrust = object_at(p, {"stage1", "thrust"});
        thrust["const thrust vac[N]"] = picojson::value(30000.0);
        thrust["burn end time(time of each stage)[s]"] = picojson::value(60.0);
        SummaryRun run("report_step_ends", p);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_NEAR(field(event(run.flight(0), events[0]), "time_s"), 32.45, 0.01);
        std::vector<double> values;
        for (int i = 0; i < 4; ++i) {
            values.push_back(field(event(run.flight(0), events[i]), fields[i]));
        }
        peaks.push_back(values);
    }
    for (std::size_t run = 1; run < peaks.size(); ++run) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(peaks[run][i], peaks[0][i], 1e-8 * peaks[0][i]) << events[i];
        }
    }
}

// Where there is no air to speak of, or no ascent, there are no such events.
TEST(Report, NoMaximaInVacuumNorAscentOfAFall) {
    struct Case {
        const char* what;
        double latitude, altitude, north, east, down;  // [deg], [m], [m/s]
        bool max_q, max_acceleration, ascent_q;
    };
    const double r = 6378137.0 + 400e3;
    const double ground_speed = std::sqrt(3.986004418e14 / r) - 7.2921159e-05 * r;
    const Case cases[] = {
        // A 400 km orbit: 1e-4 Pa at most, a sensed acceleration of micro-g.
        {"orbit", 0.0, 400e3, 0.0, ground_speed, 0.0, false, false, false},
        // Thrown down from 1 km: the air's dynamic pressure, but no ascent; drag-free (ballistic
        // coefficient 1e30), so nothing is sensed.
        {"thrown down", 35.0, 1000.0, 0.0, 0.0, 50.0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        picojson::value p = vacuum_body();
        set_vector(p, "launch", "position LLH[deg,deg,m]", c.latitude, 139.0, c.altitude);
        set_vector(p, "launch", "velocity NED[m/s]", c.north, c.east, c.down);
        object_at(p, {"calculate condition"})["end time[s]"] = picojson::value(600.0);
        object_at(p, {"calculate condition"})["time step for output[s]"] = picojson::value(10.0);
        SummaryRun run("report_vacuum", p);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        const picojson::object& flight = run.flight(0);
        EXPECT_EQ(has_event(flight, "max dynamic pressure"), c.max_q);
        EXPECT_EQ(has_event(flight, "max acceleration"), c.max_acceleration);
        EXPECT_EQ(has_event(flight, "ascent max dynamic pressure"), c.ascent_q);
        EXPECT_FALSE(has_event(flight, "ascent max acceleration"));
    }
}

// A body at 400 km over the equator moving east at the circular speed sqrt(mu / r) relative to
// inertial space: an orbit of radius 6778 km, eccentricity and inclination near zero.
TEST(Report, CircularOrbitElements) {
    picojson::value p = vacuum_body();
    const double r = 6378137.0 + 400e3;
    const double circular = std::sqrt(3.986004418e14 / r);
    const double ground_speed = circular - 7.2921159e-05 * r;
    set_vector(p, "launch", "position LLH[deg,deg,m]", 0.0, 0.0, 400e3);
    set_vector(p, "launch", "velocity NED[m/s]", 0.0, ground_speed, 0.0);
    object_at(p, {"calculate condition"})["end time[s]"] = picojson::value(600.0);
    object_at(p, {"calculate condition"})["time step for output[s]"] = picojson::value(10.0);
    SummaryRun run("report_orbit", p);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const picojson::object& end = run.flight(0).at("end").get<picojson::object>();
    ASSERT_EQ(end.at("kind").get<std::string>(), "airborne");
    const picojson::object& orbit = end.at("orbit").get<picojson::object>();
    // J2 makes the osculating elements differ from a point-mass circle by some kilometres.
    EXPECT_NEAR(field(orbit, "semi_major_axis_km"), r / 1000, 15);
    EXPECT_LT(field(orbit, "eccentricity"), 0.003);
    EXPECT_LT(field(orbit, "inclination_deg"), 1e-6);
    EXPECT_NEAR(field(orbit, "perigee_altitude_km"), 400, 25);
    EXPECT_NEAR(field(orbit, "apogee_altitude_km"), 400, 25);
    EXPECT_NE(run.result.out.find("1 stage impact point [deg]:\t0.000000\t0.000000"),
              std::string::npos);
}

// A failed run leaves a summary with its status, its error and the flight as far as it got.
TEST(Report, FailedRun) {
    picojson::value p = minimal_parameters();
    object_at(p, {"stage1", "thrust"})["const Isp vac[s]"] = picojson::value(0.0);
    SummaryRun run("report_failed", p);
    EXPECT_EQ(run.result.status, 1);
    ASSERT_FALSE(run.summary.empty());
    EXPECT_EQ(run.summary.at("status").get<std::string>(), "error");
    EXPECT_EQ("ERROR: " + run.summary.at("error").get<std::string>() + "\n", run.result.err);
    const picojson::object& end = run.flight(0).at("end").get<picojson::object>();
    EXPECT_EQ(end.at("kind").get<std::string>(), "error");
    EXPECT_FALSE(fs::exists(run.dir / "output/test_summary.json.tmp"));
}
