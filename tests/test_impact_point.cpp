// The vacuum impact point against closed-form falls: a drop from rest relative to the rotating
// Earth (fall time sqrt(2h/g') with g' = g + omega^2 p cos(lat) less, the Coriolis deflection to
// the east of (1/3) omega g t^3 cos(lat), p the distance from the axis; gravity along the
// geodetic vertical leaves the centrifugal term unbalanced, a drift towards the equator of
// omega^2 p sin(lat) t^2 / 2, which the gravitation of the potential balances on the plumb
// line), a circular orbit, an escape. Its agreement with a brute-force propagation is checked in
// tests/test_safety.py and tests/test_gravitation.py.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "coordinate_transform.hpp"
#include "gravity.hpp"
#include "impact_point.hpp"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double omega = 7.2921159e-05;  // [rad/s]
constexpr double ground = -0.001;        // [m], the ground of a launch at sea level

struct Start {
    Vector3d posECI, velECI;
};

// A state at time t, at `llh`, moving at vel_NED relative to the ground.
Start start(double t, const Vector3d& llh, const Vector3d& vel_NED) {
    const Vector3d pos = posECI(posECEF(llh), t);
    const Matrix3d eci2ned = dcmECI2NED(dcmECEF2NED(llh), dcmECI2ECEF(t));
    return {pos, vel_ECI_ECIframe(eci2ned.transpose(), vel_NED, pos)};
}

// The impact point in the NED frame of `llh` [m]: north, east, down.
Vector3d offset_NED(const Vector3d& llh, const Vector3d& impact_llh) {
    return dcmECEF2NED(llh) * (posECEF(impact_llh) - posECEF(llh));
}

TEST(VacuumImpact, DropFromRestFallsBelowWithItsCoriolisDeflection) {
    struct Case {
        double t, lat, lon, height;
    };
    const Case cases[] = {Case{0, 0, 0, 10e3}, Case{300, 35.2, 139.7, 10e3},
                          Case{50, -60, -70, 2e3}, Case{0, 89, 0, 10e3}};
    for (const GravityModel model : gravity_models) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(gravity_model_name(model)) + " " + std::to_string(c.lat));
            const Vector3d llh(c.lat, c.lon, c.height);
            const Start s = start(c.t, llh, Vector3d::Zero());
            const VacuumImpact impact = vacuum_impact(c.t, s.posECI, s.velECI, ground, model);
            ASSERT_TRUE(impact.impact);
            const double lat = c.lat / 180 * pi;
            const double p = std::hypot(posECEF(llh)[0], posECEF(llh)[1]);  // from the axis [m]
            // Gravity at mid-height, less the centrifugal term along the vertical.
            const double g = -gravity(c.height / 2, lat) - omega * omega * p * std::cos(lat);
            const double fall = std::sqrt(2 * c.height / g);
            EXPECT_NEAR(impact.fall_time, fall, 1e-3 * fall);
            EXPECT_NEAR(impact.time, c.t + impact.fall_time, 1e-9);
            EXPECT_NEAR(impact.speed_ground, g * fall, 2e-3 * g * fall);
            EXPECT_NEAR(impact.posLLH[2], ground, 0.001);
            const double east = omega * g * std::pow(fall, 3) * std::cos(lat) / 3;
            const Vector3d d = offset_NED(Vector3d(c.lat, c.lon, 0), impact.posLLH);
            EXPECT_NEAR(d[1], east, 0.02 * std::abs(east) + 0.01);
            if (model == GravityModel::along_vertical) {
                const double north = -omega * omega * p * std::sin(lat) * fall * fall / 2;
                EXPECT_NEAR(d[0], north, 0.02 * std::abs(north) + 0.01);
            } else {
                // The J2 field departs from the normal gravity of WGS84 by 1.2e-4 m/s2 at most.
                EXPECT_NEAR(d[0], 0.0, 1.2e-4 * fall * fall / 2 + 0.01);
            }
        }
    }
}

TEST(VacuumImpact, AStateBelowTheGroundImpactsWhereItIs) {
    const Vector3d llh(10, 20, -5);
    const Start s = start(100, llh, Vector3d(0, 100, 50));
    const VacuumImpact impact = vacuum_impact(100, s.posECI, s.velECI, ground);
    ASSERT_TRUE(impact.impact);
    EXPECT_EQ(impact.fall_time, 0.0);
    EXPECT_LT((impact.posLLH - llh).head<2>().norm(), 1e-9);
    EXPECT_NEAR(impact.speed_ground, std::hypot(100, 50), 1e-6);
}

TEST(VacuumImpact, OrbitsAndEscapesDoNotComeDown) {
    const double mu = gravity_gravitational_parameter;
    const Vector3d r(6378137.0 + 300e3, 0, 0);
    const double circular = std::sqrt(mu / r.norm());
    struct Case {
        const char* what;
        Vector3d vel;
    };
    for (const Case& c : {Case{"circular, equatorial", Vector3d(0, circular, 0)},
                          Case{"circular, polar", Vector3d(0, 0, circular)},
                          Case{"escaping", Vector3d(1000, 1.5 * circular, 0)}}) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(vacuum_impact(0, r, c.vel, ground).impact);
    }
    // Just short of circular speed, the perigee lies under the ground: it comes down within
    // one revolution.
    const VacuumImpact low = vacuum_impact(0, r, Vector3d(0, 0.97 * circular, 0), ground);
    EXPECT_TRUE(low.impact);
    EXPECT_GT(low.fall_time, 1000);
    // A path that escapes but points at the Earth hits it.
    EXPECT_TRUE(vacuum_impact(0, r, Vector3d(-12000, 0, 0), ground).impact);
}

}  // namespace
