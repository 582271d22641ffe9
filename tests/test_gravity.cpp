// Checked against WGS84 normal gravity (NIMA TR8350.2) and the inverse-square law.
#include <gtest/gtest.h>

#include <cmath>

#include "gravity.hpp"

namespace {
constexpr double pi = 3.141592653589793;
}

// WGS84 normal gravity includes the centrifugal term; at the equator adding back omega^2 a gives
// the pure gravitation, at the poles there is none. A J2-only field on a slightly different
// radius agrees to about 1e-4 m/s2.
TEST(Gravity, MatchesWgs84GravitationAtEquatorAndPole) {
    const double omega = 7.292115e-5;  // [rad/s]
    const double equator = 9.7803253359 + omega * omega * 6378137.0;
    const double pole = 9.8321849378;
    EXPECT_NEAR(gravity(0, 0), -equator, 2e-4);
    EXPECT_NEAR(gravity(0, pi / 2), -pole, 2e-4);
    EXPECT_NEAR(gravity(0, -pi / 2), -pole, 2e-4);
}

// The field's own constants (a = 6378135 m, not the WGS84 6378137 m) to the last digits.
TEST(Gravity, SurfaceValuesUseFieldConstants) {
    EXPECT_DOUBLE_EQ(gravity(0, 0), -3.986004e14 / (6378135.0 * 6378135.0) * (1 + 0.001623945));
    const double r = (1 - 0.0033528131778969143) * 6378135;
    const double a_over_r = 6378135 / r;
    EXPECT_DOUBLE_EQ(gravity(0, pi / 2),
                     -3.986004e14 / (r * r) * (1 - 2 * 0.001623945 * a_over_r * a_over_r));
}

TEST(Gravity, TendsToInverseSquareFarAway) {
    const double r = 6378135.0 + 4.0e8;
    EXPECT_NEAR(gravity(4.0e8, 0) / (-3.986004e14 / (r * r)), 1.0, 1e-6);
}

TEST(Gravity, MagnitudeFallsWithHeightAndGrowsTowardsPoles) {
    for (int deg = 0; deg < 90; deg += 5) {
        const double lat = deg / 180.0 * pi;
        for (double h = 0; h < 1.0e6; h += 1.0e4) {
            EXPECT_LT(gravity(h, lat), 0.0);
            EXPECT_GT(gravity(h + 1.0e4, lat), gravity(h, lat)) << h << " m, " << deg << " deg";
            EXPECT_LT(gravity(h, lat + pi / 36), gravity(h, lat)) << h << " m, " << deg << " deg";
            EXPECT_DOUBLE_EQ(gravity(h, -lat), gravity(h, lat));
        }
    }
}
