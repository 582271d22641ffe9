// Checked against the WGS84 ellipsoid geometry (NIMA TR8350.2) and the Earth's sidereal rotation.
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <cstring>
#include <vector>

#include "coordinate_transform.hpp"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double a = 6378137.0;              // WGS84 equatorial radius [m]
constexpr double b = 6356752.3142;           // WGS84 polar radius [m], as published
constexpr double omega = 7.2921159e-05;      // [rad/s]
constexpr double sidereal_day = 86164.0905;  // [s]

double rad(double deg) { return deg / 180 * pi; }

void expect_vector_near(const Vector3d& actual, const Vector3d& expected, double tolerance) {
    EXPECT_LT((actual - expected).norm(), tolerance) << actual.transpose() << "\nexpected\n"
                                                     << expected.transpose();
}

void expect_rotation(const Matrix3d& dcm) {
    EXPECT_LT((dcm * dcm.transpose() - Matrix3d::Identity()).norm(), 1e-14);
    EXPECT_NEAR(dcm.determinant(), 1.0, 1e-14);
}

// Surface points spread over all quadrants, short of the poles.
const Vector3d sites[] = {{0, 0, 0},           {35.2, 139.7, 0},  {-33.9, 18.4, 1500},
                          {64.8, -147.7, 100}, {-77.8, 166.7, 0}, {5.2, -52.8, 10}};

}  // namespace

TEST(Frames, GeodeticToEcefOnWgs84Axes) {
    expect_vector_near(posECEF(Vector3d(0, 0, 0)), Vector3d(a, 0, 0), 1e-9);
    expect_vector_near(posECEF(Vector3d(0, 90, 0)), Vector3d(0, a, 0), 1e-9);
    expect_vector_near(posECEF(Vector3d(0, 180, 250)), Vector3d(-a - 250, 0, 0), 1e-9);
    expect_vector_near(posECEF(Vector3d(90, 0, 0)), Vector3d(0, 0, b), 1e-3);
    expect_vector_near(posECEF(Vector3d(-90, 0, 1000)), Vector3d(0, 0, -b - 1000), 1e-3);
}

// A surface point lies on the ellipsoid, its geocentric latitude obeys tan(psi) = (1 - e^2)
// tan(phi) (11.5 arcmin below the geodetic one at 45 deg), and the height runs along the
// ellipsoid normal (cos phi cos lambda, cos phi sin lambda, sin phi).
TEST(Frames, GeodeticToEcefFollowsEllipsoidGeometry) {
    const double e2 = 1 - (b * b) / (a * a);
    for (const Vector3d& site : sites) {
        SCOPED_TRACE(site.transpose());
        const double lat = rad(site[0]);
        const double lon = rad(site[1]);
        const Vector3d surface = posECEF(Vector3d(site[0], site[1], 0));
        const double p = std::hypot(surface[0], surface[1]);
        EXPECT_NEAR(p * p / (a * a) + surface[2] * surface[2] / (b * b), 1.0, 1e-10);
        EXPECT_NEAR(std::atan2(surface[2], p), std::atan((1 - e2) * std::tan(lat)), 1e-10);

        const Vector3d raised = posECEF(Vector3d(site[0], site[1], 100000));
        const Vector3d normal(std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon),
                              std::sin(lat));
        expect_vector_near((raised - surface) / 100000, normal, 1e-12);
    }
    const Vector3d mid = posECEF(Vector3d(45, 0, 0));
    EXPECT_NEAR(45 - std::atan2(mid[2], mid[0]) * 180 / pi, 11.5 / 60, 0.5 / 60);
}

// The closed form is not iterated: sub-millimetre to 100 km, a few millimetres at 500 km.
TEST(Frames, EcefToGeodeticRoundTrip) {
    const struct {
        double height;
        double angle_tolerance;   // [deg]
        double height_tolerance;  // [m]
    } cases[] = {{0, 1e-9, 2e-4}, {1e4, 1e-9, 2e-4}, {1e5, 1e-9, 2e-4}, {5e5, 3e-8, 3e-3}};
    for (const auto& c : cases) {
        for (double lat = -89; lat <= 89; lat += 2) {
            for (double lon = -180; lon < 180; lon += 15) {
                const Vector3d llh = posLLH(posECEF(Vector3d(lat, lon, c.height)));
                EXPECT_NEAR(llh[0], lat, c.angle_tolerance) << lon << " " << c.height;
                EXPECT_NEAR(llh[1], lon, c.angle_tolerance) << lat << " " << c.height;
                EXPECT_NEAR(llh[2], c.height, c.height_tolerance) << lat << " " << lon;
            }
        }
    }
}

// On and next to the polar axis the latitude is +-90 deg and the height is measured from the
// pole, whose distance from the centre is the WGS84 polar radius b = 6356752.3142 m.
TEST(Frames, GeodeticOnThePolarAxis) {
    const double b = 6356752.314245179;
    for (double sign : {1.0, -1.0}) {
        for (double height : {0.0, 10.0, 1e5}) {
            const Vector3d on_axis = posLLH(Vector3d(0, 0, sign * (b + height)));
            EXPECT_EQ(on_axis[0], sign * 90);
            EXPECT_NEAR(on_axis[2], height, 1e-6);
            for (double lat : {89.9999, 89.99999999}) {
                const Vector3d near = posLLH(posECEF(Vector3d(sign * lat, 30, height)));
                EXPECT_NEAR(near[0], sign * lat, 1e-9);
                EXPECT_NEAR(near[2], height, 2e-4) << lat;
            }
        }
    }
}

// The height and local sines that the equations of motion take without the angles: those of the
// point the ellipsoid's own formula places, and in ECI axes those of the inertial longitude,
// whose local frame is the ECEF one turned by the Earth's rotation.
TEST(Frames, GeodeticSinesAreThoseOfTheAngles) {
    for (const Vector3d& site : sites) {
        for (double height : {-500.0, 0.0, 3e4, 4e5}) {
            SCOPED_TRACE(site.transpose());
            SCOPED_TRACE(height);
            const Vector3d llh(site[0], site[1], height);
            const Vector3d ecef = posECEF(llh);
            // The closed form's own error grows with the height: 2 mm and 1e-8 deg at 400 km.
            const double height_tolerance = 1e-4 + 5e-9 * std::abs(height);
            const double sine_tolerance = 1e-12 + 5e-16 * std::abs(height);
            const Geodetic g = geodetic(ecef);
            EXPECT_NEAR(g.height, height, height_tolerance);
            EXPECT_NEAR(g.sines.sin_lat, std::sin(rad(site[0])), sine_tolerance);
            EXPECT_NEAR(g.sines.cos_lat, std::cos(rad(site[0])), sine_tolerance);
            EXPECT_NEAR(g.sines.sin_lon, std::sin(rad(site[1])), 1e-15);
            EXPECT_NEAR(g.sines.cos_lon, std::cos(rad(site[1])), 1e-15);
            const Vector3d angles = posLLH(ecef);
            EXPECT_NEAR(angles[0], site[0], 1e-10 + 3e-14 * std::abs(height));
            EXPECT_NEAR(angles[1], site[1], 1e-12);
            EXPECT_EQ(angles[2], g.height);

            const double t = 4321.0;
            const Geodetic inertial = geodetic(posECI(ecef, t));
            EXPECT_NEAR(inertial.height, height, height_tolerance);
            const Matrix3d turned = dcmECI2NED(dcmECEF2NED(llh), dcmECI2ECEF(t));
            EXPECT_LT((dcmECI2NED(inertial.sines) - turned).cwiseAbs().maxCoeff(), sine_tolerance);
        }
    }
    for (double sign : {1.0, -1.0}) {  // on the polar axis: +-90 deg, the height along z
        for (double z = 1e-3; z < 1e9; z *= 1.37) {
            const Geodetic g = geodetic(Vector3d(0, 0, sign * z));
            EXPECT_EQ(g.sines.sin_lat, sign);
            EXPECT_EQ(g.sines.cos_lat, 0.0);
            EXPECT_NEAR(g.height, z - b, 1e-4 + 1e-12 * z);
            EXPECT_EQ(posLLH(Vector3d(0, 0, sign * z))[0], sign * 90);
        }
        const Geodetic near = geodetic(posECEF(Vector3d(sign * 89.99999999, -120, 50)));
        EXPECT_NEAR(near.height, 50, 1e-4);
        EXPECT_NEAR(near.sines.sin_lat, sign, 1e-15);
    }
}

// The nose along a velocity has the frame of the velocity's azimuth and elevation, vertical and
// zero velocities included.
TEST(Frames, BodyFrameAlongAVelocityIsThatOfItsAngles) {
    const Vector3d velocities[] = {{100, 50, -30}, {-3, 0.5, 200},   {0, -7, 0},
                                   {1e-3, 0, 1e3}, {0, 0, -10},      {0, 0, 0}};
    for (const Vector3d& v : velocities) {
        const Vector2d angles = azimth_elevaztion(v);
        const Matrix3d expected = dcmNED2BODY(angles[0], angles[1]);
        EXPECT_LT((dcmNED2BODY_along(v) - expected).cwiseAbs().maxCoeff(), 1e-15) << v.transpose();
    }
}

TEST(Frames, EarthRotatesEastwardAtSiderealRate) {
    EXPECT_EQ(dcmECI2ECEF(0), Matrix3d::Identity());
    for (const Vector3d& site : sites) EXPECT_EQ(posECI_init(site), posECEF(site));

    // A quarter turn after t = 0 the Earth-fixed x axis points along inertial y.
    expect_vector_near(posECI(Vector3d(a, 0, 0), (pi / 2) / omega), Vector3d(0, a, 0), 1e-6);
    EXPECT_LT((dcmECI2ECEF(sidereal_day) - Matrix3d::Identity()).norm(), 1e-7);
    expect_rotation(dcmECI2ECEF(12345.6));
    const Vector3d r(1.0e6, -2.0e6, 3.0e6);
    expect_vector_near(posECEF(dcmECI2ECEF(777.0), posECI(r, 777.0)), r, 1e-8);
}

// North and East are the directions of growing latitude and longitude, Down the inward normal.
TEST(Frames, LocalAxesFollowGeodeticDirections) {
    const Matrix3d at_origin = dcmECEF2NED(Vector3d(0, 0, 0));
    EXPECT_EQ(at_origin.row(0), Eigen::RowVector3d(0, 0, 1));
    EXPECT_EQ(at_origin.row(1), Eigen::RowVector3d(0, 1, 0));
    EXPECT_EQ(at_origin.row(2), Eigen::RowVector3d(-1, 0, 0));
    for (const Vector3d& site : sites) {
        SCOPED_TRACE(site.transpose());
        const Matrix3d dcm = dcmECEF2NED(site);
        expect_rotation(dcm);
        EXPECT_EQ(dcmECEF2NED(Vector3d(site[0], site[1], 9999)), dcm);
        const Vector3d step_lat(1e-4, 0, 0);  // [deg]
        const Vector3d step_lon(0, 1e-4, 0);
        const Vector3d north = posECEF(site + step_lat) - posECEF(site - step_lat);
        const Vector3d east = posECEF(site + step_lon) - posECEF(site - step_lon);
        const Vector3d up = posECEF(site + Vector3d(0, 0, 1)) - posECEF(site);
        expect_vector_near(dcm.row(0).transpose(), north.normalized(), 1e-9);
        expect_vector_near(dcm.row(1).transpose(), east.normalized(), 1e-9);
        expect_vector_near(dcm.row(2).transpose(), -up.normalized(), 1e-9);
    }
}

// Composed in the right order, the matrices take the inertial radial direction of a point on the
// equator to local up, and to the body x axis of a vehicle pointing straight up.
TEST(Frames, ComposedDcmsMapRadialToUp) {
    const double t = 5000.0;
    const Vector3d site(0, 30, 0);
    const Vector3d radial_ECI = posECI(posECEF(site), t).normalized();
    const Matrix3d eci2ned = dcmECI2NED(dcmECEF2NED(site), dcmECI2ECEF(t));
    expect_vector_near(eci2ned * radial_ECI, Vector3d(0, 0, -1), 1e-12);
    const Matrix3d eci2body = dcmECI2BODY(dcmNED2BODY(0.7, pi / 2), eci2ned);
    expect_vector_near(eci2body * radial_ECI, Vector3d(1, 0, 0), 1e-12);
}

// The body x axis points at the azimuth and elevation given; the body y axis stays level.
TEST(Frames, BodyAxisPointsAtAzimuthAndElevation) {
    expect_vector_near(dcmNED2BODY(0, pi / 2).transpose() * Vector3d::UnitX(), Vector3d(0, 0, -1),
                       1e-15);
    const double angles[][2] = {{0, 0}, {pi / 2, 0.3}, {pi, -0.5}, {-0.4, 1.2}, {4.5, 0.1}};
    for (const auto& angle : angles) {
        SCOPED_TRACE(testing::Message() << angle[0] << " " << angle[1]);
        const Matrix3d dcm = dcmNED2BODY(angle[0], angle[1]);
        expect_rotation(dcm);
        const Vector2d pointing = azimth_elevaztion(dcm.transpose() * Vector3d::UnitX());
        EXPECT_NEAR(pointing[0], angle[0], 1e-12);
        EXPECT_NEAR(pointing[1], angle[1], 1e-12);
        EXPECT_NEAR((dcm.transpose() * Vector3d::UnitY())[2], 0.0, 1e-15);
    }
}

TEST(Frames, AzimuthIsLeftUnwrapped) {
    const struct {
        Vector3d ned;
        double azimuth;
        double elevation;
    } cases[] = {
        {{1, -0.1, 0}, pi / 2 - std::atan2(1, -0.1), 0},  // north-north-west: small negative
        {{0, 0, -1}, pi / 2, pi / 2},                     // straight up
        {{0, 0, 1}, pi / 2, -pi / 2},                     // straight down
        {{-1, 0, 0}, pi, 0},                              // south
        {{0, -1, 0}, -pi / 2, 0},                         // west
        {{3, 0, -3}, 0, pi / 4},                          // north, climbing at 45 deg
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ned.transpose());
        const Vector2d result = azimth_elevaztion(c.ned);
        EXPECT_NEAR(result[0], c.azimuth, 1e-15);
        EXPECT_NEAR(result[1], c.elevation, 1e-15);
    }
    EXPECT_LT(azimth_elevaztion(Vector3d(1, -0.1, 0))[0], 0.0);
}

// At the equator the pad moves east with omega a = 465.1 m/s; the NED velocity is given first.
TEST(Frames, LaunchVelocityAddsEarthRotation) {
    const double surface_speed = a * omega;
    expect_vector_near(velECI_init(Vector3d::Zero(), Vector3d(0, 0, 0)),
                       Vector3d(0, surface_speed, 0), 1e-9);
    EXPECT_NEAR(surface_speed, 465.1, 0.05);
    expect_vector_near(velECI_init(Vector3d(0, 100, 0), Vector3d(0, 0, 0)),
                       Vector3d(0, surface_speed + 100, 0), 1e-9);
    expect_vector_near(velECI_init(Vector3d(100, 0, -10), Vector3d(0, 0, 0)),
                       Vector3d(10, surface_speed, 100), 1e-9);
}

TEST(Frames, EarthRelativeVelocityRoundTrip) {
    const double t = 3000.0;
    for (const Vector3d& site : sites) {
        SCOPED_TRACE(site.transpose());
        const Vector3d r = posECI(posECEF(site), t);
        const Matrix3d eci2ned = dcmECI2NED(dcmECEF2NED(site), dcmECI2ECEF(t));
        const Vector3d vel_NED(120.0, -35.0, -250.0);
        const Vector3d vel_ECI = vel_ECI_ECIframe(eci2ned.transpose(), vel_NED, r);
        expect_vector_near(vel_ECEF_NEDframe(eci2ned, vel_ECI, r), vel_NED, 1e-10);
        // Resting on the ground: the inertial speed is omega times the distance from the axis.
        const Vector3d rest_ECI = vel_ECI_ECIframe(eci2ned.transpose(), Vector3d::Zero(), r);
        EXPECT_NEAR(rest_ECI.norm(), omega * std::hypot(r[0], r[1]), 1e-10);
        EXPECT_NEAR((eci2ned * rest_ECI)[0], 0.0, 1e-10);  // purely eastward
        EXPECT_GT((eci2ned * rest_ECI)[1], 0.0);
    }
}

// The wind direction is where the wind blows from, clockwise from North.
TEST(Frames, WindBlowsAwayFromItsDirection) {
    const struct {
        double direction;  // [deg]
        Vector3d wind;
    } cases[] = {{0, {-10, 0, 0}}, {90, {0, -10, 0}}, {180, {10, 0, 0}}, {270, {0, 10, 0}}};
    for (const auto& c : cases) {
        expect_vector_near(vel_wind_NEDframe(10, c.direction), c.wind, 1e-14);
    }
    EXPECT_NEAR(vel_wind_NEDframe(10, 90)[0], -6.1e-16, 0.05e-16);
}

TEST(Frames, AirVelocityInBodyAxes) {
    const Matrix3d level_north = dcmNED2BODY(0, 0);
    const Vector3d ground(100, 0, 0);
    // A head wind adds to the air speed; a wind from the east (starboard) gives positive sideslip.
    expect_vector_near(vel_AIR_BODYframe(level_north, ground, vel_wind_NEDframe(10, 0)),
                       Vector3d(110, 0, 0), 1e-12);
    const Vector3d cross = vel_AIR_BODYframe(level_north, ground, vel_wind_NEDframe(10, 90));
    expect_vector_near(cross, Vector3d(100, 10, 0), 1e-12);
    EXPECT_NEAR(attack_of_angle(cross)[1], std::atan2(10, 100), 1e-15);
}

TEST(Frames, AngleOfAttackThresholds) {
    const struct {
        Vector3d vel;
        Vector3d angles;
    } cases[] = {
        {{0.0009, 50, 50}, {0, 0, 0}},  // |u| below 0.001 whatever v and w are
        {{-0.0009, -50, 3}, {0, 0, 0}},
        {{0.005, 0.005, 0.005}, {0, 0, 0}},  // slower than 0.01 m/s in all
        {{0.002, 0.01, 0}, {0, std::atan2(0.01, 0.002), std::atan2(0.01, 0.002)}},
        {{100, 0, 10}, {std::atan2(10, 100), 0, std::atan2(10, 100)}},
        {{100, 10, 0}, {0, std::atan2(10, 100), std::atan2(10, 100)}},  // not asin(v / V)
        {{-50, 0, 5}, {std::atan2(5, -50), pi, std::atan2(5, -50)}},    // backwards: beta is pi too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vel.transpose());
        expect_vector_near(attack_of_angle(c.vel), c.angles, 1e-15);
    }
}

// Flat ground and constant gravity 9.80665 m/s2: fall time T = (sqrt(2 g h + vD^2) - vD) / g.
TEST(ImpactPoint, FallFromRestLandsDirectlyBelow) {
    const Vector3d on_ground = posLLH_IIP(0, posECI_init(Vector3d(0, 0, 0)), Vector3d::Zero());
    expect_vector_near(on_ground, Vector3d(0, 0, 0), 1e-9);

    const double t = 800.0;
    const Vector3d site(35.2, 139.7, 2 * 9.80665);  // T = 2 s
    const Vector3d iip = posLLH_IIP(t, posECI(posECEF(site), t), Vector3d::Zero());
    EXPECT_NEAR(iip[0], site[0], 1e-9);
    EXPECT_NEAR(iip[1], site[1], 1e-9);
    EXPECT_NEAR(iip[2], 0.0, 1e-6);
}

// At or below the ellipsoid there is no fall left (and 2 g h + vD^2 may be negative): the point
// predicts itself, whatever its velocity.
TEST(ImpactPoint, AtOrBelowTheEllipsoidPredictsItself) {
    const double t = 300.0;
    for (const double height : {0.0, -1e-9, -0.5, -430.0}) {
        for (const Vector3d& vel_NED :
             {Vector3d(0, 0, 0), Vector3d(50, -20, 30), Vector3d(10, 10, -5)}) {
            SCOPED_TRACE(std::to_string(height) + " m, " + std::to_string(vel_NED[2]) + " m/s");
            const Vector3d site(35.2, 139.7, height);
            const Vector3d iip = posLLH_IIP(t, posECI(posECEF(site), t), vel_NED);
            EXPECT_NEAR(iip[0], site[0], 1e-9);
            EXPECT_NEAR(iip[1], site[1], 1e-9);
        }
    }
}

// The horizontal velocity is carried on for T and the drop is the height, both along the local
// axes at the vehicle. On the equator the drop is radial, so the point ends a distance D along
// the ground tangent from the sub-point, at the geocentric angle atan(D / a), a little above the
// curved ground.
TEST(ImpactPoint, HorizontalVelocityCarriesOnForTheFallTime) {
    const double g = 9.80665;
    const struct {
        Vector3d site;
        Vector3d vel_NED;
        double path;  // horizontal path D [m]
    } cases[] = {
        // 100 km, northwards, level: T = sqrt(2 h / g) = 142.8 s.
        {{0, 0, 1e5}, {1000, 0, 0}, 1000 * std::sqrt(2 * 1e5 / g)},
        // Climbing from 1 km at 100 m/s eastwards: the climb lengthens the fall to 27.7 s.
        {{0, 0, 1000}, {0, 10, -100}, 10 * (std::sqrt(2 * g * 1000 + 1e4) + 100) / g},
    };
    const double t = 1000.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site.transpose());
        const Vector3d iip = posLLH_IIP(t, posECI(posECEF(c.site), t), c.vel_NED);
        const Vector3d below(c.site[0], c.site[1], 0);
        EXPECT_NEAR(distance_surface(below, iip), a * std::atan(c.path / a), 1e-3);
        EXPECT_GT(iip[2], 0.0);
        EXPECT_LT(iip[2], 2000.0);
        if (c.vel_NED[1] == 0) {
            EXPECT_NEAR(iip[1], c.site[1], 1e-9);  // due north
        } else {
            EXPECT_NEAR(iip[0], c.site[0], 1e-9);  // due east
        }
    }
}

TEST(Downrange, ArcOnSphereOfEquatorialRadius) {
    EXPECT_NEAR(distance_surface(Vector3d(0, 10, 0), Vector3d(0, 11, 0)), a * pi / 180, 1e-6);
    EXPECT_NEAR(distance_surface(Vector3d(0, 10, 0), Vector3d(0, 11, 35000)), a * pi / 180, 1e-6);
    EXPECT_NEAR(distance_surface(Vector3d(0, 0, 0), Vector3d(90, 0, 0)), a * pi / 2, 1e-6);
    EXPECT_NEAR(distance_surface(Vector3d(0, 0, 0), Vector3d(0, 180, 0)), a * pi, 1e-6);
}

// Rounding can push the cosine of two equal positions just above 1 (there acos would give NaN)
// or just below it, where acos resolves no better than a sqrt(2 eps) = 0.095 m.
TEST(Downrange, EqualPositionsGiveNoNaN) {
    EXPECT_EQ(distance_surface(Vector3d(-80, -180, 0), Vector3d(-80, -180, 0)), 0.0);
    for (double lat = -85; lat <= 85; lat += 5) {
        for (double lon = -180; lon < 180; lon += 10) {
            const Vector3d llh(lat, lon, 10.0);
            const double d = distance_surface(llh, llh);
            EXPECT_GE(d, 0.0) << lat << " " << lon;
            EXPECT_LT(d, 0.1) << lat << " " << lon;
        }
    }
}
