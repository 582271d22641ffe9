// Gravity of an oblate Earth: point mass plus the J2 zonal harmonic.
#pragma once

// Gravitational parameter of the gravity field [m3/s2], also what the vacuum impact point
// (impact_point.hpp) takes for the osculating orbit of a state.
constexpr double gravity_gravitational_parameter = 3.986004e14;

// Gravitational acceleration [m/s2], negative (pointing down), at altitude [m] and geodetic
// latitude [rad].
double gravity(double altitude, double latitude);
// The same from the sine of the geodetic latitude, for callers that have it without the angle.
double gravity_at_sine(double altitude, double sin_lat);

// Writes ./output/gravity.csv: gravity at latitude 0 every 1 km below 1000 km. Throws FileError
// "ファイルオープンに失敗" when it cannot be opened.
void test_gravity();
