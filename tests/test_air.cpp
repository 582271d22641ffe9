// Checked against the 1976 U.S. Standard Atmosphere tables (geometric altitude, NOAA/NASA/USAF).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "air.hpp"

namespace {

struct Published {
    double altitude;     // geometric [m]
    double temperature;  // [K]
    double pressure;     // [Pa]
    double density;      // [kg/m3]
};

// Values as printed in the 1976 tables: temperature to 0.001 K, pressure and density to five
// significant digits.
constexpr Published standard_1976[] = {
    {0, 288.150, 101325, 1.2250},        {5000, 255.676, 54048, 0.73643},
    {11000, 216.774, 22700, 0.36480},    {20000, 216.650, 5529.3, 0.088910},
    {32000, 228.490, 889.06, 0.013555},  {47000, 269.684, 115.85, 1.4965e-3},
    {71000, 216.846, 4.4796, 7.1965e-5},
};

constexpr double earth_radius_1976 = 6356766.0;       // radius of the geopotential conversion [m]
constexpr double g0_over_R_1976 = 9.80665 / 287.053;  // [K/m]

// Geopotential height of a geometric altitude, as the 1976 tables define it.
double geopotential(double altitude) {
    return earth_radius_1976 * altitude / (earth_radius_1976 + altitude);
}

}  // namespace

// The model reads its argument as geopotential height: fed the geopotential height of a
// tabulated altitude it reproduces the tables to their printed precision.
TEST(Air, MatchesPublishedTablesAtGeopotentialHeight) {
    for (const Published& row : standard_1976) {
        SCOPED_TRACE(row.altitude);
        const Air air = Air().altitude(geopotential(row.altitude));
        EXPECT_NEAR(air.temperature, row.temperature, 1e-3);
        EXPECT_NEAR(air.pressure / row.pressure, 1.0, 1e-4);
        EXPECT_NEAR(air.density / row.density, 1.0, 1e-4);
    }
}

// Fed the geometric altitude, the model sits dz = z - H higher in the tables (up to 784 m at
// 71 km): the temperature is off by at most the steepest lapse rate times dz, and the pressure
// falls short by the hydrostatic drop over dz (12 % at 71 km).
TEST(Air, GeometricHeightOffsetFromPublishedTablesIsBounded) {
    for (const Published& row : standard_1976) {
        SCOPED_TRACE(row.altitude);
        const Air air = Air().altitude(row.altitude);
        const double dz = row.altitude - geopotential(row.altitude);
        EXPECT_LE(std::abs(air.temperature - row.temperature), 0.0065 * dz + 1e-3);

        const double t_min = std::min(air.temperature, row.temperature);
        const double t_max = std::max(air.temperature, row.temperature);
        const double log_drop = std::log(row.pressure / air.pressure);
        EXPECT_GE(log_drop, g0_over_R_1976 * dz / t_max - 1e-4);
        EXPECT_LE(log_drop, g0_over_R_1976 * dz / t_min + 1e-4);
    }
}

TEST(Air, SeaLevel) {
    const Air air = Air().altitude(0);
    EXPECT_DOUBLE_EQ(air.temperature, 288.15);
    EXPECT_DOUBLE_EQ(air.pressure, 101325.0);
    EXPECT_DOUBLE_EQ(air.density, 101325 / 287.0531 / 288.15);
    EXPECT_NEAR(air.sound_speed, 340.294, 5e-4);  // 1976 sea-level speed of sound
}

TEST(Air, LayerSearchWritesReceiverOnly) {
    const struct {
        double altitude;
        int layer;
    } cases[] = {
        {-100, 0},    {0, 0},     {std::numeric_limits<double>::quiet_NaN(), 0},
        {10999.9, 0}, {11000, 1}, {19999.9, 1},
        {20000, 2},   {32000, 3}, {47000, 4},
        {51000, 5},   {71000, 6}, {84851.9, 6},
        {84852, 7},   {1.0e6, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.altitude);
        Air air;
        const Air result = air.altitude(c.altitude);
        EXPECT_EQ(air.layer, c.layer);
        EXPECT_EQ(result.layer, 0);
    }
}

// At a layer bottom the base values hold exactly; just below it the lower layer's law meets
// them to the precision of the tabulated base values (0.004 K and 4e-5 at 84852 m).
TEST(Air, LayerBoundariesAreContinuousToTablePrecision) {
    const Air tables;
    for (int k = 1; k < 8; ++k) {
        SCOPED_TRACE(k);
        const double bottom = tables.altitude_base[k];
        const Air at = Air().altitude(bottom);
        const Air below = Air().altitude(bottom - 1e-6);
        EXPECT_DOUBLE_EQ(at.temperature, tables.temperature_base[k]);
        EXPECT_DOUBLE_EQ(at.pressure, tables.pressure_base[k]);
        EXPECT_NEAR(below.temperature, at.temperature, 5e-3);
        EXPECT_NEAR(below.pressure / at.pressure, 1.0, 1e-4);
    }
    EXPECT_GT(Air().altitude(11000 - 1e-6).pressure, 22632.0);
}

TEST(Air, ExtrapolatesBelowSeaLevelAndAboveTopLayer) {
    const Air below = Air().altitude(-100);
    EXPECT_DOUBLE_EQ(below.temperature, 288.15 + 0.65);
    EXPECT_GT(below.pressure, 101325.0);

    const Air above = Air().altitude(100000);
    EXPECT_DOUBLE_EQ(above.temperature, 186.95);
    EXPECT_DOUBLE_EQ(above.pressure,
                     0.3734 * std::exp((84852 - 100000) * 0.03416284304193196 / 186.95));
}

TEST(Air, DensityVariationFollowsEnvelopes) {
    const struct {
        double altitude;
        double variation;  // [%]
        double factor;
    } cases[] = {
        {1000, 0, 1.0},
        {500, -100, 1 - 12.8 / 100},                                  // below both grids
        {95000, 100, 1 + 41.4 / 100},                                 // above both grids
        {90220, -100, 1 - 42.2 / 100},                                // last negative point
        {(1230 + 4300) / 2.0, 20, 1 + (21.6 + 7.4) / 2 / 100 * 0.2},  // half way, 20 %
        {10000, 50, 1 + 5.3 / 100 * 0.5},                             // positive grid point
        {1100, 100, 1 + 21.6 / 100},  // positive grid starts at 1230 m
        {1100, -100, 1 + (-12.8 + (1100.0 - 1010) / (4300 - 1010) * (-7.9 + 12.8)) / 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.altitude << " m, " << c.variation << " %");
        Air air;
        const Air plain = air.altitude(c.altitude);
        const Air varied = air.altitude_with_variation(c.altitude, c.variation);
        EXPECT_NEAR(varied.density / plain.density, c.factor, 1e-12);
        EXPECT_EQ(varied.temperature, plain.temperature);
        EXPECT_EQ(varied.pressure, plain.pressure);
        EXPECT_EQ(varied.sound_speed, plain.sound_speed);
    }
}
