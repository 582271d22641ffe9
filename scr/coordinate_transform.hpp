// Frame conversions between ECI, ECEF, LLH (WGS84), NED and BODY; impact point and downrange.
// A dcm named dcmA2B maps components in frame A to components in frame B.
#pragma once

#include <Eigen/Core>

using Eigen::Matrix3d;
using Eigen::Vector2d;
using Eigen::Vector3d;

// Sines and cosines of a geodetic latitude and longitude, as the local frame and gravity take
// them: computed once per position.
struct LocalSines {
    double sin_lat, cos_lat, sin_lon, cos_lon;
};
// A geodetic position as the equations of motion take it: its height and local sines, without
// the angles themselves.
struct Geodetic {
    double height;  // [m]
    LocalSines sines;
};

Vector3d posECEF(const Matrix3d& dcmECI2ECEF, const Vector3d& posECI);
Vector3d posECEF(const Vector3d& posLLH);                   // LLH [deg, deg, m] -> ECEF [m]
double n_posECEF2LLH(double lat_deg, double a, double e2);  // prime-vertical radius [m]
Vector3d posLLH(const Vector3d& posECEF);                   // ECEF [m] -> LLH [deg, deg, m]
Vector2d latitude_longitude(const Vector3d& posECEF);       // posLLH's angles [deg] alone
// Those of an LLH position [deg, deg, m]: what dcmECEF2NED(posLLH) and gravity(h, latitude) take.
LocalSines local_sines(const Vector3d& posLLH);
// posLLH's height with the local sines, from the ratios whose arctangents are the angles (no
// trigonometry). The height does not depend on the frame's turn about the polar axis: given an
// ECI position, it gives the sines of the inertial longitude, which dcmECI2NED takes.
Geodetic geodetic(const Vector3d& pos);
Matrix3d dcmECI2ECEF(double second);
Vector3d posECI(const Vector3d& posECEF, double second);
Vector3d posECI_init(const Vector3d& posLLH);
Matrix3d dcmECEF2NED(const Vector3d& posLLH);
Matrix3d dcmECEF2NED(const LocalSines& sines);
Matrix3d dcmECI2NED(const Matrix3d& dcmECEF2NED, const Matrix3d& dcmECI2ECEF);
Matrix3d dcmECI2NED(const LocalSines& inertial);  // from the sines of geodetic(posECI)
Matrix3d dcmNED2BODY(double azimuth_rad, double elevation_rad);
// dcmNED2BODY of the nose along a velocity in NED [m/s], its azimth_elevaztion.
Matrix3d dcmNED2BODY_along(const Vector3d& vel_NEDframe);
Matrix3d dcmECI2BODY(const Matrix3d& dcmNED2BODY, const Matrix3d& dcmECI2NED);
Vector3d vel_ECEF_NEDframe(const Matrix3d& dcmECI2NED, const Vector3d& vel_ECI_ECIframe,
                           const Vector3d& pos_ECI);
Vector3d vel_ECI_ECIframe(const Matrix3d& dcmNED2ECI, const Vector3d& vel_ECEF_NEDframe,
                          const Vector3d& pos_ECI);
Vector3d velECI_init(const Vector3d& vel_ECEF_NEDframe, const Vector3d& posLLH);
Vector3d vel_wind_NEDframe(double wind_speed, double wind_direction_deg);
Vector3d vel_AIR_BODYframe(const Matrix3d& dcmNED2BODY, const Vector3d& vel_ECEF_NEDframe,
                           const Vector3d& vel_wind_NEDframe);
// (alpha, beta, total) [rad]; without the total (0 in its place) where only the tables read them.
Vector3d attack_of_angle(const Vector3d& vel_AIR_BODYframe, bool with_total = true);
Vector2d azimth_elevaztion(const Vector3d& vel_NEDframe);  // (azimuth, elevation) [rad]

// Instantaneous impact point: flat-ground, constant-gravity fall from the current height.
Vector3d posLLH_IIP(double t, const Vector3d& posECI, const Vector3d& vel_ECEF_NEDframe);
// Arc on a sphere of the equatorial radius between two LLH positions [m].
double distance_surface(const Vector3d& pos0_LLH, const Vector3d& pos1_LLH);
// The same from a first position given in ECEF [m]: an origin converted once for many distances.
double distance_surface_ECEF(const Vector3d& pos0_ECEF, const Vector3d& pos1_LLH);
// ... and between two ECEF positions [m], along their geocentric angle.
double geocentric_distance(const Vector3d& pos0_ECEF, const Vector3d& pos1_ECEF);
