// Checked against the standard atmosphere's sea-level pressure (101325 Pa) and hand-worked values.
// The stage record: defaults, copies, the properties at one instant and the dumping product.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stage_support.hpp"

using namespace stage_test;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double g0 = 9.80665;  // standard gravity of the stage's Isp and mass flow [m/s2]

// Members that deep_copy assigns, by type.
template <class T>
struct Member {
    const char* name;
    T RocketStage::*pointer;
};
// Builds one Member entry from a bare field name: the stringized name for messages and the member
// pointer for access, so the two cannot drift apart. It is undefined again once the lists are
// complete.
#define MEMBER(m) \
    { #m, &RocketStage::m }
// These lists drive both distinct_record and expect_copied. A field added to deep_copy has to be
// added to the list of its type to be filled and compared; a field that copies leave alone must
// stay out, or expect_copied fails on it.
const std::vector<Member<int>> copied_ints = {MEMBER(stage_number), MEMBER(power_flight_mode),
                                              MEMBER(free_flight_mode)};
const std::vector<Member<bool>> copied_flags = {
    MEMBER(is_powered),          MEMBER(is_separated),         MEMBER(wind_file_exist),
    MEMBER(Isp_file_exist),      MEMBER(thrust_file_exist),    MEMBER(CN_file_exist),
    MEMBER(CA_file_exist),       MEMBER(attitude_file_exist),  MEMBER(dump_exist),
    MEMBER(consider_neutrality), MEMBER(following_stage_exist)};
const std::vector<Member<double>> copied_doubles = {MEMBER(calc_start_time),
                                                    MEMBER(calc_end_time),
                                                    MEMBER(time_step_output),
                                                    MEMBER(air_density_variation),
                                                    MEMBER(mass_initial),
                                                    MEMBER(ballistic_coefficient),
                                                    MEMBER(wind_const_speed),
                                                    MEMBER(wind_const_direction),
                                                    MEMBER(Isp_coefficient),
                                                    MEMBER(Isp_vac_const),
                                                    MEMBER(thrust_coefficient),
                                                    MEMBER(thrust_vac_const),
                                                    MEMBER(burn_start_time),
                                                    MEMBER(burn_end_time),
                                                    MEMBER(burn_time),
                                                    MEMBER(throat_diameter),
                                                    MEMBER(throat_area),
                                                    MEMBER(nozzle_expansion_ratio),
                                                    MEMBER(nozzle_exhaust_pressure),
                                                    MEMBER(body_diameter),
                                                    MEMBER(body_area),
                                                    MEMBER(CN_const),
                                                    MEMBER(CN_multiplier),
                                                    MEMBER(CA_const),
                                                    MEMBER(CA_multiplier),
                                                    MEMBER(azimth_const),
                                                    MEMBER(elevation_const),
                                                    MEMBER(azimth_offset),
                                                    MEMBER(elevation_offset),
                                                    MEMBER(dump_separation_time),
                                                    MEMBER(dump_mass),
                                                    MEMBER(dump_ballistic_coefficient),
                                                    MEMBER(previous_separation_time),
                                                    MEMBER(separation_time),
                                                    MEMBER(g0),
                                                    MEMBER(thrust),
                                                    MEMBER(thrust_vac),
                                                    MEMBER(Isp),
                                                    MEMBER(Isp_vac),
                                                    MEMBER(m_dot),
                                                    MEMBER(nozzle_exit_area),
                                                    MEMBER(CA),
                                                    MEMBER(CN_pitch),
                                                    MEMBER(CN_yaw),
                                                    MEMBER(vel_AIR_BODYframe_abs),
                                                    MEMBER(vel_AIR_NEDframe_abs),
                                                    MEMBER(dynamic_pressure),
                                                    MEMBER(force_axial),
                                                    MEMBER(force_normal),
                                                    MEMBER(force_side),
                                                    MEMBER(wind_speed),
                                                    MEMBER(wind_direction),
                                                    MEMBER(attitude_azimth),
                                                    MEMBER(attitude_elevation),
                                                    MEMBER(mach_number),
                                                    MEMBER(kinematic_energy_NED),
                                                    MEMBER(gimbal_angle_pitch),
                                                    MEMBER(gimbal_angle_yaw),
                                                    MEMBER(CG_pos_STA),
                                                    MEMBER(CP_pos_STA_pitch),
                                                    MEMBER(CP_pos_STA_yaw),
                                                    MEMBER(Controller_pos_STA),
                                                    MEMBER(loss_gravity),
                                                    MEMBER(loss_aerodynamics),
                                                    MEMBER(loss_thrust),
                                                    MEMBER(loss_total)};
const std::vector<Member<Vector3d>> copied_vectors = {MEMBER(posLLH_init),
                                                      MEMBER(vel_NED_init),
                                                      MEMBER(pos_ECI_init),
                                                      MEMBER(vel_ECI_init),
                                                      MEMBER(dump_additional_speed_NED),
                                                      MEMBER(posLLH_)};
// The element type is the shared wrapper itself rather than std::string, because a
// pointer-to-member has to match the declared type of the field exactly.
const std::vector<Member<Shared<std::string>>> copied_texts = {MEMBER(name),
                                                               MEMBER(wind_file_name),
                                                               MEMBER(Isp_file_name),
                                                               MEMBER(thrust_file_name),
                                                               MEMBER(CN_file_name),
                                                               MEMBER(CA_file_name),
                                                               MEMBER(attitude_file_name),
                                                               MEMBER(CG_controller_file_name),
                                                               MEMBER(CP_file_name)};
const std::vector<Member<Table>> copied_tables = {
    MEMBER(wind_table), MEMBER(Isp_table),      MEMBER(thrust_table),        MEMBER(CN_table),
    MEMBER(CA_table),   MEMBER(attitude_table), MEMBER(CG_controller_table), MEMBER(CP_table)};
#undef MEMBER

// A record whose copied members all differ from their defaults and from each other, and whose
// members that copies do not take are set as well.
std::unique_ptr<RocketStage> distinct_record() {
    auto s = std::make_unique<RocketStage>();
    // One counter runs on through the loops, so no two numeric fields share a value and a copy
    // that mixed up two of them would be noticed. The ints take 2, 3 and 4, and the first doubles
    // become 5.5 and 6.5.
    int k = 2;
    for (const auto& m : copied_ints) (*s).*m.pointer = k++;
    // Flags have only two values, so they cannot differ from each other; all of them are set to
    // true.
    for (const auto& m : copied_flags) (*s).*m.pointer = true;
    // The added half keeps the doubles apart from the whole numbers given to ints and vectors, and
    // it is exact in binary, so the copies can be compared with plain equality.
    for (const auto& m : copied_doubles) (*s).*m.pointer = k++ + 0.5;
    for (const auto& m : copied_vectors) (*s).*m.pointer = Vector3d(k++, 0.25, -0.5);
    // Each text is built from its own member's name, for example "CN_file_name.csv", which makes
    // it unique without using the counter.
    for (const auto& m : copied_texts) (*s).*m.pointer = std::string(m.name) + ".csv";
    // Matrix::Constant yields a lazy Eigen expression. The outer Matrix(...) evaluates it into a
    // real 2x3 matrix before it is assigned to the table member.
    for (const auto& m : copied_tables) (*s).*m.pointer = Matrix(Matrix::Constant(2, 3, k++));
    s->air = Air().altitude_with_variation(5000, 10);
    // flight_mode, the two gimbal sines and downrange are the members that copies do not take.
    // They get non-default values here so that a copy which did take them would show it.
    // gravity_model, set after them, is copied and is compared in expect_copied.
    s->flight_mode = "power_3DoF";
    s->sin_gimbal_angle_pitch = 0.25;
    s->sin_gimbal_angle_yaw = 0.5;
    s->downrange = 12345;
    s->gravity_model = GravityModel::gravitation;
    return s;
}

// Compares the listed members plus air and gravity_model, and leaves the members that are not
// copied to the calling test. Exact equality is right even for doubles, since copying does no
// arithmetic. EXPECT rather than ASSERT lets one run report every differing member by name.
void expect_copied(const RocketStage& copy, const RocketStage& source) {
    for (const auto& m : copied_ints) EXPECT_EQ(copy.*m.pointer, source.*m.pointer) << m.name;
    for (const auto& m : copied_flags) EXPECT_EQ(copy.*m.pointer, source.*m.pointer) << m.name;
    for (const auto& m : copied_doubles) EXPECT_EQ(copy.*m.pointer, source.*m.pointer) << m.name;
    for (const auto& m : copied_vectors) EXPECT_EQ(copy.*m.pointer, source.*m.pointer) << m.name;
    for (const auto& m : copied_texts) {
        EXPECT_EQ((copy.*m.pointer).get(), (source.*m.pointer).get()) << m.name;
    }
    for (const auto& m : copied_tables) {
        EXPECT_TRUE(same_table(copy.*m.pointer, source.*m.pointer)) << m.name;
    }
    // Air is compared field by field, through its four state values.
    EXPECT_EQ(copy.air.temperature, source.air.temperature);
    EXPECT_EQ(copy.air.sound_speed, source.air.sound_speed);
    EXPECT_EQ(copy.air.pressure, source.air.pressure);
    EXPECT_EQ(copy.air.density, source.air.density);
    EXPECT_EQ(copy.gravity_model, source.gravity_model);
}

// Constant thrust 1000 N from stage time 10 s to 110 s at a vacuum Isp of 250 s, no nozzle exit
// area, both coefficients 1.
RocketStage burning_stage() {
    picojson::value d = minimal_parameters();
    // group returns a reference into d, so the assignments below change the document that
    // stage_from reads afterwards.
    picojson::object& thrust = group(d, {"stage1", "thrust"});
    thrust["const thrust vac[N]"] = number(1000);
    thrust["const Isp vac[s]"] = number(250);
    thrust["burn start time(time of each stage)[s]"] = number(10);
    thrust["burn end time(time of each stage)[s]"] = number(110);
    thrust["throat diameter[m]"] = number(0);
    return stage_from(d);
}

}  // namespace

TEST(Stage, DefaultRecord) {
    const RocketStage s;
    EXPECT_EQ(s.time_step_output, 0.01);
    // 1e100 s lies beyond any simulated time, so a stage whose separation or dump time is not set
    // does not reach it.
    EXPECT_EQ(s.separation_time, 1e100);
    EXPECT_EQ(s.dump_separation_time, 1e100);
    EXPECT_EQ(s.g0, 9.80665);
    EXPECT_EQ(s.Isp, 0.1);
    EXPECT_EQ(s.Isp_vac, 0.2);
    // This is pi / 2, an elevation of 90 degrees: the attitude members hold radians.
    EXPECT_EQ(s.attitude_elevation, 1.5707963267948966);
    EXPECT_EQ(s.stage_number, 0);
    EXPECT_FALSE(s.is_powered);
    EXPECT_FALSE(s.is_separated);
    EXPECT_FALSE(s.dump_exist);
    EXPECT_FALSE(s.following_stage_exist);
    EXPECT_FALSE(s.consider_neutrality);
    EXPECT_TRUE(s.flight_mode.empty());
    EXPECT_TRUE(s.name.get().empty());
    // Taking the address of get() works because it returns a reference to the matrix held by s,
    // which outlives the loop. The tables start out empty, with size 0.
    for (const Matrix* table : {&s.wind_table.get(), &s.Isp_table.get(), &s.thrust_table.get(),
                                &s.CN_table.get(), &s.CA_table.get(), &s.attitude_table.get(),
                                &s.CG_controller_table.get(), &s.CP_table.get()}) {
        EXPECT_EQ(table->size(), 0);
    }
}

TEST(Stage, CopyTakesTheCopiedMembersAndOutlivesItsSource) {
    auto source = distinct_record();
    // The copy constructor starts from a default record, so members outside the copied set keep
    // their defaults. The four checks after expect_copied confirm this against the non-default
    // values of the source.
    const RocketStage copy(*source);
    expect_copied(copy, *source);
    EXPECT_TRUE(copy.flight_mode.empty());
    EXPECT_EQ(copy.sin_gimbal_angle_pitch, 0);
    EXPECT_EQ(copy.sin_gimbal_angle_yaw, 0);
    EXPECT_EQ(copy.downrange, 0);

    // The matrix and the string are snapshots taken while the source is still alive. After the
    // reset they are the reference for the copy's content, which would otherwise have nothing
    // independent to be compared with.
    const Matrix thrust_table = copy.thrust_table;
    const std::string name = copy.name;
    source.reset();
    EXPECT_TRUE(same_table(copy.thrust_table, thrust_table));
    EXPECT_EQ(copy.name.get(), name);
}

TEST(Stage, LoadedTablesSurviveTheSourceStage) {
    TempDir dir("stage_tables");
    write_file(dir / "thrust.csv",
               "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]\n0,1000,5\n10,2000,6\n");
    picojson::value d = minimal_parameters();
    group(d, {"stage1", "thrust"})["thrust vac file exist?(bool)"] = picojson::value(true);
    group(d, {"stage1", "thrust"})["thrust vac file name(str)"] = text("thrust.csv");
    std::unique_ptr<RocketStage> source;
    {
        // The parameters name the file relatively, as "thrust.csv", so the stage has to be loaded
        // while the working directory is the temporary one. The inner scope ends that change as
        // soon as loading is done.
        WorkingDirectory cwd(dir.path());
        source = std::make_unique<RocketStage>(stage_from(d));
    }
    const RocketStage first(*source);
    source.reset();
    // The second copy is taken from the first after the loaded stage is gone, so the tables have
    // to survive a chain of copies and not just a single one.
    const RocketStage second(first);
    for (const RocketStage* copy : {&first, &second}) {
        // The header line is not a table row, so two rows remain. This has to be an ASSERT: the
        // element reads after it would be out of range on a table that is too small.
        ASSERT_EQ(copy->thrust_table->rows(), 2);
        EXPECT_EQ(copy->thrust_table.get()(1, 1), 2000);
        EXPECT_EQ(copy->thrust_table.get()(1, 2), 6);
    }
}

// Unlike the copy constructor, deep_copy writes into a record that already has a state. The
// target's flight mode, pitch sine and downrange must come through unchanged, and the yaw sine,
// never set on the target, must stay 0 although the source holds 0.5.
TEST(Stage, DeepCopyKeepsTheTargetsOwnPerEvaluationMembers) {
    const auto source = distinct_record();
    RocketStage target;
    target.flight_mode = "free_ballistic";
    target.sin_gimbal_angle_pitch = -0.125;
    target.downrange = 7;
    target.deep_copy(*source);
    expect_copied(target, *source);
    EXPECT_EQ(target.flight_mode, "free_ballistic");
    EXPECT_EQ(target.sin_gimbal_angle_pitch, -0.125);
    EXPECT_EQ(target.sin_gimbal_angle_yaw, 0);
    EXPECT_EQ(target.downrange, 7);
}

// The window includes its start and excludes its end. The thrust coefficient divides the burn
// duration and leaves the start alone: with coefficient 2, the 100 s from 10 s to 110 s shrink to
// 50 s, so burnout falls at 60 s. The mass flow doubles, and the propellant burnt stays the same.
TEST(Stage, BurnWindowWithThrustAndIspCoefficients) {
    struct Case {
        const char* label;
        double thrust_coefficient, Isp_coefficient, previous_separation_time, t;
        bool powered;
        double thrust_vac, Isp_vac, m_dot, Isp;
    };
    // The Isp coefficient does not change this value, because it scales thrust and Isp alike: 1100
    // / 275 equals 1000 / 250. Only the thrust coefficient changes the mass flow.
    const double m_dot = 1000 / 250.0 / g0;
    const std::vector<Case> cases = {
        {"before the burn", 1, 1, 0, 9.99, false, 0, 250, 0, 0},
        {"burn start", 1, 1, 0, 10, true, 1000, 250, m_dot, 250},
        {"just before the burn end", 1, 1, 0, 109.99, true, 1000, 250, m_dot, 250},
        {"burn end", 1, 1, 0, 110, false, 0, 250, 0, 0},
        {"doubled thrust: the start is not scaled", 2, 1, 0, 9.99, false, 0, 250, 0, 0},
        {"doubled thrust at the start", 2, 1, 0, 10, true, 2000, 250, 2 * m_dot, 250},
        {"doubled thrust: half the duration", 2, 1, 0, 59.99, true, 2000, 250, 2 * m_dot, 250},
        {"doubled thrust: burnt out", 2, 1, 0, 60, false, 0, 250, 0, 0},
        {"Isp coefficient scales Isp and thrust", 1, 1.1, 0, 50, true, 1100, 275, m_dot, 275},
        {"Isp coefficient, unpowered: Isp_vac unscaled", 1, 1.1, 0, 120, false, 0, 250, 0, 0},
        // The burn window of a later stage starts at its previous separation plus the burn start.
        {"second stage before its burn", 1, 1, 150, 159.99, false, 0, 250, 0, 0},
        {"second stage burn start", 1, 1, 150, 160, true, 1000, 250, m_dot, 250},
        {"second stage just before its end", 1, 1, 150, 259.99, true, 1000, 250, m_dot, 250},
        {"second stage burnt out", 1, 1, 150, 260, false, 0, 250, 0, 0},
    };
    const RocketStage base = burning_stage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case works on a fresh copy, because an update leaves results behind in the record,
        // and the thrust_vac of a powered case would carry over into a later unpowered one.
        RocketStage s(base);
        s.thrust_coefficient = c.thrust_coefficient;
        s.Isp_coefficient = c.Isp_coefficient;
        // The window is measured from the previous separation: with 150 s here, ignition comes at
        // t = 160 and burnout at t = 260.
        s.previous_separation_time = c.previous_separation_time;
        s.update_from_time_and_altitude(c.t, 0);
        EXPECT_EQ(s.is_powered, c.powered);
        // Unpowered cases expect 0 because their copy has never been powered. The update itself
        // does not clear thrust_vac, as the next test shows.
        EXPECT_DOUBLE_EQ(s.thrust_vac, c.thrust_vac);
        EXPECT_DOUBLE_EQ(s.thrust, c.powered ? c.thrust_vac : 0);
        EXPECT_DOUBLE_EQ(s.Isp_vac, c.Isp_vac);
        EXPECT_DOUBLE_EQ(s.m_dot, c.m_dot);
        EXPECT_DOUBLE_EQ(s.Isp, c.Isp);
    }
}

// Both updates run on the same record, so the second one starts from powered values. It zeroes
// thrust, mass flow and Isp and sets Isp_vac back to the unscaled 250, but thrust_vac keeps the
// 1000 * 1.1 = 1100 N of the first update. Readers of thrust_vac therefore have to look at
// is_powered as well.
TEST(Stage, UnpoweredAfterPoweredZeroesTheEngineButKeepsVacuumThrust) {
    RocketStage s = burning_stage();
    s.Isp_coefficient = 1.1;
    s.update_from_time_and_altitude(50, 0);
    ASSERT_TRUE(s.is_powered);
    s.update_from_time_and_altitude(120, 0);
    EXPECT_FALSE(s.is_powered);
    EXPECT_EQ(s.thrust, 0);
    EXPECT_EQ(s.m_dot, 0);
    EXPECT_EQ(s.Isp, 0);
    EXPECT_DOUBLE_EQ(s.thrust_vac, 1100);
    EXPECT_EQ(s.Isp_vac, 250);
}

// With a thrust table, stage time is the time since the previous separation multiplied by the
// thrust coefficient, so a coefficient of 2 doubles the thrust and runs through the table in half
// the time. Whether the stage is powered follows from the interpolated thrust, not from the burn
// window.
TEST(Stage, ThrustAndIspTablesRunOnStageTime) {
    TempDir dir("stage_thrust_tables");
    write_file(dir / "thrust.csv",
               "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]\n"
               "0,1000,20000\n40,3000,40000\n60,0,0\n80,2500,10000\n");
    write_file(dir / "isp.csv", "time[s],Isp vac[s]\n0,200\n80,280\n");
    picojson::value d = minimal_parameters();
    picojson::object& thrust = group(d, {"stage1", "thrust"});
    thrust["thrust vac file exist?(bool)"] = picojson::value(true);
    thrust["thrust vac file name(str)"] = text("thrust.csv");
    thrust["Isp vac file exist?(bool)"] = picojson::value(true);
    thrust["Isp vac file name(str)"] = text("isp.csv");
    thrust["thrust coefficient[-]"] = number(2);
    thrust["Isp coefficient[-]"] = number(1.1);
    // A burn window that would leave the stage unpowered: with a table it plays no part.
    thrust["burn start time(time of each stage)[s]"] = number(1000);
    thrust["burn end time(time of each stage)[s]"] = number(1001);
    // Without an exit area the exhaust pressures in the table do not affect the thrust, so thrust
    // and vacuum thrust can be expected to be equal.
    thrust["throat diameter[m]"] = number(0);
    // The lambda is called on the spot, so that the working directory is changed only while the
    // files are loaded and base is still initialised directly from the result.
    RocketStage base = [&] {
        WorkingDirectory cwd(dir.path());
        return stage_from(d);
    }();
    base.previous_separation_time = 100;

    struct Case {
        double t;  // stage time (t - 100) * 2
        bool powered;
        double F, exhaust_pressure, Isp_vac;  // table values at the stage time
    };
    // At t = 105 the stage time is (105 - 100) * 2 = 10, a quarter of the way from 0 to 40: thrust
    // 1000 + 2000 / 4 = 1500, exhaust pressure 20000 + 20000 / 4 = 25000, and Isp 200 + 80 * 10 /
    // 80 = 210. Outside the table the end rows hold instead of being extrapolated.
    const std::vector<Case> cases = {
        {105, true, 1500, 25000, 210},  // stage time 10
        {110, true, 2000, 30000, 220},  // stage time 20
        {130, false, 0, 0, 260},        // stage time 60: a row of zero thrust
        {150, true, 2500, 10000, 280},  // stage time 100: the last row holds
        {95, true, 1000, 20000, 200},   // stage time -10: the first row holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        RocketStage s(base);
        s.update_from_time_and_altitude(c.t, 0);
        EXPECT_EQ(s.is_powered, c.powered);
        // The exhaust pressure comes from the table's third column and is updated in the unpowered
        // case too, where that row gives 0.
        EXPECT_DOUBLE_EQ(s.nozzle_exhaust_pressure, c.exhaust_pressure);
        if (c.powered) {
            // Thrust is scaled by both coefficients, Isp by its own only. The first case gives
            // 1500 * 2.2 = 3300 N and 210 * 1.1 = 231 s.
            const double thrust_vac = c.F * (2 * 1.1);
            const double Isp_vac = c.Isp_vac * 1.1;
            EXPECT_DOUBLE_EQ(s.thrust_vac, thrust_vac);
            EXPECT_DOUBLE_EQ(s.thrust, thrust_vac);
            EXPECT_DOUBLE_EQ(s.Isp_vac, Isp_vac);
            EXPECT_DOUBLE_EQ(s.m_dot, thrust_vac / Isp_vac / g0);
            EXPECT_DOUBLE_EQ(s.Isp, Isp_vac);
        } else {
            EXPECT_EQ(s.thrust_vac, 0);
            EXPECT_EQ(s.thrust, 0);
            // Without power the Isp table is still read, but the coefficient is not applied: 260 s
            // at stage time 60 stays 260.
            EXPECT_DOUBLE_EQ(s.Isp_vac, c.Isp_vac);
            EXPECT_EQ(s.m_dot, 0);
            EXPECT_EQ(s.Isp, 0);
        }
    }
}

TEST(Stage, BackPressureLossAtSeaLevel) {
    RocketStage s = burning_stage();
    // The exit area is set directly on the record, since burning_stage loads a zero throat
    // diameter and so has none.
    s.nozzle_exit_area = 0.5;
    s.air.pressure = 1;  // the ambient pressure comes from an atmosphere of its own
    s.update_from_time_and_altitude(50, 0);
    EXPECT_EQ(s.air.pressure, 1);
    ASSERT_TRUE(s.is_powered);
    EXPECT_EQ(s.thrust_vac, 1000);
    // 1000 N less half of 101325 Pa times 1 m2: the thrust may become negative.
    EXPECT_NEAR(s.thrust, -49662.5, 1e-6);
    // Isp follows from the delivered thrust, while the mass flow still comes from the vacuum
    // values. As m_dot * g0 is 1000 / 250 = 4, the expected value is -49662.5 / 4 = -12415.625 s,
    // negative like the thrust.
    EXPECT_NEAR(s.Isp, -49662.5 / (1000 / 250.0 / g0) / g0, 1e-6);
    EXPECT_DOUBLE_EQ(s.m_dot, 1000 / 250.0 / g0);
}

// Isp is thrust divided by mass flow, so below the threshold it is given as 0 instead of a
// quotient of tiny numbers. The stage still counts as powered and delivers its thrust on both
// sides of the threshold.
TEST(Stage, TinyMassFlowShowsNoIsp) {
    struct Case {
        double thrust_vac;
        double Isp;
    };
    // Mass flows of 8.2e-5 and 1.2e-4 kg/s on either side of the 1e-4 kg/s threshold.
    for (const Case& c : std::vector<Case>{{0.2, 0}, {0.3, 250}}) {
        SCOPED_TRACE(c.thrust_vac);
        RocketStage s = burning_stage();
        s.thrust_vac_const = c.thrust_vac;
        s.update_from_time_and_altitude(50, 0);
        EXPECT_TRUE(s.is_powered);
        EXPECT_DOUBLE_EQ(s.thrust, c.thrust_vac);
        EXPECT_DOUBLE_EQ(s.Isp, c.Isp);
    }
}

// Offsets are added in degrees before the conversion to radians: 90 + 5 becomes 95 degrees and 80
// - 1 becomes 79. The wind direction, in contrast, stays in degrees.
TEST(Stage, AttitudeWithOffsetsAndWind) {
    RocketStage s = burning_stage();
    s.azimth_const = 90;
    s.azimth_offset = 5;
    s.elevation_const = 80;
    s.elevation_offset = -1;
    s.wind_const_speed = 7;
    s.wind_const_direction = 45;
    s.update_from_time_and_altitude(20, 3000);
    EXPECT_DOUBLE_EQ(s.attitude_azimth, 95.0 / 180 * pi);
    EXPECT_DOUBLE_EQ(s.attitude_elevation, 79.0 / 180 * pi);
    EXPECT_EQ(s.wind_speed, 7);
    EXPECT_EQ(s.wind_direction, 45);

    // The wind table is read by altitude.
    s.wind_file_exist = true;
    // The columns are altitude, speed and direction. At 500 m, halfway between the rows, the
    // result is 5 m/s from 135 degrees. With the flag set, the constants 7 and 45 no longer count.
    s.wind_table = (Matrix(2, 3) << 0, 0, 90, 1000, 10, 180).finished();
    s.update_from_time_and_altitude(20, 500);
    EXPECT_DOUBLE_EQ(s.wind_speed, 5);
    EXPECT_DOUBLE_EQ(s.wind_direction, 135);
}

// Stage time and simulation time are made to differ on purpose: at t = 60 the stage time is (60 -
// 50) * 2 = 20. Read at 60, the attitude table gives 30 and 60 degrees; read at 20 it would give
// 10 and 80, so using the wrong clock would fail the test.
TEST(Stage, AttitudeAndNeutralityTablesRunOnSimulationTime) {
    RocketStage s = burning_stage();
    s.previous_separation_time = 50;
    s.thrust_coefficient = 2;  // stage time 20 at t = 60
    s.azimth_offset = 5;
    s.elevation_offset = -1;
    s.attitude_file_exist = true;
    s.attitude_table = (Matrix(2, 3) << 0, 0, 90, 100, 50, 40).finished();
    s.consider_neutrality = true;
    s.CG_controller_table = (Matrix(2, 3) << 0, 10, 20, 100, 20, 30).finished();
    s.update_from_time_and_altitude(60, 0);
    EXPECT_DOUBLE_EQ(s.attitude_azimth, (30.0 + 5) / 180 * pi);
    EXPECT_DOUBLE_EQ(s.attitude_elevation, (60.0 - 1) / 180 * pi);
    // Read at simulation time 60 as well: 10 + 10 * 0.6 = 16 for the centre of gravity and 20 + 10
    // * 0.6 = 26 for the controller.
    EXPECT_DOUBLE_EQ(s.CG_pos_STA, 16);
    EXPECT_DOUBLE_EQ(s.Controller_pos_STA, 26);
}

TEST(Stage, SeparationLatchStaysSet) {
    RocketStage s = burning_stage();
    s.separation_time = 100;
    s.update_from_time_and_altitude(99.9, 0);
    EXPECT_FALSE(s.is_separated);
    s.update_from_time_and_altitude(100, 0);
    EXPECT_TRUE(s.is_separated);
    // Going back to an earlier time does not clear the flag. An update can only set it, once t
    // reaches separation_time, with the exact time of 100 already counting.
    s.update_from_time_and_altitude(10, 0);
    EXPECT_TRUE(s.is_separated);
    // A copy starts from the latch as it stood.
    RocketStage copy(s);
    copy.update_from_time_and_altitude(10, 0);
    EXPECT_TRUE(copy.is_separated);
}

// The normal force table is read with the size of the angle, and the result then takes the angle's
// sign. For alpha = 2 at Mach 1.5 it gives 0.2 + 0.015 = 0.215, times the multiplier 2 is 0.43;
// beta = -3 gives -0.63. The centre of pressure uses the size of the angle too, but takes neither
// sign nor multiplier: 5 + 0.1 + 1.5 = 6.6.
TEST(Stage, NormalForceTableTakesTheSignOfTheAngle) {
    RocketStage s;
    s.CN_file_exist = true;
    // Both tables are linear in Mach number and angle, so interpolating between grid points
    // reproduces the formula and the expected values can be worked out by hand.
    s.CN_table = table_2d({0, 1, 2, 3}, [](double m, double a) { return 0.1 * a + 0.01 * m; });
    s.CN_multiplier = 2;
    s.consider_neutrality = true;
    s.CP_table = table_2d({0, 1, 2, 3}, [](double m, double a) { return 5 + 0.05 * a + m; });
    s.CA_multiplier = 1;
    s.mach_number = 1.5;

    struct Case {
        double alpha, beta;  // [deg]
        double CN_pitch, CN_yaw, CP_pitch, CP_yaw;
    };
    // The table is not zero at zero angle (0.015 at Mach 1.5), so the coefficient jumps from 0 to
    // about 0.03 where the angle gains a sign. The centre of pressure has no such step: at 1e-10
    // degrees it still follows the angle.
    const std::vector<Case> cases = {
        {2, -3, 0.43, -0.63, 6.6, 6.65},
        {-2, 0, -0.43, 0, 6.6, 6.5},
        {1e-10, -1e-10, 0, 0, 6.500000000005,
         6.500000000005},  // below 1e-9 deg an angle has no sign
        {1e-8, -1e-8, 0.030000002, -0.030000002, 6.5000000005, 6.5000000005},
        {-12.5, 12.5, -2.53, 2.53, 7.125, 7.125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "alpha " << c.alpha << ", beta " << c.beta);
        // The record holds the angles in radians, while the tables are read in degrees. The x
        // component drives pitch and y drives yaw.
        s.attack_of_angle_ = Vector3d(c.alpha / 180 * pi, c.beta / 180 * pi, 0);
        s.update_from_mach_number();
        EXPECT_NEAR(s.CN_pitch, c.CN_pitch, 1e-12);
        EXPECT_NEAR(s.CN_yaw, c.CN_yaw, 1e-12);
        EXPECT_NEAR(s.CP_pos_STA_pitch, c.CP_pitch, 1e-12);
        EXPECT_NEAR(s.CP_pos_STA_yaw, c.CP_yaw, 1e-12);
    }
}

// Without a table no sign is applied: both axes get 0.2 * 1.5 = 0.3, even at zero or negative
// angles. This differs from the table case, where the coefficient follows the sign of the angle.
TEST(Stage, ConstantCoefficientsIgnoreTheAngles) {
    RocketStage s;
    s.CN_const = 0.2;
    s.CN_multiplier = 1.5;
    s.CA_const = 0.3;
    s.CA_multiplier = 2;
    s.mach_number = 1;
    for (const Vector3d& angles_deg :
         {Vector3d(0, 0, 0), Vector3d(3, -4, 5), Vector3d(-5, 0, 5), Vector3d(1e-10, 0, 0)}) {
        SCOPED_TRACE(angles_deg.transpose());
        s.attack_of_angle_ = angles_deg / 180 * pi;
        s.update_from_mach_number();
        EXPECT_DOUBLE_EQ(s.CN_pitch, 0.3);
        EXPECT_DOUBLE_EQ(s.CN_yaw, 0.3);
        EXPECT_DOUBLE_EQ(s.CA, 0.6);
    }
    // The axial coefficient table is read by Mach number.
    s.CA_file_exist = true;
    // At Mach 1 the table gives 0.4, and the multiplier 2 makes it 0.8, so the multiplier applies
    // to table values as well as to the constant.
    s.CA_table = (Matrix(2, 2) << 0, 0.2, 2, 0.6).finished();
    s.update_from_mach_number();
    EXPECT_DOUBLE_EQ(s.CA, 0.8);
}

TEST(Stage, NeutralityWithAConstantNormalCoefficientStopsTheFlight) {
    RocketStage s;
    s.consider_neutrality = true;
    s.CN_const = 0.2;
    s.CN_multiplier = 1;
    s.CA_multiplier = 1;
    // The exception is caught by hand rather than with EXPECT_THROW, because its message matters
    // too: the program prints that text as its error line, which the second half of the test
    // checks.
    try {
        s.update_from_mach_number();
        ADD_FAILURE() << "no FlightStop";
    } catch (const FlightStop& stop) {
        EXPECT_STREQ(stop.what(),
                     "ERROR: you must specify the non-constant CN when you use neutrality "
                     "calculation.\n");
    }

    // The stage loads without complaint; the run ends at the first aerodynamic evaluation.
    TempDir dir("stage_neutrality");
    write_file(dir / "cg.csv", "time[s],CG_pos_STA[m],Controller_pos_STA[m]\n0,6,12\n100,5,12\n");
    write_file(dir / "cp.csv",
               csv_2d(table_2d({0, 5}, [](double, double a) { return 4 + 0.1 * a; })));
    picojson::value d = minimal_parameters();
    // Assigning a braced list replaces the whole group, so only these three keys remain in it. The
    // normal coefficient keeps the setting of the minimal parameters, which is what makes the run
    // stop.
    group(d, {"stage1", "attitude neutrality(3DoF)"}) = {
        {"considering neutrality?(bool)", picojson::value(true)},
        {"CG, Controller position file(str)", text("cg.csv")},
        {"CP file(str)", text("cp.csv")}};
    write_file(dir / "param.json", d.serialize());
    // The program runs in the temporary directory, so the relative names of the parameter file and
    // of the CSV files resolve there.
    const RunResult run = run_in(dir.path(), QUORVANE_EXE, "param.json");
    EXPECT_EQ(run.status, 1);
    // One ERROR line, on standard error; standard output keeps the banner and the progress.
    EXPECT_EQ(run.err,
              "ERROR: you must specify the non-constant CN when you use neutrality calculation.\n");
    // rfind with position 0 can only match at the very start, so a result of 0 means that the
    // output begins with the banner.
    EXPECT_EQ(run.out.rfind("Hello, Quorvane! version:0.40\n", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("json_object not found"), std::string::npos);
    EXPECT_EQ(run.out.find("Simulation Success!"), std::string::npos);
}

// Times are printed without decimals and rounded rather than cut off, so 9.6 shows as 10. The line
// ends in a carriage return instead of a newline, so on a terminal the next one overwrites it.
TEST(Stage, ProgressLine) {
    struct Case {
        double t, end;
        int stage;
        const char* line;
    };
    const std::vector<Case> cases = {
        {0.4, 20, 1, "0sec / 20sec\t@Stage 1\r"},
        {9.6, 20, 1, "10sec / 20sec\t@Stage 1\r"},
        {120, 1000, 2, "120sec / 1000sec\t@Stage 2\r"},
    };
    for (const Case& c : cases) {
        RocketStage s;
        s.calc_end_time = c.end;
        s.stage_number = c.stage;
        Captured out(std::cout);
        s.progress(c.t);
        EXPECT_EQ(out.text(), c.line);
        // The fixed notation without decimals stays in force for what follows.
        std::cout << 3.7;
        EXPECT_EQ(out.text(), std::string(c.line) + "4");
    }
    // Ties, signs, the largest numbers and the undefined ones as the stream writes them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The expected text is produced by a stream with the same settings, so rounding of ties,
    // negative zero, NaN and infinity need not be spelled out here. In fixed notation 1e300 alone
    // takes 301 digits, so the length of the line has no small bound.
    for (double t : {0.5, 2.5, -0.0, -3.5, 1e20, 1e300, -1.7976931348623157e308, nan, -inf}) {
        RocketStage s;
        // Giving the end time the opposite sign puts each value through both numbers of the line,
        // once positive and once negative.
        s.calc_end_time = -t;
        s.stage_number = -12;
        std::ostringstream expected;
        expected << std::fixed << std::setprecision(0) << t << "sec / " << -t
                 << "sec\t@Stage -12\r";
        Captured out(std::cout);
        s.progress(t);
        EXPECT_EQ(out.text(), expected.str()) << t;
    }
}

// The parent gets tables and constants that lead to different results, so it can be told which
// source the product uses. Attitude, for example, is 10 to 20 and 80 to 70 degrees in the table
// but 45 and 60 as constants.
TEST(Stage, DumpingProductIsAnUnpoweredBallisticCopy) {
    TempDir dir("stage_dump");
    write_file(dir / "thrust.csv",
               "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]\n0,5000,1\n100,5000,1\n");
    write_file(dir / "isp.csv", "time[s],Isp vac[s]\n0,300\n100,300\n");
    write_file(dir / "attitude.csv", "time[s],azimth[deg],elevation[deg]\n0,10,80\n100,20,70\n");
    write_file(dir / "ca.csv", "mach[-],CA[-]\n0,0.4\n5,0.4\n");
    write_file(dir / "cn.csv", csv_2d(table_2d({0, 5}, [](double, double a) { return a; })));
    write_file(dir / "wind.csv",
               "altitude[m],wind_speed[m/s],direction[deg]\n0,0,90\n2000,20,270\n");
    picojson::value d = minimal_parameters();
    group(d, {"calculate condition"})["variation ratio of air density[%](-100to100, default=0)"] =
        number(5);
    group(d, {"calculate condition"})["gravity model(str)"] = text("J2 gravitation");
    group(d, {"wind"}) = {{"wind file exist?(bool)", picojson::value(true)},
                          {"wind file name(str)", text("wind.csv")},
                          {"const wind[m/s,deg]", numbers({0, 0})}};
    // Power mode 1 and free mode 0 differ from what the product is checked for in free mode, so
    // the 2 found there must have been set by the constructor, while the 1 shows a mode that was
    // kept.
    group(d, {"stage1"})["power flight mode(int)"] = number(1);
    group(d, {"stage1"})["free flight mode(int)"] = number(0);
    picojson::object& thrust = group(d, {"stage1", "thrust"});
    thrust["thrust vac file exist?(bool)"] = picojson::value(true);
    thrust["thrust vac file name(str)"] = text("thrust.csv");
    thrust["Isp vac file exist?(bool)"] = picojson::value(true);
    thrust["Isp vac file name(str)"] = text("isp.csv");
    group(d, {"stage1", "attitude"})["attitude file exist?(bool)"] = picojson::value(true);
    group(d, {"stage1", "attitude"})["attitude file name(str)"] = text("attitude.csv");
    group(d, {"stage1", "attitude"})["const azimth[deg]"] = number(45);
    group(d, {"stage1", "attitude"})["const elevation[deg]"] = number(60);
    group(d, {"stage1", "aero"})["axial coefficient file exist?(bool)"] = picojson::value(true);
    group(d, {"stage1", "aero"})["axial coefficient file name(str)"] = text("ca.csv");
    group(d, {"stage1", "aero"})["normal coefficient file exist?(bool)"] = picojson::value(true);
    group(d, {"stage1", "aero"})["normal coefficient file name(str)"] = text("cn.csv");
    group(d, {"stage1", "dumping product"}) = {
        {"dumping product exist?(bool)", picojson::value(true)},
        {"dumping product separation time[s]", number(40)},
        {"dumping product mass[kg]", number(50)},
        {"dumping product ballistic coefficient[kg/m2]", number(300)},
        {"additional speed at dumping NED[m/s,m/s,m/s]", numbers({1, 2, 3})}};
    group(d, {"stage1", "stage"}) = {{"following stage exist?(bool)", picojson::value(true)},
                                     {"separation time[s]", number(80)}};
    RocketStage parent = [&] {
        WorkingDirectory cwd(dir.path());
        return stage_from(d);
    }();
    // Values that loading did not give are set by hand. The start time of 30 differs from the dump
    // time of 40, so a product starting at 40 cannot have kept its parent's value, and the flight
    // mode is filled so that an empty one means something.
    parent.stage_number = 2;
    parent.calc_start_time = 30;
    parent.previous_separation_time = 30;
    parent.flight_mode = "power_3DoF_delay";
    // At stage time 45 - 30 = 15 the thrust table gives 5000 N, so the parent is really burning
    // when the product is made from it. That leaves a powered flag and engine values in the record
    // for the product's own update to clear.
    parent.update_from_time_and_altitude(45, 1000);
    ASSERT_TRUE(parent.is_powered);

    const Vector3d pos(6.4e6, 1e3, 2e3), vel(10, 7500, -5);
    // This constructor copies the parent and then overwrites what makes the product a separate
    // unpowered body, starting from the given ECI position and velocity.
    RocketStage product(parent, pos, vel);

    // Overwritten members.
    EXPECT_EQ(product.thrust_vac_const, 0);
    EXPECT_EQ(product.burn_start_time, 0);
    EXPECT_EQ(product.burn_end_time, 0);
    EXPECT_EQ(product.burn_time, 0);
    EXPECT_EQ(product.calc_start_time, 40);
    EXPECT_EQ(product.free_flight_mode, 2);
    EXPECT_FALSE(product.thrust_file_exist);
    EXPECT_EQ(product.mass_initial, 50);
    EXPECT_EQ(product.ballistic_coefficient, 300);
    EXPECT_EQ(product.pos_ECI_init, pos);
    // The velocity is stored as given. The additional speed of (1, 2, 3) is carried along in its
    // own member and is not added here.
    EXPECT_EQ(product.vel_ECI_init, vel);
    EXPECT_FALSE(product.Isp_file_exist);
    EXPECT_FALSE(product.CA_file_exist);
    EXPECT_FALSE(product.CN_file_exist);
    EXPECT_FALSE(product.attitude_file_exist);
    EXPECT_TRUE(product.flight_mode.empty());

    // Kept from the parent, tables included although their flags are off.
    EXPECT_EQ(product.name.get(), "test");
    EXPECT_EQ(product.stage_number, 2);
    EXPECT_EQ(product.power_flight_mode, 1);
    EXPECT_EQ(product.calc_end_time, parent.calc_end_time);
    EXPECT_EQ(product.time_step_output, parent.time_step_output);
    EXPECT_EQ(product.air_density_variation, 5);
    EXPECT_EQ(product.gravity_model, GravityModel::gravitation);
    EXPECT_EQ(product.previous_separation_time, 30);
    EXPECT_EQ(product.separation_time, 80);
    EXPECT_TRUE(product.following_stage_exist);
    EXPECT_TRUE(product.dump_exist);
    EXPECT_EQ(product.dump_separation_time, 40);
    EXPECT_EQ(product.dump_mass, 50);
    EXPECT_EQ(product.dump_additional_speed_NED, Vector3d(1, 2, 3));
    EXPECT_EQ(product.posLLH_init, parent.posLLH_init);
    EXPECT_TRUE(product.wind_file_exist);
    for (auto table :
         {&RocketStage::wind_table, &RocketStage::thrust_table, &RocketStage::Isp_table,
          &RocketStage::attitude_table, &RocketStage::CA_table, &RocketStage::CN_table}) {
        // Rules out the case in which same_table would merely compare two empty tables.
        EXPECT_GT((product.*table)->size(), 0);
        EXPECT_TRUE(same_table(product.*table, parent.*table));
    }

    // Inside the parent's burn the product is unpowered; its attitude comes from the constants
    // and only the wind still comes from its table.
    product.update_from_time_and_altitude(45, 1000);
    EXPECT_FALSE(product.is_powered);
    EXPECT_EQ(product.thrust, 0);
    EXPECT_EQ(product.m_dot, 0);
    EXPECT_EQ(product.Isp, 0);
    EXPECT_DOUBLE_EQ(product.attitude_azimth, 45.0 / 180 * pi);
    EXPECT_DOUBLE_EQ(product.attitude_elevation, 60.0 / 180 * pi);
    // At 1000 m, the middle of the wind table, speed is 10 and direction (90 + 270) / 2 = 180. The
    // constant wind of 0 and 0 would give neither.
    EXPECT_DOUBLE_EQ(product.wind_speed, 10);
    EXPECT_DOUBLE_EQ(product.wind_direction, 180);
    product.mach_number = 1;
    product.attack_of_angle_ = Vector3d(2.0 / 180 * pi, 0, 0);
    product.update_from_mach_number();
    // The axial table holds 0.4 and the normal table holds the angle itself, 2 at this attitude.
    // The results 0.3 and 0.2 therefore come from the constants, although both tables are still
    // attached.
    EXPECT_DOUBLE_EQ(product.CA, 0.3);
    EXPECT_DOUBLE_EQ(product.CN_pitch, 0.2);
}
