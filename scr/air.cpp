// Standard atmosphere layers and the density variation envelope.
#include "air.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <vector>

#include "errors.hpp"

namespace {

// Air as it can be, to tell a unit slip from the weather; quorvane-import-atmosphere checks the
// profiles it writes by the same numbers.
constexpr double altitude_min = -5000.0;         // [m] below the Dead Sea
constexpr double altitude_max = 1.0e6;           // [m] above the thermosphere
constexpr double temperature_min = 100.0;        // [K] the coldest mesopause
constexpr double temperature_max = 400.0;        // [K] the hottest ground, up to 100 km
constexpr double temperature_max_high = 3000.0;  // [K] the hottest thermosphere, above 100 km
constexpr double temperature_range_top = 100000.0;  // [m]
constexpr double usual_sea_level_pressure = 101325.0;  // [Pa] of p0 exp(-z / H)
constexpr double scale_height = 7000.0;          // [m] H: within 15 % of the 1976 model below 30 km
constexpr double pressure_factor = 3.0;          // [-] a row below 30 km lies within it
constexpr double pressure_check_top = 30000.0;   // [m]
constexpr double thickness_tolerance = 0.25;     // [-] of the hydrostatic thickness
constexpr double thickness_slack = 20.0;         // [m] for rounded heights and pressures
constexpr double density_tolerance = 0.10;       // [-] against p / (R T), humid air within 3 %
// The 1976 atmosphere's geopotential: its radius and standard gravity.
constexpr double earth_radius_1976 = 6356766.0;  // [m]
constexpr double g0_geopotential = 9.80665;      // [m/s2]

using Column = Eigen::VectorXd;
// The first row of a table's altitudes, temperatures and pressures that a check refuses, or -1.
using Check = Eigen::Index (*)(const Column&, const Column&, const Column&);

double highest_temperature(double altitude) {
    return altitude > temperature_range_top ? temperature_max_high : temperature_max;
}

Eigen::Index temperature_fault(const Column& altitude, const Column& temperature, const Column&) {
    for (Eigen::Index i = 0; i < altitude.size(); ++i) {
        if (!(temperature[i] >= temperature_min &&
              temperature[i] <= highest_temperature(altitude[i]))) {
            return i;
        }
    }
    return -1;
}

double geopotential_1976(double altitude) {
    return earth_radius_1976 * altitude / (earth_radius_1976 + altitude);
}

// Geopotential thickness [m] of the layer between two rows, the temperature linear in height
// across it (the closed form of the 1976 model's layers): R T_m ln(p1 / p2) / g0 with the log
// mean T_m = (T2 - T1) / ln(T2 / T1).
double layer_thickness(double t1, double t2, double p1, double p2) {
    const double log_ratio = std::log(t2 / t1);
    const double mean = std::abs(log_ratio) > 1e-12 ? (t2 - t1) / log_ratio : t1;
    return Air::R * mean * std::log(p1 / p2) / g0_geopotential;
}

// The hydrostatic thickness [m] of the layers from the bottom row up to each row.
Column thickness_below(const Column& temperature, const Column& pressure) {
    Column thickness = Column::Zero(temperature.size());
    for (Eigen::Index k = 1; k < temperature.size(); ++k) {
        thickness[k] = thickness[k - 1] + layer_thickness(temperature[k - 1], temperature[k],
                                                          pressure[k - 1], pressure[k]);
    }
    return thickness;
}

double height_above_bottom(const Column& altitude, Eigen::Index i) {
    return geopotential_1976(altitude[i]) - geopotential_1976(altitude[0]);
}

// Each row's height above the bottom row against the thickness of the layers below it.
Eigen::Index thickness_fault(const Column& altitude, const Column& temperature,
                             const Column& pressure) {
    const Column expected = thickness_below(temperature, pressure);
    for (Eigen::Index i = 1; i < altitude.size(); ++i) {
        if (!(std::abs(height_above_bottom(altitude, i) - expected[i]) <=
              thickness_tolerance * expected[i] + thickness_slack)) {
            return i;
        }
    }
    return -1;
}

double usual_pressure(double altitude) {
    return usual_sea_level_pressure * std::exp(-altitude / scale_height);
}

Eigen::Index pressure_fault(const Column& altitude, const Column&, const Column& pressure) {
    for (Eigen::Index i = 0; i < altitude.size(); ++i) {
        const double ratio = pressure[i] / usual_pressure(altitude[i]);
        if (altitude[i] < pressure_check_top &&
            !(ratio >= 1.0 / pressure_factor && ratio <= pressure_factor)) {
            return i;
        }
    }
    return -1;
}

// Another unit a column's values may have been written in: its factor and offset to the
// table's own.
struct OtherUnit {
    const char* name;
    double factor;
    double offset;
};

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
        const double altitude = columns(i, 0), pressure = columns(i, 2);
        if (!std::isfinite(altitude)) refuse(i, "the altitude is not a finite number");
        if (!(altitude >= altitude_min && altitude <= altitude_max)) {
            refuse(i, "altitude " + with_unit(altitude, " m") + " lies outside " +
                          with_unit(altitude_min, " to ") + with_unit(altitude_max, " m"));
        }
        if (i > 0 && !(altitude > columns(i - 1, 0))) {
            refuse(i, "altitude " + with_unit(altitude, " m") + " does not increase from " +
                          with_unit(columns(i - 1, 0), " m"));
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

    // Air that can be, each check with the units a slip would have written its column in.
    const Column altitude = columns.col(0), temperature = columns.col(1), pressure = columns.col(2);
    struct Plausible {
        int column;
        const char* name;
        const char* unit;
        Check check;
        std::vector<OtherUnit> others;
        std::function<std::string(Eigen::Index)> why;
    };
    const std::vector<Plausible> checks = {
        {1, "temperature[K]", "K", temperature_fault, {{"C", 1.0, 273.15}},
         [&](Eigen::Index i) {
             return with_unit(temperature[i], " K") + " lies outside the air's " +
                    with_unit(temperature_min, " to ") +
                    with_unit(highest_temperature(altitude[i]), " K");
         }},
        {0, "altitude[m]", "m", thickness_fault, {{"ft", 0.3048, 0.0}, {"km", 1000.0, 0.0}},
         [&](Eigen::Index i) {
             return with_unit(height_above_bottom(altitude, i), " m") +
                    " above the bottom row where the pressures and temperatures give " +
                    with_unit(thickness_below(temperature, pressure)[i], " m") +
                    " (hydrostatic, to " + with_unit(100 * thickness_tolerance, " % + ") +
                    with_unit(thickness_slack, " m)");
         }},
        {2, "pressure[Pa]", "Pa", pressure_fault, {{"hPa", 100.0, 0.0}, {"kPa", 1000.0, 0.0}},
         [&](Eigen::Index i) {
             return with_unit(pressure[i], " Pa") + " at " + with_unit(altitude[i], " m") +
                    " is " + with_unit(pressure[i] / usual_pressure(altitude[i]), " times") +
                    " the usual " + with_unit(std::round(usual_pressure(altitude[i])), " Pa") +
                    " (a row below " + with_unit(pressure_check_top / 1000, " km") +
                    " lies within a factor " + with_unit(pressure_factor, ")");
         }},
    };
    for (const Plausible& c : checks) {
        const Eigen::Index i = c.check(altitude, temperature, pressure);
        if (i < 0) continue;
        std::string hint;
        for (const OtherUnit& unit : c.others) {
            Matrix other = columns.leftCols(3);
            other.col(c.column) = other.col(c.column).array() * unit.factor + unit.offset;
            if (c.check(other.col(0), other.col(1), other.col(2)) < 0) {
                hint = std::string("; the column's values fit ") + unit.name + ", not " + c.unit;
                break;
            }
        }
        refuse(i, "column \"" + std::string(c.name) + "\": " + c.why(i) + hint);
    }
    for (Eigen::Index i = 0; has_density && i < rows; ++i) {
        const double gas_law = pressure[i] / (Air::R * temperature[i]);
        if (!(std::abs(columns(i, 3) / gas_law - 1.0) <= density_tolerance)) {
            refuse(i, "density " + with_unit(columns(i, 3), " kg/m3") +
                          " is not the gas law's p / (R T) = " + with_unit(gas_law, " kg/m3") +
                          " within 10 %");
        }
    }

    Matrix table = columns;
    for (Eigen::Index i = 0; i < rows; ++i) {
        table(i, 2) = std::log(columns(i, 2));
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
    profile.bottom_altitude = t(0, 0);
    profile.top_altitude = t(top, 0);
    const Air standard_top = Air().altitude(profile.top_altitude);
    const double top_pressure = std::exp(t(top, 2));
    const double top_density =
        profile.has_density ? std::exp(t(top, 3)) : top_pressure / standard_top.R / t(top, 1);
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
    } else if (altitude < profile.bottom_altitude) {
        // An isothermal layer at the bottom row's temperature,
        // p = p_b exp(-g0 (z - z_b) / (R T_b)), the density in proportion.
        const Matrix& t = profile.table;
        air.temperature = t(0, 1);
        const double ln_ratio = -air.g0 * (altitude - t(0, 0)) / (air.R * air.temperature);
        air.pressure = std::exp(t(0, 2) + ln_ratio);
        air.density = profile.has_density ? std::exp(t(0, 3) + ln_ratio)
                                          : air.pressure / air.R / air.temperature;
    } else {
        air.temperature = interp_matrix(altitude, profile.table, 1);
        air.pressure = std::exp(interp_matrix(altitude, profile.table, 2));
        air.density = profile.has_density ? std::exp(interp_matrix(altitude, profile.table, 3))
                                          : air.pressure / air.R / air.temperature;
    }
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
