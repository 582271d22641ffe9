// Frame conversions on the WGS84 ellipsoid and the rotating Earth; impact point and downrange.
#include "coordinate_transform.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr double pi = 3.141592653589793;
constexpr double half_pi = 1.5707963267948966;

// WGS84 ellipsoid.
constexpr double wgs84_a = 6378137.0;               // equatorial radius [m]
constexpr double wgs84_b = 6356752.314245179;       // polar radius [m]
constexpr double wgs84_e2 = 0.0066943799901413165;  // first eccentricity squared, ECEF -> LLH
constexpr double wgs84_e2_a = 42697.67270717997;    // e^2 * a [m]
constexpr double wgs84_ep2_b = 42841.31151331357;   // e'^2 * b [m]
// The LLH -> ECEF direction uses e^2 one unit in the last place smaller, with its 1 - e^2.
constexpr double wgs84_e2_to_ecef = 0.006694379990141316;
constexpr double wgs84_one_minus_e2 = 0.9933056200098587;

constexpr double earth_rotation_rate = 7.2921159e-05;  // [rad/s]

// Standard gravity of the instantaneous impact point's constant-gravity fall.
constexpr double iip_gravity = 9.80665;                      // [m/s2]
constexpr double iip_gravity_inverse = 0.10197162129779283;  // 1 / 9.80665 [s2/m]

double radians(double deg) { return (deg / 180) * pi; }
double degrees(double rad) { return (rad * 180) / pi; }

// Velocity of a point fixed on the Earth at ECI position r: omega x r with omega along z.
Vector3d earth_rotation_velocity(const Vector3d& posECI) {
    return Vector3d(-earth_rotation_rate * posECI[1], earth_rotation_rate * posECI[0], 0.0);
}

}  // namespace

Vector3d posECEF(const Matrix3d& dcmECI2ECEF, const Vector3d& posECI) {
    return dcmECI2ECEF * posECI;
}

Vector3d posECEF(const Vector3d& posLLH) {
    const double lat = radians(posLLH[0]);
    const double lon = radians(posLLH[1]);
    const double height = posLLH[2];
    const double sin_lat = std::sin(lat);
    const double n = wgs84_a / std::sqrt(1 - wgs84_e2_to_ecef * (sin_lat * sin_lat));
    return Vector3d((n + height) * std::cos(lat) * std::cos(lon),
                    (n + height) * std::cos(lat) * std::sin(lon),
                    (n * wgs84_one_minus_e2 + height) * sin_lat);
}

namespace {

double prime_vertical_radius(double sin_lat, double a, double e2) {
    return a / std::sqrt(1 - e2 * (sin_lat * sin_lat));
}

// Bowring's closed form, not iterated (accurate to a fraction of a millimetre below 100 km):
// the two sides whose arctangent is the geodetic latitude, from the distance p from the polar
// axis and the height z above the equator's plane. The auxiliary angle's sine and cosine are
// taken from its own sides (lengths of Earth size, far from overflow, so no hypot).
struct LatitudeSides {
    double north, out;
};
LatitudeSides bowring(double p, double z) {
    const double tan_side = z * wgs84_a, cot_side = wgs84_b * p;
    const double theta_side = std::sqrt(tan_side * tan_side + cot_side * cot_side);
    // At the centre the auxiliary angle is 0, as the arctangent of 0 / 0 gives it.
    const double sin_theta = theta_side > 0 ? tan_side / theta_side : 0.0;
    const double cos_theta = theta_side > 0 ? cot_side / theta_side : 1.0;
    return {z + wgs84_ep2_b * (sin_theta * sin_theta * sin_theta),
            p - wgs84_e2_a * (cos_theta * cos_theta * cos_theta)};
}

// On the polar axis, where the latitude's sides are 0 and +-something, the latitude is +-90 deg.
double latitude_deg(const LatitudeSides& sides, double p, double z) {
    return p == 0.0 ? std::copysign(90.0, z) : degrees(std::atan2(sides.north, sides.out));
}

}  // namespace

double n_posECEF2LLH(double lat_deg, double a, double e2) {
    return prime_vertical_radius(std::sin(radians(lat_deg)), a, e2);
}

Geodetic geodetic(const Vector3d& pos) {
    const double x = pos[0];
    const double y = pos[1];
    const double z = pos[2];
    const double p = std::sqrt(x * x + y * y);
    const LatitudeSides sides = bowring(p, z);
    const double side = std::sqrt(sides.north * sides.north + sides.out * sides.out);
    LocalSines s{};
    s.sin_lat = side > 0 ? sides.north / side : 0.0;
    s.cos_lat = side > 0 ? sides.out / side : 1.0;
    if (p > 0) {
        s.sin_lon = y / p;
        s.cos_lon = x / p;
    } else {  // on the polar axis the longitude is the arctangent of the signed zeros
        const double lon = std::atan2(y, x);
        s.sin_lon = std::sin(lon);
        s.cos_lon = std::cos(lon);
    }
    const double n = prime_vertical_radius(s.sin_lat, wgs84_a, wgs84_e2);
    // Near the polar axis p / cos(lat) is 0 / 0: the height is taken along z instead.
    const double height = std::abs(s.cos_lat) < 1e-3
                              ? std::abs(z) / std::abs(s.sin_lat) - n * (1 - wgs84_e2)
                              : p / s.cos_lat - n;
    return {height, s};
}

Vector2d latitude_longitude(const Vector3d& posECEF) {
    const double p = std::sqrt(posECEF[0] * posECEF[0] + posECEF[1] * posECEF[1]);
    return Vector2d(latitude_deg(bowring(p, posECEF[2]), p, posECEF[2]),
                    degrees(std::atan2(posECEF[1], posECEF[0])));
}

Vector3d posLLH(const Vector3d& posECEF) {
    const Vector2d angles = latitude_longitude(posECEF);
    return Vector3d(angles[0], angles[1], geodetic(posECEF).height);
}

LocalSines local_sines(const Vector3d& posLLH) {
    const double lat = radians(posLLH[0]);
    const double lon = radians(posLLH[1]);
    return {std::sin(lat), std::cos(lat), std::sin(lon), std::cos(lon)};
}

Matrix3d dcmECI2ECEF(double second) {
    const double theta = earth_rotation_rate * second;
    Matrix3d dcm;
    // clang-format off
    dcm << std::cos(theta), std::sin(theta), 0.0,
          -std::sin(theta), std::cos(theta), 0.0,
           0.0,             0.0,             1.0;
    // clang-format on
    return dcm;
}

Vector3d posECI(const Vector3d& posECEF, double second) {
    return dcmECI2ECEF(second).transpose() * posECEF;
}

// The ECI and ECEF axes coincide at t = 0.
Vector3d posECI_init(const Vector3d& posLLH) { return posECI(posECEF(posLLH), 0.0); }

// The height does not enter: the local axes depend on the geodetic latitude and longitude only.
Matrix3d dcmECEF2NED(const Vector3d& posLLH) { return dcmECEF2NED(local_sines(posLLH)); }

Matrix3d dcmECEF2NED(const LocalSines& s) {
    Matrix3d dcm;
    // clang-format off
    dcm << -s.sin_lat * s.cos_lon, -s.sin_lat * s.sin_lon,  s.cos_lat,
           -s.sin_lon,              s.cos_lon,              0.0,
           -s.cos_lat * s.cos_lon, -s.cos_lat * s.sin_lon, -s.sin_lat;
    // clang-format on
    return dcm;
}

Matrix3d dcmECI2NED(const Matrix3d& dcmECEF2NED, const Matrix3d& dcmECI2ECEF) {
    return dcmECEF2NED * dcmECI2ECEF;
}

// The Earth turns about the polar axis: the local frame in ECI axes is the one in ECEF axes at
// the inertial longitude.
Matrix3d dcmECI2NED(const LocalSines& inertial) { return dcmECEF2NED(inertial); }

namespace {

// Azimuth about Down from North towards East, then elevation above the horizon; no roll.
Matrix3d body_frame(double cos_az, double sin_az, double cos_el, double sin_el) {
    Matrix3d dcm;
    // clang-format off
    dcm << cos_el * cos_az, cos_el * sin_az, -sin_el,
          -sin_az,          cos_az,           0.0,
           sin_el * cos_az, sin_el * sin_az,  cos_el;
    // clang-format on
    return dcm;
}

}  // namespace

Matrix3d dcmNED2BODY(double azimuth_rad, double elevation_rad) {
    return body_frame(std::cos(azimuth_rad), std::sin(azimuth_rad), std::cos(elevation_rad),
                      std::sin(elevation_rad));
}

// The sines and cosines of azimth_elevaztion's angles are the velocity's own ratios.
Matrix3d dcmNED2BODY_along(const Vector3d& vel_NEDframe) {
    const double north = vel_NEDframe[0];
    const double east = vel_NEDframe[1];
    const double down = vel_NEDframe[2];
    const double horizontal = std::sqrt(north * north + east * east);
    if (!(horizontal > 0)) {
        const Vector2d angles = azimth_elevaztion(vel_NEDframe);
        return dcmNED2BODY(angles[0], angles[1]);
    }
    const double speed = std::sqrt(horizontal * horizontal + down * down);
    return body_frame(north / horizontal, east / horizontal, horizontal / speed, -down / speed);
}

Matrix3d dcmECI2BODY(const Matrix3d& dcmNED2BODY, const Matrix3d& dcmECI2NED) {
    return dcmNED2BODY * dcmECI2NED;
}

// Velocity relative to the rotating Earth, in the local frame.
Vector3d vel_ECEF_NEDframe(const Matrix3d& dcmECI2NED, const Vector3d& vel_ECI_ECIframe,
                           const Vector3d& pos_ECI) {
    return dcmECI2NED * (vel_ECI_ECIframe - earth_rotation_velocity(pos_ECI));
}

Vector3d vel_ECI_ECIframe(const Matrix3d& dcmNED2ECI, const Vector3d& vel_ECEF_NEDframe,
                          const Vector3d& pos_ECI) {
    return dcmNED2ECI * vel_ECEF_NEDframe + earth_rotation_velocity(pos_ECI);
}

// A vehicle at rest on the pad starts with the inertial velocity of the launch site.
Vector3d velECI_init(const Vector3d& vel_ECEF_NEDframe, const Vector3d& posLLH) {
    const Matrix3d dcmECI2NED_init = dcmECI2NED(dcmECEF2NED(posLLH), dcmECI2ECEF(0.0));
    const Matrix3d dcmNED2ECI_init = dcmECI2NED_init.transpose();
    return vel_ECI_ECIframe(dcmNED2ECI_init, vel_ECEF_NEDframe, posECI_init(posLLH));
}

// The direction is where the wind blows from, clockwise from North: 0 deg moves the air south.
Vector3d vel_wind_NEDframe(double wind_speed, double wind_direction_deg) {
    const double direction = radians(wind_direction_deg);
    return Vector3d(-wind_speed * std::cos(direction), -wind_speed * std::sin(direction), 0.0);
}

Vector3d vel_AIR_BODYframe(const Matrix3d& dcmNED2BODY, const Vector3d& vel_ECEF_NEDframe,
                           const Vector3d& vel_wind_NEDframe) {
    return dcmNED2BODY * (vel_ECEF_NEDframe - vel_wind_NEDframe);
}

// Below 0.001 m/s along the body axis or 0.01 m/s in all the angles are undefined and read 0.
Vector3d attack_of_angle(const Vector3d& vel_AIR_BODYframe, bool with_total) {
    const double u = vel_AIR_BODYframe[0];
    const double v = vel_AIR_BODYframe[1];
    const double w = vel_AIR_BODYframe[2];
    const double speed = std::sqrt(u * u + v * v + w * w);
    if (std::abs(u) < 0.001 || speed < 0.01) return Vector3d::Zero();
    return Vector3d(std::atan2(w, u), std::atan2(v, u),
                    with_total ? std::atan2(std::sqrt(v * v + w * w), u) : 0.0);
}

// The azimuth is left unwrapped, in [-pi/2, 3pi/2).
Vector2d azimth_elevaztion(const Vector3d& vel_NEDframe) {
    const double north = vel_NEDframe[0];
    const double east = vel_NEDframe[1];
    const double down = vel_NEDframe[2];
    return Vector2d(half_pi - std::atan2(north, east),
                    std::atan2(-down, std::sqrt(north * north + east * east)));
}

// Flat ground under constant gravity, from the current height; the Earth's rotation during the
// fall, drag and the change of gravity with height are left out. A point at or below the
// ellipsoid (a launch at 0 m or below it) has no fall left: it predicts itself.
Vector3d posLLH_IIP(double t, const Vector3d& posECI, const Vector3d& vel_ECEF_NEDframe) {
    const Matrix3d dcmECI2ECEF_now = dcmECI2ECEF(t);
    const Vector3d posLLH_now = posLLH(dcmECI2ECEF_now * posECI);
    const double height = posLLH_now[2];
    if (!(height > 0)) return posLLH_now;
    const Matrix3d dcmECI2NED_now = dcmECI2NED(dcmECEF2NED(posLLH_now), dcmECI2ECEF_now);
    const double vel_down = vel_ECEF_NEDframe[2];
    const double fall_time =
        (std::sqrt(2 * iip_gravity * height + vel_down * vel_down) - vel_down) *
        iip_gravity_inverse;
    const Vector3d displacement_NED(vel_ECEF_NEDframe[0] * fall_time,
                                    vel_ECEF_NEDframe[1] * fall_time, height);
    const Vector3d posECI_IIP = posECI + dcmECI2NED_now.transpose() * displacement_NED;
    return posLLH(dcmECI2ECEF_now * posECI_IIP);
}

// Geocentric angle times the equatorial radius; the cosine is clamped because rounding can push
// it just above 1 for two equal positions, where acos would give NaN.
double distance_surface(const Vector3d& pos0_LLH, const Vector3d& pos1_LLH) {
    return distance_surface_ECEF(posECEF(pos0_LLH), pos1_LLH);
}

double distance_surface_ECEF(const Vector3d& pos0_ECEF, const Vector3d& pos1_LLH) {
    return geocentric_distance(pos0_ECEF, posECEF(pos1_LLH));
}

double geocentric_distance(const Vector3d& pos0_ECEF, const Vector3d& pos1_ECEF) {
    const double c = pos0_ECEF.dot(pos1_ECEF) / pos0_ECEF.norm() / pos1_ECEF.norm();
    return std::acos(std::clamp(c, -1.0, 1.0)) * wgs84_a;
}
