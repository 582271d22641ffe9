// Checked against Curtis, Orbital Mechanics for Engineering Students, Examples 4.3 and 5.4, and
// the Julian days of the J2000 and Unix epochs.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <cmath>

#include "Orbit.hpp"

namespace {

constexpr double pi = 3.141592653589793;

double deg(double rad) { return rad * 180 / pi; }

// Curtis Example 4.3: r = (-6045, -3490, 2500) km, v = (-3.457, 6.618, 2.533) km/s.
const Eigen::Vector3d curtis_r_km(-6045, -3490, 2500);
const Eigen::Vector3d curtis_v_kmps(-3.457, 6.618, 2.533);

}  // namespace

// The book rounds to the digits given; the tolerances are half a unit of its last digit. The
// node comes out of atan2 in (-180, 180] deg, the book's 255.3 deg as -104.7 deg.
TEST(Orbit, ElementsOfCurtisExample4_3) {
    const Orbit orbit = elementECI2Orbit(curtis_r_km * 1000, curtis_v_kmps * 1000);
    EXPECT_DOUBLE_EQ(orbit.mu, 398600.4418);
    EXPECT_NEAR(deg(orbit.inclination), 153.2, 0.05);
    EXPECT_NEAR(deg(orbit.raan) + 360, 255.3, 0.05);
    EXPECT_NEAR(orbit.eccentricity, 0.1712, 0.00005);
    EXPECT_NEAR(deg(orbit.argument_perigee), 20.07, 0.005);
    EXPECT_NEAR(deg(orbit.true_anomaly), 28.45, 0.005);
    EXPECT_NEAR(orbit.semi_major_axis, 8788, 0.5);
    EXPECT_EQ(orbit.semi_latus_rectum, 1.0);
}

// With the semi-latus rectum set to a (1 - e^2), the elements give the state back.
TEST(Orbit, ElementsRoundTripToState) {
    Orbit orbit = elementECI2Orbit(curtis_r_km * 1000, curtis_v_kmps * 1000);
    orbit.semi_latus_rectum = orbit.semi_major_axis * (1 - orbit.eccentricity * orbit.eccentricity);
    EXPECT_LT((posOrbit2ECI(orbit) - curtis_r_km).norm(), 1e-6);
    EXPECT_LT((velOrbit2ECI(orbit) - curtis_v_kmps).norm(), 1e-9);
}

TEST(Orbit, PerifocalFrameIsARotationWithWAlongTheAngularMomentum) {
    const Orbit orbit = elementECI2Orbit(curtis_r_km * 1000, curtis_v_kmps * 1000);
    const Eigen::Matrix3d dcm = dcmPQW2ECI(orbit);
    EXPECT_LT((dcm * dcm.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-14);
    EXPECT_NEAR(dcm.determinant(), 1.0, 1e-14);
    const Eigen::Vector3d w = curtis_r_km.cross(curtis_v_kmps).normalized();
    EXPECT_LT((dcm.col(2) - w).norm(), 1e-12);
}

// Only the perigee counts, whatever true anomaly the record carries.
TEST(Orbit, SuccessNeedsPerigeeAboveEquatorialRadius) {
    Orbit low;
    low.mu = 398600.4418;
    low.semi_latus_rectum = 7000;
    low.eccentricity = 0.1;  // perigee 7000 / 1.1 = 6363.6 km
    low.inclination = 0.5;
    low.true_anomaly = pi;  // at apogee, 7777.8 km out
    EXPECT_FALSE(success_orbit(low));

    Orbit clear = low;
    clear.eccentricity = 0.09;  // perigee 6422.0 km
    EXPECT_TRUE(success_orbit(clear));
}

TEST(Orbit, JulianDay) {
    EXPECT_DOUBLE_EQ(julian_day(2000, 1, 1, 12, 0, 0), 2451545.0);          // J2000
    EXPECT_DOUBLE_EQ(julian_day(1970, 1, 1, 0, 0, 0), 2440587.5);           // Unix epoch
    EXPECT_NEAR(julian_day(2004, 5, 12, 14, 45, 30), 2453138.115, 0.0005);  // Curtis 5.4
    EXPECT_NEAR(julian_day(2004, 5, 12, 14, 45, 30) - julian_day(2004, 5, 12, 0, 0, 0),
                (14 + 45 / 60.0 + 30 / 3600.0) / 24, 1e-9);
    EXPECT_DOUBLE_EQ(julian_day(2024, 3, 1, 0, 0, 0) - julian_day(2024, 2, 28, 0, 0, 0), 2.0);
}
