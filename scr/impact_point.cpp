// The instantaneous impact point of range safety: a vacuum fall under the flights' gravity.
#include "impact_point.hpp"

#include <Eigen/Geometry>
#include <array>
#include <boost/numeric/odeint.hpp>
#include <cmath>

#include "coordinate_transform.hpp"
#include "gravity.hpp"

namespace odeint = boost::numeric::odeint;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double earth_rotation = 7.2921159e-05;       // [rad/s], as the frame conversions
constexpr double equatorial_radius_wgs84 = 6378137.0;  // [m], as the frame conversions
// A perigee this far above the equator [m] cannot come down within one revolution: over one
// revolution the gravity's J2 and flattening terms lower a 60 km perigee by about 1 km.
constexpr double clear_perigee_height = 50e3;

// Error control of the fall, chosen by measurement (bench_run.cpp, docs/range-safety.md): with
// these the impact point lies within 4 m of a propagation at 1e-12 over falls from the pad to
// near-orbital speed, at about 6 us per state of a powered flight.
constexpr double tolerance_absolute = 1e-1;  // [m], [m/s]
constexpr double tolerance_relative = 1e-8;

using FallState = std::array<double, 6>;  // ECI position [m], inertial velocity [m/s]
using Dopri5 = odeint::runge_kutta_dopri5<FallState>;
using Controlled = odeint::controlled_runge_kutta<Dopri5>;
using DenseStepper = odeint::dense_output_runge_kutta<Controlled>;

Eigen::Vector3d position_of(const FallState& s) { return {s[0], s[1], s[2]}; }
Eigen::Vector3d velocity_of(const FallState& s) { return {s[3], s[4], s[5]}; }

Eigen::Vector3d llh_of(const FallState& s, double t) {
    return posLLH(posECEF(dcmECI2ECEF(t), position_of(s)));
}

// The geodetic height and local sines of an ECI position (coordinate_transform.hpp): neither
// depends on the Earth's rotation, and the fall evaluates them many times.
Geodetic geodetic(const FallState& s) { return ::geodetic(position_of(s)); }

// Vacuum equations of motion under the flights' gravity. Along the vertical its magnitude
// depends on the geodetic height and latitude and it points along the local Down axis, which in
// ECI follows from the latitude and the inertial longitude of the position; the gravitation
// holds in ECI as it stands.
void vacuum_fall(GravityModel model, const FallState& s, FallState& dsdt) {
    for (int i = 0; i < 3; ++i) dsdt[i] = s[3 + i];
    if (model == GravityModel::gravitation) {
        const Eigen::Vector3d g = gravitation(position_of(s));
        for (int i = 0; i < 3; ++i) dsdt[3 + i] = g[i];
        return;
    }
    const Geodetic g = geodetic(s);
    const LocalSines& l = g.sines;  // of the inertial longitude
    const double down = -gravity_at_sine(g.height, l.sin_lat);  // [m/s2]
    dsdt[3] = -l.cos_lat * l.cos_lon * down;
    dsdt[4] = -l.cos_lat * l.sin_lon * down;
    dsdt[5] = -l.sin_lat * down;
}

// The crossing found: where, when, and how fast relative to the ground.
VacuumImpact crossing(const FallState& s, double t, double t_start) {
    const Eigen::Vector3d r = position_of(s);
    const Eigen::Vector3d omega_cross_r(-earth_rotation * r[1], earth_rotation * r[0], 0.0);
    VacuumImpact impact;
    impact.impact = true;
    impact.time = t;
    impact.fall_time = t - t_start;
    impact.posLLH = llh_of(s, t);
    impact.speed_ground = (velocity_of(s) - omega_cross_r).norm();
    return impact;
}

// The time in [above, below] where the height on the step's dense output reaches the ground,
// by regula falsi with the Illinois modification, to 1 mm in height.
double locate_ground(const DenseStepper& stepper, double ground_altitude) {
    FallState s;
    auto height_over = [&](double t) {
        stepper.calc_state(t, s);
        return geodetic(s).height - ground_altitude;
    };
    double a = stepper.previous_time(), b = stepper.current_time();
    double fa = height_over(a), fb = height_over(b);
    int side = 0;
    for (int i = 0; i < 60; ++i) {
        const double c = (a * fb - b * fa) / (fb - fa);
        if (!(c > a && c < b)) break;
        const double fc = height_over(c);
        if (fc >= 0) {
            a = c, fa = fc;
            if (fc < 0.001) break;
            if (side == -1) fb /= 2;
            side = -1;
        } else {
            b = c, fb = fc;
            if (side == 1) fa /= 2;
            side = 1;
        }
    }
    return a;  // the last time still above the ground, as the flight's own impact
}

}  // namespace

VacuumImpact vacuum_impact(double t, const Eigen::Vector3d& posECI, const Eigen::Vector3d& velECI,
                           double ground_altitude, GravityModel model) {
    FallState s{posECI[0], posECI[1], posECI[2], velECI[0], velECI[1], velECI[2]};
    if (geodetic(s).height < ground_altitude) return crossing(s, t, t);

    // The osculating orbit bounds the search: no fall when its perigee is clear of the Earth,
    // otherwise one revolution, or up to its perigee on an open path.
    const double mu = gravity_gravitational_parameter;
    const double r = posECI.norm(), v2 = velECI.squaredNorm();
    const double energy = v2 / 2 - mu / r;  // [m2/s2]
    const double h2 = posECI.cross(velECI).squaredNorm();
    const double eccentricity = std::sqrt(std::max(0.0, 1 + 2 * energy * h2 / (mu * mu)));
    const double perigee = h2 / mu / (1 + eccentricity);  // [m]
    if (perigee > equatorial_radius_wgs84 + clear_perigee_height) return {};
    const bool open = energy >= 0;
    if (open && posECI.dot(velECI) >= 0) return {};
    const double horizon =
        open ? 0.0 : 2 * pi * std::sqrt(std::pow(-mu / (2 * energy), 3) / mu);  // [s]

    DenseStepper stepper(Controlled(
        Controlled::error_checker_type(tolerance_absolute, tolerance_relative, 1.0, 1.0)));
    stepper.initialize(s, t, 1.0);
    const auto fall = [model](const FallState& x, FallState& dxdt, double) {
        vacuum_fall(model, x, dxdt);
    };
    for (;;) {
        stepper.do_step(fall);
        const FallState& now = stepper.current_state();
        const double t_now = stepper.current_time();
        if (geodetic(now).height < ground_altitude) {
            const double t_impact = locate_ground(stepper, ground_altitude);
            stepper.calc_state(t_impact, s);
            return crossing(s, t_impact, t);
        }
        if (open ? position_of(now).dot(velocity_of(now)) >= 0 : t_now - t >= horizon) return {};
    }
}
