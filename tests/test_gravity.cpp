// Checked against WGS84 normal gravity (NIMA TR8350.2) and the inverse-square law.
#include <gtest/gtest.h>

#include <Eigen/Core>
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

// WGS84 normal gravity (NIMA TR8350.2, Somigliana's closed form with its published constants)
// is normal to the ellipsoid and includes the centrifugal term: less it, it is the gravitation.
// On the ellipsoid the north component of gravitation is therefore the centrifugal term's,
// omega^2 p sin(lat), the push towards the equator that gravity along the vertical leaves out.
// The J2 field on its own radius (no J4) agrees to about 1.2e-4 m/s2.
TEST(Gravitation, MatchesWgs84NormalGravityLessTheCentrifugalTerm) {
    const double a = 6378137.0, e2 = 0.00669437999013, k = 0.00193185265241;
    const double gamma_equator = 9.7803253359, omega = 7.292115e-5;
    for (const double deg : {0.0, 15.0, 38.0, 60.0, 75.0, 90.0, -45.0}) {
        SCOPED_TRACE(deg);
        for (const double lon_deg : {0.0, 139.0}) {
            const double lat = deg / 180 * pi, lon = lon_deg / 180 * pi;
            const double s = std::sin(lat), c = std::cos(lat);
            const double n = a / std::sqrt(1 - e2 * s * s);
            const double p = n * c;  // from the axis [m]
            const Eigen::Vector3d pos(p * std::cos(lon), p * std::sin(lon), n * (1 - e2) * s);
            const Eigen::Vector3d g = gravitation(pos);
            const Eigen::Vector3d north(-s * std::cos(lon), -s * std::sin(lon), c);
            const Eigen::Vector3d east(-std::sin(lon), std::cos(lon), 0.0);
            const Eigen::Vector3d down(-c * std::cos(lon), -c * std::sin(lon), -s);
            const double normal = gamma_equator * (1 + k * s * s) / std::sqrt(1 - e2 * s * s);
            EXPECT_NEAR(g.dot(north), omega * omega * p * s, 2e-4);
            EXPECT_NEAR(g.dot(east), 0.0, 1e-12);
            EXPECT_NEAR(g.dot(down), normal + omega * omega * p * c, 2e-4);
        }
    }
}

// The point mass plus J2 potential, differentiated by central differences.
TEST(Gravitation, IsMinusTheGradientOfThePotential) {
    const double mu = 3.986004e14, a = 6378135.0, j2 = 0.00108263;
    auto potential = [&](const Eigen::Vector3d& r) {
        const double sin_geocentric = r[2] / r.norm();
        return -mu / r.norm() *
               (1 - j2 * (a / r.norm()) * (a / r.norm()) *
                        (3 * sin_geocentric * sin_geocentric - 1) / 2);
    };
    for (const Eigen::Vector3d& r :
         {Eigen::Vector3d(6378135.0, 0, 0), Eigen::Vector3d(3e6, -4e6, 4.5e6),
          Eigen::Vector3d(0, 0, -6356752.0), Eigen::Vector3d(-2e7, 1e7, 3e7)}) {
        const Eigen::Vector3d g = gravitation(r);
        for (int i = 0; i < 3; ++i) {
            Eigen::Vector3d step = Eigen::Vector3d::Zero();
            step[i] = 1.0;  // [m]
            const double slope = (potential(r + step) - potential(r - step)) / 2;
            EXPECT_NEAR(g[i], -slope, 1e-7 * g.norm()) << r.transpose() << " axis " << i;
        }
    }
}

TEST(GravityModel, NamesAsTheKeyGivesThem) {
    EXPECT_EQ(gravity_model_named("J2 along the vertical"), GravityModel::along_vertical);
    EXPECT_EQ(gravity_model_named("J2 gravitation"), GravityModel::gravitation);
    EXPECT_EQ(gravity_model_named("j2 gravitation"), std::nullopt);
    EXPECT_EQ(gravity_model_names(), "\"J2 along the vertical\", \"J2 gravitation\"");
}
