// Classical orbital elements from an inertial state and back; working units km and km/s.
#pragma once

#include <Eigen/Core>

struct Orbit {
    double mu = 0.0;                // [km3/s2]
    double inclination = 0.0;       // [rad]
    double eccentricity = 0.0;      // [-]
    double raan = 0.0;              // right ascension of the ascending node [rad]
    double argument_perigee = 0.0;  // [rad]
    // Elements 6 to 9 of the record; the conversions below leave them at 0.
    double mean_anomaly = 0.0;
    double eccentric_anomaly = 0.0;
    double mean_motion = 0.0;
    double period = 0.0;
    double true_anomaly = 0.0;       // [rad]
    double semi_latus_rectum = 0.0;  // [km]
    double semi_major_axis = 0.0;    // [km]
    // Elements 13 to 18 of the record; the conversions below leave them at 0.
    double argument_latitude = 0.0;
    double true_longitude = 0.0;
    double longitude_perigee = 0.0;
    double radius_perigee = 0.0;
    double radius_apogee = 0.0;
    double epoch = 0.0;
};

Orbit elementECI2Orbit(Eigen::Vector3d posECI_m, Eigen::Vector3d velECI_mps);
Eigen::Matrix3d dcmPQW2ECI(Orbit orbit);
Eigen::Vector3d posOrbit2ECI(Orbit orbit);  // [km]
Eigen::Vector3d velOrbit2ECI(Orbit orbit);  // [km/s]
bool success_orbit(Orbit orbit);            // perigee radius above 6378.137 km
double julian_day(int year, int month, int day, int hour, int minute, double second);

// The osculating orbit of an inertial state as the run report and quorvane-orbit give it: a
// circular orbit's eccentricity 0 rather than NaN, the true anomaly in (pi, 2 pi) on a descending
// arc, the semi-latus rectum a (1 - e^2), and perigee and apogee altitudes above the equatorial
// radius (the apogee infinite for an open orbit).
struct OrbitReport {
    Orbit orbit;
    double perigee_altitude = 0.0;  // [km]
    double apogee_altitude = 0.0;   // [km]
    bool success = false;           // success_orbit of the orbit's shape
};
OrbitReport orbit_report(Eigen::Vector3d posECI_m, Eigen::Vector3d velECI_mps);
double positive_degrees(double rad);  // an angle in [0, 360) deg
