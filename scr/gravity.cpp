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

void test_gravity() {
    std::ofstream out("./output/gravity.csv");
    if (!out) throw FileError("ファイルオープンに失敗");
    out << "altitude(km)\tgravity(m/s2)" << std::endl;
    for (int altitude = 0; altitude < 1000000; altitude += 1000) {
        const double g = gravity(altitude, 0);
        out << altitude / 1000 << "\t" << g << std::endl;
    }
}
