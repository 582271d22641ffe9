// Gravity of an oblate Earth: point mass plus the J2 zonal harmonic.
#include "gravity.hpp"

#include <cmath>
#include <fstream>

#include "errors.hpp"

namespace {
// Earth model of the gravity field, distinct from the WGS84 ellipsoid of the frame conversions.
constexpr double equatorial_radius = 6378135.0;       // [m]
constexpr double flattening = 0.0033528131778969143;  // [-]
constexpr double one_and_a_half_j2 = 0.001623945;     // 1.5 * J2 [-]
}  // namespace

double gravity(double altitude, double latitude) {
    return gravity_at_sine(altitude, std::sin(latitude));
}

double gravity_at_sine(double altitude, double sin_lat) {
    const double sin2_lat = sin_lat * sin_lat;
    // Distance from the Earth's centre, with the surface radius approximated as a(1 - f sin^2).
    const double r = (1 - flattening * sin2_lat) * equatorial_radius + altitude;
    const double k = (equatorial_radius / r) * (one_and_a_half_j2 * (equatorial_radius / r));
    return -gravity_gravitational_parameter / r / r * (1 - k * (3 * sin2_lat - 1));
}

Eigen::Vector3d gravitation(const Eigen::Vector3d& pos) {
    const double r2 = pos.squaredNorm();  // [m2]
    const double z2_over_r2 = pos[2] * pos[2] / r2;
    const double k = one_and_a_half_j2 * (equatorial_radius * equatorial_radius / r2);
    const double mu_over_r3 = gravity_gravitational_parameter / (r2 * std::sqrt(r2));
    const double equatorial = -mu_over_r3 * (1 - k * (5 * z2_over_r2 - 1));
    return {equatorial * pos[0], equatorial * pos[1],
            -mu_over_r3 * (1 - k * (5 * z2_over_r2 - 3)) * pos[2]};
}

const char* gravity_model_name(GravityModel model) {
    return model == GravityModel::gravitation ? "J2 gravitation" : "J2 along the vertical";
}

std::optional<GravityModel> gravity_model_named(const std::string& name) {
    for (const GravityModel model : gravity_models) {
        if (name == gravity_model_name(model)) return model;
    }
    return std::nullopt;
}

std::string gravity_model_names() {
    std::string names;
    for (const GravityModel model : gravity_models) {
        names += (names.empty() ? "\"" : ", \"") + std::string(gravity_model_name(model)) + "\"";
    }
    return names;
}

void test_gravity() {
    std::ofstream out("./output/gravity.csv");
    if (!out) throw FileError("ファイルオープンに失敗");
    out << "altitude(km)\tgravity(m/s2)" << std::endl;
    for (int altitude = 0; altitude < 1000000; altitude += 1000) {
        const double g = gravity(altitude, 0);
        out << altitude / 1000 << "\t" << g << std::endl;
    }
}
