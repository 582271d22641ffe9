// Gravity of an oblate Earth: point mass plus the J2 zonal harmonic.
#pragma once

#include <Eigen/Core>
#include <optional>
#include <string>

// Gravitational parameter of the gravity field [m3/s2], also what the vacuum impact point
// (impact_point.hpp) takes for the osculating orbit of a state.
constexpr double gravity_gravitational_parameter = 3.986004e14;

// Gravitational acceleration [m/s2], negative (pointing down), at altitude [m] and geodetic
// latitude [rad].
double gravity(double altitude, double latitude);
// The same from the sine of the geodetic latitude, for callers that have it without the angle.
double gravity_at_sine(double altitude, double sin_lat);

// Gravitation [m/s2] at a position [m] from the Earth's centre: minus the gradient of the point
// mass plus J2 potential U = -mu/r (1 - J2 (a/r)^2 (3 z^2/r^2 - 1) / 2), with the field's own
// constants. The field is symmetric about the Earth's axis, the z axis of ECI and ECEF alike, so
// it holds in either (position and result in the same frame).
Eigen::Vector3d gravitation(const Eigen::Vector3d& pos);

// The gravity every flight of a run flies, its IIP included: the key "gravity model(str)" of
// "calculate condition".
enum class GravityModel {
    along_vertical,  // "J2 along the vertical": gravity()'s magnitude along the geodetic Down
    gravitation,     // "J2 gravitation": gravitation(), which has a potential
};
constexpr GravityModel gravity_models[] = {GravityModel::along_vertical, GravityModel::gravitation};
// The key's text of a model, and the model of a text (none for a text that names none).
const char* gravity_model_name(GravityModel model);
std::optional<GravityModel> gravity_model_named(const std::string& name);
// The texts of all models, quoted, for a message: "\"J2 along the vertical\", ...".
std::string gravity_model_names();

// Writes ./output/gravity.csv: gravity at latitude 0 every 1 km below 1000 km. Throws FileError
// "ファイルオープンに失敗" when it cannot be opened.
void test_gravity();
