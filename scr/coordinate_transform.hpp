// Frame conversions between ECI, ECEF, LLH (WGS84), NED and BODY; impact point and downrange.
// A dcm named dcmA2B maps components in frame A to components in frame B.
#pragma once

#include <Eigen/Core>

using Eigen::Matrix3d;
using Eigen::Vector2d;
using Eigen::Vector3d;

Vector3d posECEF(Matrix3d dcmECI2ECEF, Vector3d posECI);
Vector3d posECEF(Vector3d posLLH);                          // LLH [deg, deg, m] -> ECEF [m]
double n_posECEF2LLH(double lat_deg, double a, double e2);  // prime-vertical radius [m]
Vector3d posLLH(Vector3d posECEF);                          // ECEF [m] -> LLH [deg, deg, m]
Matrix3d dcmECI2ECEF(double second);
Vector3d posECI(Vector3d posECEF, double second);
Vector3d posECI_init(Vector3d posLLH);
Matrix3d dcmECEF2NED(Vector3d posLLH);
Matrix3d dcmECI2NED(Matrix3d dcmECEF2NED, Matrix3d dcmECI2ECEF);
Matrix3d dcmNED2BODY(double azimuth_rad, double elevation_rad);
Matrix3d dcmECI2BODY(Matrix3d dcmNED2BODY, Matrix3d dcmECI2NED);
Vector3d vel_ECEF_NEDframe(Matrix3d dcmECI2NED, Vector3d vel_ECI_ECIframe, Vector3d pos_ECI);
Vector3d vel_ECI_ECIframe(Matrix3d dcmNED2ECI, Vector3d vel_ECEF_NEDframe, Vector3d pos_ECI);
Vector3d velECI_init(Vector3d vel_ECEF_NEDframe, Vector3d posLLH);
Vector3d vel_wind_NEDframe(double wind_speed, double wind_direction_deg);
Vector3d vel_AIR_BODYframe(Matrix3d dcmNED2BODY, Vector3d vel_ECEF_NEDframe,
                           Vector3d vel_wind_NEDframe);
Vector3d attack_of_angle(Vector3d vel_AIR_BODYframe);  // (alpha, beta, total) [rad]
Vector2d azimth_elevaztion(Vector3d vel_NEDframe);     // (azimuth, elevation) [rad]

// Instantaneous impact point: flat-ground, constant-gravity fall from the current height.
Vector3d posLLH_IIP(double t, Vector3d posECI, Vector3d vel_ECEF_NEDframe);
// Arc on a sphere of the equatorial radius between two LLH positions [m].
double distance_surface(Vector3d pos0_LLH, Vector3d pos1_LLH);
