// Standard atmosphere layers and the density variation envelope.
#include "air.hpp"

#include <cmath>
#include <fstream>

#include "errors.hpp"

namespace {

// Envelopes of observed density deviations from the standard atmosphere: altitude [m] and
// deviation [%]. The thinner-air and denser-air envelopes were sampled on different altitudes.
constexpr std::array<double, 14> negative_altitude = {
    1010, 4300, 8030, 10220, 16360, 20300, 26220, 29950, 40250, 50110, 59970, 70270, 80140, 90220};
// Entries pair by index with the altitudes just above, which must stay in ascending order for
// linear_interp1_from_y to find its interval.
constexpr std::array<double, 14> negative_deviation = {
    -12.8, -7.9, -1.3, -14.3, -15.9, -18.6, -32.1, -38.6, -50.0, -55.3, -65.0, -68.1, -76.7, -42.2};
constexpr std::array<double, 14> positive_altitude = {
    1230, 4300, 8030, 10000, 16360, 20300, 26220, 29950, 40250, 50110, 59970, 70270, 80360, 90880};
constexpr std::array<double, 14> positive_deviation = {21.6, 7.4,  1.5,  5.3,  26.7, 20.2, 14.3,
                                                       18.2, 33.6, 47.4, 59.5, 72.2, 58.7, 41.4};

// Layer whose bottom lies at or below the altitude. The bottom layer is open above 0 m only, so
// 0 m, negative altitudes and NaN all fall back to it.
int find_layer(const int (&altitude_base)[8], double altitude) {
    if (altitude_base[0] < altitude && altitude < altitude_base[1]) return 0;
    // A boundary belongs to the layer above it: 11000 m gives layer 1, not 0. Stopping at 6 keeps
    // k + 1 within the eight bases, so the open top layer needs its own test.
    for (int k = 1; k <= 6; ++k) {
        if (altitude_base[k] <= altitude && altitude < altitude_base[k + 1]) return k;
    }
    if (altitude >= altitude_base[7]) return 7;
    return 0;
}

}  // namespace

// The local record supplies the constants and takes the results, while the layer index goes to the
// object the call is made on. That write is why the method cannot be const.
Air Air::altitude(double altitude) {
    Air air;
    layer = find_layer(air.altitude_base, altitude);
    const double lapse = air.lapse_rate[layer];
    const double temperature0 = air.temperature_base[layer];
    const double pressure0 = air.pressure_base[layer];
    const double altitude0 = air.altitude_base[layer];

    // At 5000 m layer 0 gives 288.15 - 0.0065 * 5000 = 255.65 K, hence a sound speed of about
    // 320.5 m/s. Below 0 m the same line extrapolates, so -100 m gives 288.8 K.
    air.temperature = (altitude - altitude0) * lapse + temperature0;
    air.sound_speed = std::sqrt(1.4 * air.temperature * 287.0531);
    if (lapse == 0.0) {
        // 0.03416284304193196 = 9.80655 / 287.0531 [K/m]
        air.pressure =
            pressure0 * std::exp((altitude0 - altitude) * 0.03416284304193196 / temperature0);
    } else {
        // The exponent divides by the lapse rate, so isothermal layers need the exponential form
        // above. At 5000 m it is about 5.256 and the temperature ratio 0.8872, giving about 54020
        // Pa. Where temperature rises with height the exponent is negative and pressure still
        // falls.
        air.pressure =
            pressure0 * std::pow((lapse * (altitude - altitude0) + temperature0) / temperature0,
                                 (9.80655 / (-lapse)) / 287.0531);
    }
    air.density = air.pressure / air.R / air.temperature;
    return air;
}

// The sign of the coefficient picks the envelope and its size scales it; abs leaves the envelope's
// own sign in force. At 20300 m, -50 gives -18.6 / 100 * 50 / 100 = -0.093 and 50 gives 0.101.
double Air::coef_density_variance(double altitude, double input_coef) {
    if (input_coef == 0.0) return 0.0;
    const double deviation =
        input_coef < 0.0 ? linear_interp1_from_y(altitude, negative_deviation, negative_altitude)
                         : linear_interp1_from_y(altitude, positive_deviation, positive_altitude);
    return deviation / 100 * std::abs(input_coef) / 100;
}

// Only the density is scaled. Pressure and temperature stay standard, so a non-zero deviation
// takes the record off p = density * R * T.
Air Air::altitude_with_variation(double altitude, double input_coef) {
    Air air = this->altitude(altitude);
    air.density = air.density * (1 + coef_density_variance(altitude, input_coef));
    return air;
}

Matrix atmosphere_table(const Matrix& columns, const std::string& file_name) {
    const Eigen::Index rows = columns.rows();
    // The first row alone decides whether an optional column counts as present, so the table must
    // have at least one row.
    const bool has_density = !std::isnan(columns(0, 3));
    const bool has_speed = !std::isnan(columns(0, 4));
    const bool has_direction = !std::isnan(columns(0, 5));
    // Header line 1, data from line 2.
    const auto refuse = [&](Eigen::Index row, const std::string& why) {
        throw TableError("atmosphere table \"" + file_name + "\" line " +
                         std::to_string(row + 2) + ": " + why);
    };
    if (has_speed != has_direction) {
        refuse(0, "wind needs both columns \"wind_speed[m/s]\" and \"direction[deg]\"");
    }
    for (Eigen::Index i = 0; i < rows; ++i) {
        const double altitude = columns(i, 0), temperature = columns(i, 1), pressure = columns(i, 2);
        if (!std::isfinite(altitude)) refuse(i, "the altitude is not a finite number");
        // Equal altitudes are refused too, since they would leave an interval of zero width to
        // interpolate over.
        if (i > 0 && !(altitude > columns(i - 1, 0))) {
            refuse(i, "altitude " + with_unit(altitude, " m") + " does not increase from " +
                          with_unit(columns(i - 1, 0), " m"));
        }
        // The negated test also refuses NaN, for which "greater than" is false.
        if (!(temperature > 0 && std::isfinite(temperature))) {
            refuse(i, "temperature " + with_unit(temperature, " K") + " is not positive");
        }
        if (!(pressure > 0 && std::isfinite(pressure))) {
            refuse(i, "pressure " + with_unit(pressure, " Pa") + " is not positive");
        }
        if (i > 0 && pressure > columns(i - 1, 2)) {
            refuse(i, "pressure " + with_unit(pressure, " Pa") + " rises with altitude from " +
                          with_unit(columns(i - 1, 2), " Pa"));
        }
        if (has_density && !(columns(i, 3) > 0 && std::isfinite(columns(i, 3)))) {
            refuse(i, "density " + with_unit(columns(i, 3), " kg/m3") + " is not positive");
        }
        if (has_speed && !(std::isfinite(columns(i, 4)) && std::isfinite(columns(i, 5)))) {
            refuse(i, "the wind speed and direction must be finite numbers");
        }
    }

    Matrix table = columns;
    for (Eigen::Index i = 0; i < rows; ++i) {
        table(i, 2) = std::log(columns(i, 2));
        // An absent density is NaN and stays NaN through the logarithm, which is how
        // atmosphere_profile still recognises it.
        table(i, 3) = std::log(columns(i, 3));
    }
    return table;
}

AtmosphereProfile atmosphere_profile(Table table) {
    const Matrix& t = table;
    const Eigen::Index top = t.rows() - 1;
    AtmosphereProfile profile;
    profile.has_density = !std::isnan(t(0, 3));
    profile.has_wind = !std::isnan(t(0, 4));
    profile.top_altitude = t(top, 0);
    const Air standard_top = Air().altitude(profile.top_altitude);
    const double top_pressure = std::exp(t(top, 2));
    const double top_density =
        profile.has_density ? std::exp(t(top, 3)) : top_pressure / standard_top.R / t(top, 1);
    // With 220 K in a top row at 15000 m, where the standard gives 216.65 K, the scale is about
    // 1.0155; at 25000 m profile_air then turns the standard 221.65 K into about 225.1 K.
    profile.temperature_scale = t(top, 1) / standard_top.temperature;
    profile.pressure_scale = top_pressure / standard_top.pressure;
    profile.density_scale = top_density / standard_top.density;
    profile.table = std::move(table);
    return profile;
}

Air profile_air(const AtmosphereProfile& profile, double altitude, double variation) {
    Air air;
    if (altitude > profile.top_altitude) {
        const Air standard = Air().altitude(altitude);
        air.pressure = standard.pressure * profile.pressure_scale;
        air.density = standard.density * profile.density_scale;
        air.temperature = standard.temperature * profile.temperature_scale;
    } else {
        // The top altitude itself is still read from the table. Columns 2 and 3 hold logarithms,
        // hence the exp on both.
        air.temperature = interp_matrix(altitude, profile.table, 1);
        air.pressure = std::exp(interp_matrix(altitude, profile.table, 2));
        air.density = profile.has_density ? std::exp(interp_matrix(altitude, profile.table, 3))
                                          : air.pressure / air.R / air.temperature;
    }
    // Computed after both branches from the final temperature, because the scaled branch does not
    // take over the standard record's sound speed.
    air.sound_speed = std::sqrt(1.4 * air.temperature * 287.0531);
    air.density = air.density * (1 + air.coef_density_variance(altitude, variation));
    return air;
}

void test_air() {
    Air air;
    // The stream does not create directories, so ./output must already exist.
    std::ofstream out("./output/air.csv");
    if (!out) throw FileError("ファイルオープンに失敗");
    out << "altitude(m)\ttemperature (K)\tairspeed (m/s)\tdensity (kg/m3)" << std::endl;
    for (int altitude = 0; altitude < 100000; altitude += 100) {
        air = air.altitude(altitude);
        out << altitude << "\t" << air.temperature << "\t" << air.sound_speed << "\t" << air.density
            << std::endl;
    }
}
