// Each flight mode evaluated once, at one state and one time, against a derivative worked out by
// hand: the 1976 standard atmosphere's lowest layer, the J2 gravity model at the equator, and the
// local axes of the prime meridian at t = 0, where ECI and ECEF coincide and North, East and Down
// are the +z, +y and -x axes of ECI.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "stage_support.hpp"

namespace {

using namespace stage_test;

constexpr double pi = 3.141592653589793;
constexpr double deg = pi / 180;

// The environment at 1000 m (layer 0 of the 1976 standard atmosphere, taken at the geometric
// height; its tables give 281.65 K, 89876 Pa, 1.1117 kg/m3 and 336.43 m/s at 1 km).
constexpr double altitude = 1000;                       // [m]
const double temperature = 288.15 - 0.0065 * altitude;  // [K]
const double pressure =                                 // [Pa]
    101325 * std::pow(temperature / 288.15, 9.80655 / 0.0065 / 287.0531);
const double density = pressure / 287.0531 / temperature;            // [kg/m3]
const double sound_speed = std::sqrt(1.4 * 287.0531 * temperature);  // [m/s]
// Point mass and J2 at latitude 0 on the gravity model's radius 6378135 m: about 9.811 m/s2.
const double gravity_r = 6378135.0 + altitude;
const double gravity_down = 3.986004e14 / gravity_r / gravity_r *
                            (1 + 0.001623945 * (6378135.0 / gravity_r) * (6378135.0 / gravity_r));

// The minimal vehicle: S = pi/4 0.5^2, nozzle exit area pi/4 0.1^2 5, vacuum thrust 20 kN at
// Isp 250 s, CA 0.3 and CN 0.2, ballistic coefficient 1000 kg/m2.
const double body_area = pi / 4 * 0.5 * 0.5;
const double exit_area = pi / 4 * 0.1 * 0.1 * 5;

Vector3d ECI_from_NED(const Vector3d& ned) { return Vector3d(-ned[2], ned[1], ned[0]); }

// A state 1000 m above (0, 0) at t = 0 with an Earth-relative velocity in NED: the inertial
// velocity adds the ground's omega x r = (0, omega r, 0).
StateVector state(double mass, const Vector3d& vel_NED) {
    const double r = 6378137.0 + altitude;
    StateVector x{};
    x[0] = mass;
    x[1] = r;
    const Vector3d v = ECI_from_NED(vel_NED) + Vector3d(0, 7.2921159e-05 * r, 0);
    for (int i = 0; i < 3; ++i) x[4 + i] = v[i];
    return x;
}

// Body axes in NED for an azimuth and an elevation [rad].
struct BodyAxes {
    Vector3d x, y, z;
};
BodyAxes body_axes(double azimuth, double elevation) {
    return {Vector3d(std::cos(elevation) * std::cos(azimuth),
                     std::cos(elevation) * std::sin(azimuth), -std::sin(elevation)),
            Vector3d(-std::sin(azimuth), std::cos(azimuth), 0),
            Vector3d(std::sin(elevation) * std::cos(azimuth),
                     std::sin(elevation) * std::sin(azimuth), std::cos(elevation))};
}

// The acceleration in ECI from a body-axis force, the mass and gravity.
Vector3d acceleration(const BodyAxes& b, const Vector3d& force, double mass) {
    const Vector3d ned =
        (b.x * force[0] + b.y * force[1] + b.z * force[2]) / mass + Vector3d(0, 0, gravity_down);
    return ECI_from_NED(ned);
}

// The stage evaluated once at t = 0; its progress line is captured and the run's extremes that
// it records are put back.
struct Evaluated {
    RocketStage stage;
    StateVector dxdt{};
    Evaluated(const RocketStage& record, const StateVector& x) : stage(record) {
        const double max_alt = max_alt_g, max_downrange = max_downrange_g;
        const Captured out(std::cout);
        stage(x, dxdt, 0.0);
        max_alt_g = max_alt;
        max_downrange_g = max_downrange;
    }
    Vector3d acc() const { return Vector3d(dxdt[4], dxdt[5], dxdt[6]); }
};

void expect_near(const Vector3d& actual, const Vector3d& expected, const char* what) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-9 * expected.norm()) << what << " " << i;
    }
}

// The minimal vehicle with an attitude, a wind and a free-flight mode; burn end 0 makes it coast.
picojson::value vehicle(double elevation_deg, double azimuth_deg, double wind_speed,
                        double wind_from_deg, int free_mode, bool powered) {
    picojson::value p = minimal_parameters();
    group(p, {"stage1", "attitude"})["const elevation[deg]"] = number(elevation_deg);
    group(p, {"stage1", "attitude"})["const azimth[deg]"] = number(azimuth_deg);
    group(p, {"wind"})["const wind[m/s,deg]"] = numbers({wind_speed, wind_from_deg});
    group(p, {"stage1"})["free flight mode(int)"] = number(free_mode);
    if (!powered) {
        group(p, {"stage1", "thrust"})["burn end time(time of each stage)[s]"] = number(0);
    }
    return p;
}

// Climbing north at 250 m/s on a 55 deg path with the body pitched up to 60 deg; a 10 m/s wind
// from the east (towards -E) gives the air an eastward component of 10 m/s.
const Vector3d climb_NED(250 * std::cos(55 * deg), 0, -250 * std::sin(55 * deg));
const Vector3d east_wind_air_NED = climb_NED + Vector3d(0, 10, 0);

// A normal-force table 0.05 per degree at every Mach number, and its centre of pressure 2 m
// ahead of the centre of gravity with the gimbal 4 m behind it.
void add_neutrality(RocketStage& stage) {
    stage.CN_file_exist = true;
    stage.CN_table = table_2d({0, 5}, [](double, double angle) { return 0.05 * angle; });
    stage.consider_neutrality = true;
    stage.CP_table = table_2d({0, 5}, [](double, double) { return 3.0; });
    Matrix cg(2, 3);
    cg << 0, 5.0, 9.0, 100, 5.0, 9.0;  // time [s], CG station [m], controller station [m]
    stage.CG_controller_table = cg;
}

}  // namespace

TEST(FlightModes, PoweredFlightOnTheProgrammedAttitude) {
    const RocketStage record = stage_from(vehicle(60, 0, 10, 90, 2, true));
    const double mass = 1000;
    const Evaluated e(record, state(mass, climb_NED));

    const BodyAxes b = body_axes(0, 60 * deg);
    const Vector3d air = east_wind_air_NED;
    const double u = air.dot(b.x), v = air.dot(b.y), w = air.dot(b.z);
    const double q = 0.5 * density * air.squaredNorm();
    const double thrust = 20000 - exit_area * pressure;  // vacuum thrust less back pressure
    // Thrust along the body axis; CA along -x, the constant CN in both planes along -y and -z.
    const Vector3d force(thrust - 0.3 * q * body_area, -0.2 * q * body_area, -0.2 * q * body_area);

    EXPECT_NEAR(e.dxdt[0], -20000 / 250.0 / 9.80665, 1e-12);  // vacuum thrust / (Isp g0)
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(e.dxdt[i], state(mass, climb_NED)[3 + i]);
    expect_near(e.acc(), acceleration(b, force, mass), "acceleration");
    EXPECT_NEAR(e.stage.dynamic_pressure, q, 1e-9 * q);
    EXPECT_NEAR(e.stage.mach_number, air.norm() / sound_speed, 1e-12);
    EXPECT_NEAR(e.stage.thrust, thrust, 1e-9 * thrust);
    EXPECT_NEAR(e.stage.attack_of_angle_[0], std::atan2(w, u), 1e-12);
    EXPECT_NEAR(e.stage.attack_of_angle_[1], std::atan2(v, u), 1e-12);
    EXPECT_NEAR(e.stage.attack_of_angle_[0], 5 * deg, 0.01 * deg);  // 60 deg body, 55 deg path
}

// With neutrality the gimbal angles make the thrust's moment about the centre of gravity cancel
// the aerodynamic one: T sin(delta) (xc - xg) = F (xcp - xg) with xc - xg = 4 m, xcp - xg = -2 m.
TEST(FlightModes, GimbalBalanceCancelsTheAerodynamicMoment) {
    struct Case {
        const char* name;
        double wind_speed;  // from the east: a sideslip brings in the yaw plane
    };
    for (const Case c : {Case{"pitch plane", 0}, Case{"pitch and yaw planes", 10}}) {
        RocketStage record = stage_from(vehicle(60, 0, c.wind_speed, 90, 2, true));
        add_neutrality(record);
        const double mass = 1000;
        const Evaluated e(record, state(mass, climb_NED));

        const BodyAxes b = body_axes(0, 60 * deg);
        const Vector3d air = climb_NED + Vector3d(0, c.wind_speed, 0);
        const double u = air.dot(b.x), v = air.dot(b.y), w = air.dot(b.z);
        const double alpha = std::atan2(w, u) / deg, beta = std::atan2(v, u) / deg;  // [deg]
        const double qS = 0.5 * density * air.squaredNorm() * body_area;
        const double thrust = 20000 - exit_area * pressure;
        const double Fy = -0.05 * beta * qS, Fz = -0.05 * alpha * qS;  // CN 0.05 per degree
        const double pitch = std::asin(-2 * (Fz / thrust) / 4),
                     yaw = std::asin((Fy / thrust) * -2 / 4);
        EXPECT_NEAR(e.stage.gimbal_angle_pitch, pitch, 1e-12) << c.name;
        EXPECT_NEAR(e.stage.gimbal_angle_yaw, yaw, 1e-12) << c.name;
        EXPECT_GT(std::abs(pitch), 1 * deg) << c.name;  // a deflection worth checking

        const Vector3d T = e.stage.force_thrust_vector_BODYframe;
        const Vector3d F = e.stage.force_air_vector_BODYframe;
        EXPECT_NEAR(T.norm(), thrust, 1e-9 * thrust) << c.name;
        // Moments about the centre of gravity of the side forces at their stations; each plane's
        // sine is solved on its own (the pitch sine leaves out the yaw deflection's cos dy).
        EXPECT_NEAR(T[1] * 4 + F[1] * -2, 0, 1e-9 * std::abs(Fz)) << c.name << ": yaw moment";
        EXPECT_NEAR(T[2] / std::cos(yaw) * 4 + F[2] * -2, 0, 1e-9 * std::abs(Fz))
            << c.name << ": pitch moment";
        const Vector3d force(thrust * std::cos(yaw) * std::cos(pitch) - 0.3 * qS,
                             -thrust * std::sin(yaw) + Fy,
                             -thrust * std::cos(yaw) * std::sin(pitch) + Fz);
        expect_near(e.acc(), acceleration(b, force, mass), c.name);
    }
}

// The nose weathercocks into the air-relative velocity and only the axial force acts, against it.
TEST(FlightModes, AeroStableCoastAlongTheRelativeWind) {
    const RocketStage record = stage_from(vehicle(60, 0, 10, 90, 0, false));
    const Vector3d vel(120, -80, -150);
    const double mass = 800;
    const Evaluated e(record, state(mass, vel));

    const Vector3d air = vel + Vector3d(0, 10, 0);
    const double q = 0.5 * density * air.squaredNorm();
    const Vector3d drag_NED = -0.3 * q * body_area / mass * air.normalized();
    expect_near(e.acc(), ECI_from_NED(drag_NED + Vector3d(0, 0, gravity_down)), "acceleration");
    EXPECT_EQ(e.dxdt[0], 0);
    EXPECT_NEAR(e.stage.dynamic_pressure, q, 1e-9 * q);
    // Azimuth from North towards East, elevation above the horizon, of the air velocity.
    EXPECT_NEAR(e.stage.attitude_azimth, std::atan2(air[1], air[0]), 1e-12);
    EXPECT_NEAR(e.stage.attitude_elevation, std::atan2(-air[2], std::hypot(air[0], air[1])), 1e-12);
    EXPECT_EQ(e.stage.attack_of_angle_, Vector3d::Zero());
    EXPECT_EQ(e.stage.force_thrust_vector_BODYframe, Vector3d::Zero());
}

// The programmed attitude with axial and normal forces and no thrust; neutrality computes no
// gimbal angles off the burn.
TEST(FlightModes, Free3DofCoastOnTheProgrammedAttitude) {
    RocketStage record = stage_from(vehicle(60, 0, 10, 90, 1, false));
    add_neutrality(record);
    record.gimbal_angle_pitch = 0.123;
    const double mass = 700;
    const Evaluated e(record, state(mass, climb_NED));

    const BodyAxes b = body_axes(0, 60 * deg);
    const Vector3d air = east_wind_air_NED;
    const double u = air.dot(b.x), v = air.dot(b.y), w = air.dot(b.z);
    const double qS = 0.5 * density * air.squaredNorm() * body_area;
    const Vector3d force(-0.3 * qS, -0.05 * (std::atan2(v, u) / deg) * qS,
                         -0.05 * (std::atan2(w, u) / deg) * qS);
    expect_near(e.acc(), acceleration(b, force, mass), "acceleration");
    EXPECT_EQ(e.dxdt[0], 0);
    EXPECT_EQ(e.stage.force_thrust_vector_BODYframe, Vector3d::Zero());
    EXPECT_EQ(e.stage.gimbal_angle_pitch, 0.123);
}

// The drag deceleration q / beta against the air-relative velocity, whatever the mass.
TEST(FlightModes, BallisticDragAgainstTheRelativeWind) {
    const RocketStage record = stage_from(vehicle(60, 0, 10, 90, 2, false));
    const Vector3d vel(120, -80, -150);
    const Vector3d air = vel + Vector3d(0, 10, 0);
    const double q = 0.5 * density * air.squaredNorm();
    const Vector3d drag_NED = -(q / 1000) * air.normalized();  // beta = 1000 kg/m2
    for (double mass : {1000.0, 10.0}) {
        const Evaluated e(record, state(mass, vel));
        expect_near(e.acc(), ECI_from_NED(drag_NED + Vector3d(0, 0, gravity_down)), "acceleration");
        EXPECT_EQ(e.dxdt[0], 0);
        EXPECT_NEAR(e.stage.dynamic_pressure, q, 1e-9 * q);
        EXPECT_NEAR(e.stage.force_axial, q / 1000, 1e-9 * q / 1000);  // an acceleration here
    }
}

// At the jettison time the product's start velocity is the stage's plus the release impulse,
// given in the local North, East, Down axes (+z, +y, -x of ECI here).
TEST(FlightModes, JettisonAddsTheReleaseImpulseInTheLocalFrame) {
    RocketStage record = stage_from(vehicle(60, 0, 0, 0, 2, true));
    record.dump_separation_time = 0;
    record.dump_additional_speed_NED = Vector3d(1, 2, -3);
    const StateVector x = state(1000, climb_NED);
    const bool saved_flag = flag_dump_g;
    const Vector3d saved_position = posECI_dump_init_g, saved_velocity = velECI_dump_init_g;
    flag_dump_g = false;
    const Evaluated e(record, x);
    EXPECT_TRUE(flag_dump_g);
    EXPECT_EQ(posECI_dump_init_g, Vector3d(x[1], x[2], x[3]));
    expect_near(velECI_dump_init_g, Vector3d(x[4], x[5], x[6]) + Vector3d(3, 2, 1), "velocity");
    flag_dump_g = saved_flag;
    posECI_dump_init_g = saved_position;
    velECI_dump_init_g = saved_velocity;
}

// One record evaluated along a path, as the integrator's is (its wind vector and body frame kept
// while their angles stay, its angles of attack only for a table), gives the derivative of a
// fresh record at every state to the last bit, in every mode and with the attitude and the wind
// changing back and forth.
TEST(FlightModes, KeptRecordGivesAFreshRecordsDerivative) {
    struct Case {
        const char* name;
        int free_mode;
        bool powered, neutrality;
    };
    const Case cases[] = {{"powered", 0, true, false},
                          {"powered, neutrality", 0, true, true},
                          {"aero-stable coast", 0, false, false},
                          {"3-DoF coast", 1, false, true},
                          {"ballistic", 2, false, false}};
    struct Point {
        double elevation_deg, wind_speed, wind_from_deg;
        Vector3d vel_NED;
    };
    const Point points[] = {{60, 10, 90, climb_NED},    {60, 10, 90, climb_NED * 1.01},
                            {61, 10, 90, climb_NED},    {60, 12, 90, Vector3d(120, -80, -150)},
                            {60, 12, 180, climb_NED},   {60, 10, 90, climb_NED},
                            {-0.0, 0.0, 90, climb_NED}, {0.0, -0.0, 90, climb_NED}};
    for (const Case& c : cases) {
        RocketStage base = stage_from(vehicle(60, 0, 10, 90, c.free_mode, c.powered));
        if (c.neutrality) add_neutrality(base);
        RocketStage kept(base);
        kept.derivative_only = true;
        for (const Point& p : points) {
            kept.elevation_const = base.elevation_const = p.elevation_deg;
            kept.wind_const_speed = base.wind_const_speed = p.wind_speed;
            kept.wind_const_direction = base.wind_const_direction = p.wind_from_deg;
            const StateVector x = state(900, p.vel_NED);
            const Evaluated fresh(base, x);
            StateVector dxdt{};
            {
                const Captured out(std::cout);
                kept(x, dxdt, 0.0);
            }
            EXPECT_EQ(std::memcmp(dxdt.data(), fresh.dxdt.data(), sizeof dxdt), 0)
                << c.name << " at elevation " << p.elevation_deg << ", wind " << p.wind_speed
                << " from " << p.wind_from_deg;
            if (c.neutrality) {  // the table read them: alpha and beta as a fresh record has them
                EXPECT_EQ(kept.attack_of_angle_.head<2>(), fresh.stage.attack_of_angle_.head<2>());
            }
        }
    }
}
