// Classical orbital elements from an inertial state and back; working units km and km/s.
#include "Orbit.hpp"

#include <Eigen/Geometry>
#include <cmath>
#include <limits>

namespace {
constexpr double earth_mu = 398600.4418;              // [km3/s2]
constexpr double half_mu = 199300.2209;               // earth_mu / 2 [km3/s2]
constexpr double earth_equatorial_radius = 6378.137;  // WGS84 [km]
}  // namespace

// The true anomaly comes from acos and lies in [0, pi] whether the vehicle climbs or descends;
// circular (e = 0) and equatorial (sin i = 0) orbits leave it or the argument of latitude
// undefined. The semi-latus rectum is not derived: callers set it to a (1 - e^2).
Orbit elementECI2Orbit(Eigen::Vector3d posECI_m, Eigen::Vector3d velECI_mps) {
    const Eigen::Vector3d r = posECI_m / 1000;
    const Eigen::Vector3d v = velECI_mps / 1000;
    Orbit orbit;
    orbit.mu = earth_mu;

    const Eigen::Vector3d h = r.cross(v);
    const double h_norm = h.norm();
    const double r_norm = r.norm();
    const double v_norm = v.norm();

    const double energy = 0.5 * v_norm * v_norm - orbit.mu / r_norm;
    orbit.semi_major_axis = -half_mu / energy;
    orbit.eccentricity = std::pow(1 - h_norm * h_norm / orbit.semi_major_axis / orbit.mu, 0.5);
    orbit.inclination = std::acos(h[2] / h_norm);
    orbit.raan = std::atan2(h[0], -h[1]);

    const double argument_latitude =
        std::atan2(r[2] / std::sin(orbit.inclination),
                   r[0] * std::cos(orbit.raan) + r[1] * std::sin(orbit.raan));
    const double e = orbit.eccentricity;
    orbit.true_anomaly = std::acos(((1 - e * e) * orbit.semi_major_axis - r_norm) / e / r_norm);
    orbit.argument_perigee = argument_latitude - orbit.true_anomaly;
    orbit.semi_latus_rectum = 1.0;
    return orbit;
}

// Perifocal frame: P towards perigee, Q 90 deg ahead in the orbit plane, W along the angular
// momentum.
Eigen::Matrix3d dcmPQW2ECI(Orbit orbit) {
    const double cos_raan = std::cos(orbit.raan);
    const double sin_raan = std::sin(orbit.raan);
    const double cos_argp = std::cos(orbit.argument_perigee);
    const double sin_argp = std::sin(orbit.argument_perigee);
    const double cos_inc = std::cos(orbit.inclination);
    const double sin_inc = std::sin(orbit.inclination);
    Eigen::Matrix3d dcm;
    // clang-format off
    dcm << cos_raan * cos_argp - sin_raan * cos_inc * sin_argp,
           -cos_raan * sin_argp - sin_raan * cos_inc * cos_argp,
           sin_raan * sin_inc,
           sin_raan * cos_argp + cos_raan * cos_inc * sin_argp,
           cos_raan * cos_inc * cos_argp - sin_raan * sin_argp,
           -cos_raan * sin_inc,
           sin_argp * sin_inc,
           cos_argp * sin_inc,
           cos_inc;
    // clang-format on
    return dcm;
}

Eigen::Vector3d posOrbit2ECI(Orbit orbit) {
    const double p = orbit.semi_latus_rectum;
    const double e = orbit.eccentricity;
    const double nu = orbit.true_anomaly;
    const Eigen::Vector3d posPQW(p * std::cos(nu) / (1 + e * std::cos(nu)),
                                 p * std::sin(nu) / (1 + e * std::cos(nu)), 0.0);
    return dcmPQW2ECI(orbit) * posPQW;
}

Eigen::Vector3d velOrbit2ECI(Orbit orbit) {
    const double p = orbit.semi_latus_rectum;
    const double e = orbit.eccentricity;
    const double nu = orbit.true_anomaly;
    const Eigen::Vector3d velPQW(-std::sqrt(orbit.mu / p) * std::sin(nu),
                                 std::sqrt(orbit.mu / p) * (e + std::cos(nu)), 0.0);
    return dcmPQW2ECI(orbit) * velPQW;
}

bool success_orbit(Orbit orbit) {
    orbit.true_anomaly = 0.0;  // perigee
    return posOrbit2ECI(orbit).norm() > earth_equatorial_radius;
}

// Valid for the years 1901 to 2099, where every fourth year is a leap year.
double julian_day(int year, int month, int day, int hour, int minute, double second) {
    return 367 * year - std::floor(7 * (year + std::floor((month + 9) / 12.0)) / 4) +
           std::floor(275 * month / 9.0) + day + 1721013.5 +
           ((second / 60 + minute) / 60 + hour) / 24;
}

OrbitReport orbit_report(Eigen::Vector3d posECI_m, Eigen::Vector3d velECI_mps) {
    constexpr double pi = 3.141592653589793;
    Orbit orbit = elementECI2Orbit(posECI_m, velECI_mps);
    // e = (1 - H^2 / a / mu)^0.5 is zero for a circular orbit, where round-off can leave the
    // radicand just below zero.
    if (std::isnan(orbit.eccentricity) && std::isfinite(orbit.semi_major_axis))
        orbit.eccentricity = 0.0;
    // The true anomaly comes from an arc cosine, in [0, pi]; a vehicle moving towards the Earth
    // is past apogee, where it is 2 pi minus that. The argument of latitude u = omega + nu stays.
    if (posECI_m.dot(velECI_mps) < 0) {
        const double argument_latitude = orbit.argument_perigee + orbit.true_anomaly;
        orbit.true_anomaly = 2 * pi - orbit.true_anomaly;
        orbit.argument_perigee = argument_latitude - orbit.true_anomaly;
    }
    orbit.semi_latus_rectum = orbit.semi_major_axis * (1 - orbit.eccentricity * orbit.eccentricity);

    // The perigee and apogee radii do not depend on the orientation of the orbit: angles left
    // undefined by a circular or equatorial orbit are taken as 0 for them.
    Orbit shape = orbit;
    for (double* angle : {&shape.inclination, &shape.raan, &shape.argument_perigee})
        if (std::isnan(*angle)) *angle = 0.0;
    shape.true_anomaly = 0.0;
    OrbitReport report;
    report.orbit = orbit;
    report.perigee_altitude = posOrbit2ECI(shape).norm() - earth_equatorial_radius;
    shape.true_anomaly = pi;
    report.apogee_altitude = shape.eccentricity < 1
                                 ? posOrbit2ECI(shape).norm() - earth_equatorial_radius
                                 : std::numeric_limits<double>::infinity();
    report.success = success_orbit(shape);
    return report;
}

// omega = u - nu may lie anywhere between -540 and 180 deg.
double positive_degrees(double rad) {
    constexpr double pi = 3.141592653589793;
    const double deg = std::fmod(rad * 180 / pi, 360.0);
    return deg < 0 ? deg + 360 : deg;
}
