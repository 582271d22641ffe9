// Standard atmosphere (1976 U.S. Standard Atmosphere layers up to 84852 m, evaluated at the
// geometric height) with an optional density variation along an envelope of observed deviations.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "fileio.hpp"

class Air {
public:
    // The model's constants, shared by every record (a record is copied at every evaluation).
    static constexpr double g0 = 9.80655;  // [m/s2] of the pressure law, not the stage's 9.80665
    static constexpr double gamma = 1.4;   // ratio of specific heats [-]
    static constexpr double R = 287.0531;  // specific gas constant of air [J/(kg K)]
    static constexpr int altitude_base[8] = {0,     11000, 20000, 32000,
                                             47000, 51000, 71000, 84852};  // [m]
    static constexpr double lapse_rate[8] = {-0.0065, 0.0,     0.001,  0.0028,
                                             0.0,     -0.0028, -0.002, 0.0};  // [K/m]
    static constexpr double temperature_base[8] = {288.15, 216.65, 216.65, 228.65,
                                                   270.65, 270.65, 214.65, 186.95};  // [K]
    static constexpr double pressure_base[8] = {101325.0, 22632.0, 5474.9, 868.02,
                                                110.91,   66.939,  3.9564, 0.3734};  // [Pa]
    int layer = 0;                // index of the layer last found by altitude()
    double temperature = 300.0;   // [K]
    double sound_speed = 1200.0;  // [m/s]
    double pressure = 101300.0;   // [Pa]
    double density = 1.2;         // [kg/m3]

    // A fresh record holding the air at the given geometric altitude [m]; writes the layer found
    // into this record's `layer` (the returned record keeps layer 0).
    Air altitude(double altitude);
    // Relative density deviation at altitude [m] for a variation [%] in -100..100.
    double coef_density_variance(double altitude, double input_coef);
    // altitude(h) with its density scaled by (1 + coef_density_variance(h, variation)).
    Air altitude_with_variation(double altitude, double input_coef);
};

// A launch-day atmosphere: a table against geometric altitude in place of the standard layers.
// Between rows the temperature is linear and the pressure (and a density the table gives)
// log-linear, so that an isothermal layer of the table is exact; below the bottom row the air is
// an isothermal layer at the bottom row's temperature (the pressure hydrostatic, the wind the
// bottom row's). Above the top row the standard atmosphere takes over with its temperature,
// pressure and density each scaled by the table's value over the model's at the top row, so that
// all three are continuous there.
struct AtmosphereProfile {
    // altitude [m], temperature [K], ln pressure [ln Pa], ln density [ln kg/m3] (NaN where the
    // table gives no density: then p / (R T) at the altitude), wind speed [m/s] and direction
    // [deg] (NaN where the table gives no wind)
    Table table;
    bool has_density = false;
    bool has_wind = false;
    double bottom_altitude = 0.0;  // [m]
    double top_altitude = 0.0;     // [m]
    double temperature_scale = 1.0;  // table over standard temperature at the top row [-]
    double pressure_scale = 1.0;     // table over standard pressure at the top row [-]
    double density_scale = 1.0;      // table over standard density at the top row [-]
};

// The table of a profile from one read with the columns altitude, temperature, pressure,
// density, wind speed and direction (NaN where a column is absent). Throws TableError naming the
// line of `file_name` of an unsorted altitude or one beyond -5 km to 1000 km, a pressure or
// density that is not positive, a pressure that rises with altitude, wind given in one column
// without the other, or air that cannot be: a temperature beyond 100 to 400 K
// (3000 K above 100 km), rows whose heights are not the hydrostatic thickness of their pressures
// and temperatures (to 25 % + 20 m), a pressure below 30 km beyond a factor 3 of
// 101325 Pa exp(-z / 7 km), a density beyond 10 % of p / (R T); the message says which unit the
// column's values would fit.
Matrix atmosphere_table(const Matrix& columns, const std::string& file_name);
// The profile of such a table, with its scales at the top row.
AtmosphereProfile atmosphere_profile(Table table);
// The air of the profile at a geometric altitude [m] with a density variation [%] on top, as
// Air::altitude_with_variation gives it for the standard atmosphere.
Air profile_air(const AtmosphereProfile& profile, double altitude, double variation);

// Linear interpolation in y over the grid xs, holding the end values outside it.
template <std::size_t N>
double linear_interp1_from_y(double x, const std::array<double, N>& y,
                             const std::array<double, N>& xs) {
    double r = 0.0;
    for (std::size_t k = 0; k + 1 < N; ++k) {
        if (xs[k] <= x && x < xs[k + 1]) {
            r = (x - xs[k]) / (xs[k + 1] - xs[k]) * (y[k + 1] - y[k]) + y[k];
        }
    }
    if (x < xs[0]) return y[0];
    if (x >= xs[N - 1]) return y[N - 1];
    return r;
}

// Writes ./output/air.csv: temperature, speed of sound and density every 100 m below 100 km.
// Throws FileError "ファイルオープンに失敗" (the message the tables tool prints) when it cannot
// be opened.
void test_air();
