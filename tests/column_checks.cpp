// Column relations of trajectory files; see column_checks.hpp. The atmosphere, gravity and table
// lookups are the simulator's own (their tests compare them with published values); the frames,
// forces and relations are worked out here.
#include "column_checks.hpp"

#include <picojson.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>

#include "air.hpp"
#include "gravity.hpp"

namespace column_checks {
namespace {

// Angles and lengths are computed with these in double precision, far finer than the eight digits
// of a printed cell, so the constants themselves carry no error bound.
constexpr double pi = 3.141592653589793;
constexpr double radian_per_degree = pi / 180;
constexpr double earth_rotation_rate = 7.2921159e-05;  // [rad/s]
constexpr double g0 = 9.80665;                         // [m/s2] of Isp and mass flow
constexpr double infinity = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// A value and a bound on its error. A printed value is within half a unit of its eighth
// significant digit; an operation bounds its result from the bounds of its operands and adds one
// rounding of its own.
struct Num {
    // The value as read or computed, the centre of the interval.
    double v = 0.0;
    // Absolute, not relative, and in the unit of the value: the true quantity lies in [v - e, v +
    // e]. An infinite bound means that nothing is known.
    double e = 0.0;
};

// The relative 1e-15 is several times the rounding unit of a double (about 1.1e-16), so it covers
// the one operation and a library function that is off by a few last digits.
Num rounded(double v, double e) { return {v, e + 1e-15 * std::abs(v)}; }
// For constants and parameter values, which are taken as the very doubles the simulator reads.
Num exact(double v) { return {v, 0.0}; }

// For 123.45678 the decade unit is 100 and the bound 0.5e-7 * 100 = 5e-6, half of the eighth
// digit's 1e-5. A printed zero is taken as exactly zero, and so has no margin; checks for columns
// that must be 0 rely on this.
Num printed(double v) {
    if (v == 0.0 || !std::isfinite(v)) return {v, 0.0};
    double unit = std::pow(10.0, std::floor(std::log10(std::abs(v))));
    if (unit * 10 <= std::abs(v)) unit *= 10;  // log10 a hair below an exact power of ten
    return {v, 0.5e-7 * unit};
}

Num operator+(Num a, Num b) { return rounded(a.v + b.v, a.e + b.e); }
Num operator-(Num a, Num b) { return rounded(a.v - b.v, a.e + b.e); }
Num operator-(Num a) { return {-a.v, a.e}; }
// The bound is the full expansion of (a + da)(b + db) - ab, with the product of both errors kept,
// so it also holds when a value is near 0 and its error dominates.
Num operator*(Num a, Num b) {
    return rounded(a.v * b.v, std::abs(a.v) * b.e + std::abs(b.v) * a.e + a.e * b.e);
}
// The change of the quotient is (da - v db) / (b + db), largest at the smallest divisor. For 10 +-
// 0.1 over 2 +- 0.1 this gives 5 +- 0.6 / 1.9 = 0.316, just the distance to 10.1 / 1.9.
Num operator/(Num a, Num b) {
    const double v = a.v / b.v;
    const double lowest = std::abs(b.v) - b.e;
    // The divisor may be zero, so the quotient can be anything. The infinite bound travels through
    // later operations and makes same() accept the comparison instead of reporting a false
    // failure.
    if (!(lowest > 0)) return {v, infinity};
    return rounded(v, (a.e + std::abs(v) * b.e) / lowest);
}
Num square(Num a) { return a * a; }
Num sqrt(Num a) {
    const double v = std::sqrt(std::max(a.v, 0.0));
    return rounded(v, std::max(std::sqrt(a.v + a.e) - v, v - std::sqrt(std::max(a.v - a.e, 0.0))));
}
// The slope of a sine is at most 1, so the error of the argument bounds that of the result; two
// values in [-1, 1] are never more than 2 apart.
Num sin(Num a) { return rounded(std::sin(a.v), std::min(a.e, 2.0)); }
Num cos(Num a) { return rounded(std::cos(a.v), std::min(a.e, 2.0)); }
// r is the least distance from the origin that the error box allows. If the box may hold the
// origin, the direction is unknown and the bound is half a turn; otherwise it follows from
// d(angle) = (x dy - y dx) / r^2. The jump at +-180 deg is not in the bound, so angles that can
// reach it are compared with same_angle().
Num atan2(Num y, Num x) {
    const double r = std::hypot(x.v, y.v) - (x.e + y.e);
    if (!(r > 0)) return {std::atan2(y.v, x.v), pi};
    return rounded(std::atan2(y.v, x.v),
                   ((std::abs(x.v) + x.e) * y.e + (std::abs(y.v) + y.e) * x.e) / (r * r));
}
Num degrees(Num radians) { return radians * exact(180 / pi); }
Num radians(Num degrees) { return degrees * exact(radian_per_degree); }

// f over the error interval of x, for an f monotone on it or turning only at the abscissas of
// `nodes` (column 0 of a table).
template <class F>
Num over(Num x, F f, const Matrix* nodes = nullptr) {
    // The ends of the interval give the extremes of a monotone f. f is therefore also called
    // slightly outside x.v, which matters where x.v sits at the edge of a table.
    const double v = f(x.v);
    double lo = std::min({v, f(x.v - x.e), f(x.v + x.e)});
    double hi = std::max({v, f(x.v - x.e), f(x.v + x.e)});
    if (nodes) {
        for (Eigen::Index i = 0; i < nodes->rows(); ++i) {
            const double node = (*nodes)(i, 0);
            // A piecewise linear table can peak or dip at a node inside the interval, where
            // neither end shows it. Nodes on or outside the ends add nothing and are skipped.
            if (x.v - x.e < node && node < x.v + x.e) {
                lo = std::min(lo, f(node));
                hi = std::max(hi, f(node));
            }
        }
    }
    // The interval need not be symmetric about v, so the larger side becomes the bound and covers
    // both.
    return rounded(v, std::max(hi - v, v - lo));
}

// f over the error box of (x, y), for an f planar between the breakpoints of a 2-D table.
template <class F>
Num over(Num x, Num y, F f) {
    // A function linear in each variable takes its extremes over a rectangle at the corners, so
    // four evaluations and the centre are enough.
    const double v = f(x.v, y.v);
    double lo = v, hi = v;
    for (double dx : {-x.e, x.e}) {
        for (double dy : {-y.e, y.e}) {
            const double corner = f(x.v + dx, y.v + dy);
            lo = std::min(lo, corner);
            hi = std::max(hi, corner);
        }
    }
    return rounded(v, std::max(hi - v, v - lo));
}

// The smallest Num holding both a and b.
Num either(Num a, Num b) {
    // The result is centred between the outer ends, not on a or b: 0 +- 0 and 0.4 +- 0.1 span [0,
    // 0.5] and give 0.25 +- 0.25.
    const double lo = std::min(a.v - a.e, b.v - b.e), hi = std::max(a.v + a.e, b.v + b.e);
    return {(lo + hi) / 2, (hi - lo) / 2};
}

// Three components with separate error bounds. The type does not record its frame (NED, ECI or
// body); callers must combine only vectors of the same one.
struct Vec {
    Num x, y, z;
    // Lets the checks loop over the axes; any index other than 0 and 1 gives z.
    Num operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
};
Vec operator+(const Vec& a, const Vec& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(const Vec& a, const Vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(const Vec& a, Num s) { return {a.x * s, a.y * s, a.z * s}; }
Vec operator/(const Vec& a, Num s) { return {a.x / s, a.y / s, a.z / s}; }
Num dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Num norm(const Vec& a) { return sqrt(dot(a, a)); }

// The local North, East and Down axes in ECI at a geodetic latitude and longitude [deg] and a
// time [s]: the ECEF axes of the ellipsoid normal, turned back by the Earth's rotation.
struct LocalAxes {
    // Unit vectors, each in ECI components.
    Vec north, east, down;
    // Takes the components along North, East and Down and sums the axes scaled by them, so it
    // turns a vector but does not add the velocity of the rotating Earth.
    Vec to_ECI(const Vec& ned) const { return north * ned.x + east * ned.y + down * ned.z; }
};

// t must be the time of the trajectory and not of the stage, since ECI and ECEF coincide at t = 0.
// At latitude 0, longitude 0 and t = 0 the result is north (0, 0, 1), east (0, 1, 0) and down (-1,
// 0, 0).
LocalAxes local_axes(Num lat_deg, Num lon_deg, Num t) {
    const Num phi = radians(lat_deg), lambda = radians(lon_deg);
    const Num sp = sin(phi), cp = cos(phi), sl = sin(lambda), cl = cos(lambda);
    const Num theta = exact(earth_rotation_rate) * t;
    const Num st = sin(theta), ct = cos(theta);
    // Rotation about the z axis by theta, the angle the Earth has turned since t = 0. It takes
    // ECEF components to ECI and leaves z alone.
    auto eci = [&](Num x, Num y, Num z) { return Vec{ct * x - st * y, st * x + ct * y, z}; };
    return {eci(-(sp * cl), -(sp * sl), cp), eci(-sl, cl, exact(0)),
            eci(-(cp * cl), -(cp * sl), -sp)};
}

// The body x axis of an attitude (azimuth, elevation [rad]) in NED, and the body y axis.
Vec body_x_NED(Num azimuth, Num elevation) {
    // Elevation is positive above the horizon, hence the minus on the Down component. Azimuth 90
    // deg with elevation 0 gives (0, 1, 0), due East.
    return {cos(elevation) * cos(azimuth), cos(elevation) * sin(azimuth), -sin(elevation)};
}
// Always horizontal and at right angles to body x, whatever the elevation: the attitude has no
// roll, which is why elevation is not a parameter.
Vec body_y_NED(Num azimuth) { return {-sin(azimuth), cos(azimuth), exact(0)}; }

// ---------------------------------------------------------------------------------------------
// Parameter file access, with the loader's defaults for optional keys.

const picojson::object& group(const picojson::object& object, const std::string& key) {
    // The reference points into the parsed document, which must outlive it. A missing key throws
    // std::out_of_range from at(), so a required entry cannot be skipped silently.
    return object.at(key).get<picojson::object>();
}
double number(const picojson::object& object, const std::string& key) {
    return object.at(key).get<double>();
}
// A key that is present but null counts as absent and gives the fallback.
double optional_number(const picojson::object& object, const std::string& key, double fallback) {
    const auto it = object.find(key);
    return it == object.end() || it->second.is<picojson::null>() ? fallback
                                                                 : it->second.get<double>();
}
bool flag(const picojson::object& object, const std::string& key) {
    return object.at(key).get<bool>();
}
// Returns a reference into the document, under the same lifetime rule as group().
const std::string& text(const picojson::object& object, const std::string& key) {
    return object.at(key).get<std::string>();
}
double element(const picojson::object& object, const std::string& key, std::size_t i) {
    return object.at(key).get<picojson::array>().at(i).get<double>();
}

// From the diameter, hence the division by 4: a diameter of 2 m gives pi m2.
double circle_area(double diameter) { return diameter * diameter * pi / 4; }

// Reads what one stage's own groups and the shared root groups determine. Clock origin, separation
// time and mass drops depend on the neighbouring stages and are set by flights_of(). A table that
// is not read stays empty, and the checks take size() == 0 as the sign to use the constant
// instead.
Flight stage_flight(const picojson::object& root, const picojson::object& stage,
                    const fs::path& dir) {
    // File names in the parameters are relative to the folder of the parameter file, not to the
    // working directory.
    auto table_2d = [&](const std::string& name, const char* x, const char* y) {
        return read_csv_vector_2d((dir / name).string(), x, y);
    };
    auto table_3d = [&](const std::string& name, const char* x, const char* y, const char* z) {
        return read_csv_vector_3d((dir / name).string(), x, y, z);
    };
    Flight f;
    f.power_mode = static_cast<int>(number(stage, "power flight mode(int)"));
    f.free_mode = static_cast<int>(number(stage, "free flight mode(int)"));
    // Taken from the root, so one value holds for all stages.
    f.density_variation =
        optional_number(group(root, "calculate condition"),
                        "variation ratio of air density[%](-100to100, default=0)", 0.0);
    const picojson::object& launch = group(root, "launch");
    for (int i = 0; i < 3; ++i) f.launch_LLH[i] = element(launch, "position LLH[deg,deg,m]", i);

    const picojson::object& aero = group(stage, "aero");
    // The constants are read even if a table or another flight mode makes them unused, so their
    // keys are required in each stage.
    f.ballistic_coefficient = number(aero, "ballistic coefficient(ballistic flight mode)[kg/m2]");
    f.body_area = circle_area(number(aero, "body diameter[m]"));
    f.CA_const = number(aero, "const axial coefficient[-]");
    f.CN_const = number(aero, "const normal coefficient[-]");
    f.CA_multiplier = optional_number(aero, "axial multiplier[-]", 1.0);
    f.CN_multiplier = optional_number(aero, "normal multiplier[-]", 1.0);
    // The flag decides, not the file name: a name given next to a false flag is not opened.
    if (flag(aero, "axial coefficient file exist?(bool)")) {
        f.CA_table = table_2d(text(aero, "axial coefficient file name(str)"), "mach[-]", "CA[-]");
    }
    if (flag(aero, "normal coefficient file exist?(bool)")) {
        f.CN_table =
            read_csv_vector_15d((dir / text(aero, "normal coefficient file name(str)")).string());
    }

    const picojson::object& thrust = group(stage, "thrust");
    f.thrust_const = number(thrust, "const thrust vac[N]");
    f.Isp_const = number(thrust, "const Isp vac[s]");
    f.thrust_coefficient = optional_number(thrust, "thrust coefficient[-]", 1.0);
    f.Isp_coefficient = optional_number(thrust, "Isp coefficient[-]", 1.0);
    f.burn_start = number(thrust, "burn start time(time of each stage)[s]");
    f.burn_end = number(thrust, "burn end time(time of each stage)[s]");
    // Throat area times expansion ratio. The area sets the loss of thrust to ambient pressure,
    // both in check_engine() and in the thrust loss column.
    f.exit_area = circle_area(number(thrust, "throat diameter[m]")) *
                  number(thrust, "nozzle expansion ratio[-]");
    if (flag(thrust, "thrust vac file exist?(bool)")) {
        // The checks read only column 1, the vacuum thrust, against the stage time in column 0.
        f.thrust_table = table_3d(text(thrust, "thrust vac file name(str)"), "time[s]",
                                  "thrust vac[N]", "nozzle_exhaust_pressure[Pa]");
    }
    if (flag(thrust, "Isp vac file exist?(bool)")) {
        f.Isp_table = table_2d(text(thrust, "Isp vac file name(str)"), "time[s]", "Isp vac[s]");
    }

    const picojson::object& attitude = group(stage, "attitude");
    f.azimuth_const = number(attitude, "const azimth[deg]");
    f.elevation_const = number(attitude, "const elevation[deg]");
    f.azimuth_offset = optional_number(attitude, "azimth offset[deg]", 0.0);
    f.elevation_offset = optional_number(attitude, "elevation offset[deg]", 0.0);
    if (flag(attitude, "attitude file exist?(bool)")) {
        // Azimuth becomes column 1 and elevation column 2, the indices check_attitude_programme()
        // uses.
        f.attitude_table = table_3d(text(attitude, "attitude file name(str)"), "time[s]",
                                    "azimth[deg]", "elevation[deg]");
    }

    const picojson::object& wind = group(root, "wind");
    f.wind_speed = element(wind, "const wind[m/s,deg]", 0);
    f.wind_direction = element(wind, "const wind[m/s,deg]", 1);
    if (flag(wind, "wind file exist?(bool)")) {
        f.wind_table = table_3d(text(wind, "wind file name(str)"), "altitude[m]", "wind_speed[m/s]",
                                "direction[deg]");
    }

    // The whole group may be absent; the flight then keeps the neutrality setting it was created
    // with.
    const auto neutrality = stage.find("attitude neutrality(3DoF)");
    if (neutrality != stage.end()) {
        const picojson::object& n = neutrality->second.get<picojson::object>();
        f.neutrality = flag(n, "considering neutrality?(bool)");
        // The two files are opened only if neutrality is considered, so their names may be missing
        // otherwise. check_thrust_vector() reads these tables under the same condition.
        if (f.neutrality) {
            f.CG_table = table_3d(text(n, "CG, Controller position file(str)"), "time[s]",
                                  "CG_pos_STA[m]", "Controller_pos_STA[m]");
            f.CP_table = read_csv_vector_15d((dir / text(n, "CP file(str)")).string());
        }
    }
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int Trajectory::column(const std::string& name) const {
    // The first match wins if a name occurs twice; -1 stands for a column that is not there.
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// Does not report errors itself. A file that cannot be opened gives no names and no rows, and the
// checker then fails on each column it looks for.
Trajectory read_trajectory(const fs::path& file) {
    Trajectory trajectory;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    std::istringstream header(line);
    // Splitting with getline gives no extra name for a comma at the end of the line. The rows are
    // split the same way, so header and row lengths stay comparable.
    for (std::string name; std::getline(header, name, ',');) trajectory.names.push_back(name);
    while (std::getline(in, line)) {
        std::vector<double> row;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) {
            // strtod also reads nan and inf, and gives 0 for a cell that holds no number; nothing
            // is rejected at this point.
            row.push_back(std::strtod(cell.c_str(), nullptr));
        }
        trajectory.rows.push_back(std::move(row));
    }
    return trajectory;
}

// The keys are the file names the simulator writes, such as <name>_dynamics_1.csv for stage 1 and
// <name>_dynamics_1_dump.csv for its dumped product, so check_run() can look a file up by its
// name.
std::map<std::string, Flight> flights_of(const fs::path& parameter_file) {
    std::ifstream in(parameter_file);
    picojson::value document;
    in >> document;
    const picojson::object& root = document.get<picojson::object>();
    const fs::path dir = parameter_file.parent_path();
    const std::string run = text(root, "name(str)");

    std::map<std::string, Flight> flights;
    // Start of the current stage's own clock on the trajectory clock. It is 0 for the first stage
    // and the previous separation time for later ones.
    double clock_origin = 0.0;
    // Stages must be numbered without a gap from 1: the first number not found ends the loop, and
    // later stages would not be seen.
    for (int n = 1; root.count("stage" + std::to_string(n)); ++n) {
        const picojson::object& stage = group(root, "stage" + std::to_string(n));
        Flight f = stage_flight(root, stage, dir);
        f.clock_origin = clock_origin;

        const auto separation = stage.find("stage");
        if (separation != stage.end() &&
            flag(separation->second.get<picojson::object>(), "following stage exist?(bool)")) {
            f.separation_time =
                number(separation->second.get<picojson::object>(), "separation time[s]");
            const std::string next = "stage" + std::to_string(n + 1);
            // When the next stage separates, its initial mass leaves this flight at once. Without
            // this entry check_step() would report the fall in mass as unexplained.
            if (root.count(next)) {
                f.mass_drops.emplace_back(f.separation_time,
                                          number(group(root, next), "mass initial[kg]"));
            }
        }
        const auto dump = stage.find("dumping product");
        if (dump != stage.end() &&
            flag(dump->second.get<picojson::object>(), "dumping product exist?(bool)")) {
            const picojson::object& d = dump->second.get<picojson::object>();
            const double time = number(d, "dumping product separation time[s]");
            const double mass = number(d, "dumping product mass[kg]");
            // Added before the stage is stored, so the stage's own file is expected to show this
            // loss too.
            f.mass_drops.emplace_back(time, mass);
            // The product: unpowered, ballistic, on the stage's constants and wind.
            Flight product = f;
            product.has_engine = false;
            // The value that mode() turns into a ballistic flight.
            product.free_mode = 2;
            product.ballistic_coefficient =
                number(d, "dumping product ballistic coefficient[kg/m2]");
            // Empty tables switch the checks to the constants. For the attitude this means the
            // product's angles are compared with the constant programme.
            product.thrust_table = product.Isp_table = product.attitude_table = Matrix();
            product.CA_table = product.CN_table = Matrix();
            // The copy holds the stage's drops, including the product itself; the product sheds
            // nothing in flight.
            product.mass_drops.clear();
            flights[run + "_dynamics_" + std::to_string(n) + "_dump.csv"] = product;
        }
        flights[run + "_dynamics_" + std::to_string(n) + ".csv"] = f;
        // The separation time is on the trajectory clock, so it serves directly as the next
        // origin. If stage 1 separates at 120 s, a stage 2 row at t = 130 s is 10 s into its
        // stage.
        clock_origin = f.separation_time;
    }
    return flights;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Chooses which relations apply to a row. A placeholder row is powered with a power mode other
// than 0, and an undefined one has a free mode outside 0 to 2; for both, only the relations that
// do not depend on the flight model are compared.
enum class Mode { powered, placeholder, aero_stable, free_3dof, ballistic, undefined };

// Column indices by header name.
struct Columns {
    // Each index is valid only while `missing` is empty, because a column not found is stored as
    // -1.
    int time, mass, thrust, lat, lon, altitude, vel_ECI[3], vel_NED[3], acc_ECI[3], acc_Body[3],
        Isp, mach, azimuth, elevation, attack[3], q, air_force[3], thrust_force[3], gimbal_pitch,
        gimbal_yaw, wind_speed, wind_direction, downrange, dcm[3][3], inertial, energy,
        loss_gravity, loss_aerodynamics, loss_thrust, powered, separated;
    // Must be looked at before any index is used; run() stops if it holds a name.
    std::vector<std::string> missing;

    explicit Columns(const Trajectory& t) {
        // Collects each absent name instead of stopping at the first, so one run reports them all.
        auto find = [&](int& index, const std::string& name) {
            index = t.column(name);
            if (index < 0) missing.push_back(name);
        };
        auto find3 = [&](int(&index)[3], const std::string& prefix, const std::string& unit) {
            const char* axes[] = {"X", "Y", "Z"};
            for (int i = 0; i < 3; ++i) find(index[i], prefix + axes[i] + unit);
        };
        // Names are compared whole, with their spelling, units and kind of bracket, so they must
        // be changed together with the header the simulator writes.
        find(time, "time(s)");
        find(mass, "mass(kg)");
        find(thrust, "thrust(N)");
        find(lat, "lat(deg)");
        find(lon, "lon(deg)");
        find(altitude, "altitude(m)");
        find3(vel_ECI, "vel_ECI_", "(m/s)");
        find3(vel_NED, "vel_NED_", "(m/s)");
        find3(acc_ECI, "acc_ECI_", "(m/s2)");
        find3(acc_Body, "acc_Body_", "(m/s)");
        find(Isp, "Isp(s)");
        find(mach, "Mach number");
        find(azimuth, "attitude_azimth(deg)");
        find(elevation, "attitude_elevation(deg)");
        find(attack[0], "attack of angle alpha(deg)");
        find(attack[1], "attack of angle beta(deg)");
        find(attack[2], "all attack of angle gamma(deg)");
        find(q, "dynamic pressure(Pa)");
        find3(air_force, "airforce_Body_", "[N]");
        find3(thrust_force, "thrust_Body_", "[N]");
        find(gimbal_pitch, "gimbal_angle_pitch(deg)");
        find(gimbal_yaw, "gimbal_angle_yaw(deg)");
        find(wind_speed, "wind speed(m/s)");
        find(wind_direction, "wind direction(deg)");
        find(downrange, "downrange(m)");
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // The header counts from 1, row before column: dcm[0][2] is dcmBODY2ECI_13. Row i
                // is an ECI component and column j a body axis.
                find(dcm[i][j], "dcmBODY2ECI_" + std::to_string(i + 1) + std::to_string(j + 1));
            }
        }
        find(inertial, "inertial velocity(m/s)");
        find(energy, "kinematic_energy_NED(J)");
        find(loss_gravity, "loss_gravity(m/s2)");
        find(loss_aerodynamics, "loss_aerodynamics(m/s2)");
        find(loss_thrust, "loss_thrust(m/s2)");
        find(powered, "is_powered(1=powered 0=free)");
        find(separated, "is_separated(1=already 0=still)");
    }
};

// Ten digits for the value, two more than a cell holds, so that a difference in the last printed
// digit can be seen: 123.45678 (+-5e-06).
std::string show(Num a) {
    std::ostringstream out;
    out.precision(10);
    out << a.v << " (+-" << std::setprecision(2) << a.e << ")";
    return out.str();
}

// Checks one trajectory against one flight. run() moves row_ through the file; for each row
// check_row() first fills the common quantities and then calls the single checks, which read them
// as members. Results go only into the report. The trajectory, flight and report are held by
// reference and must outlive the object.
class Checker {
public:
    Checker(const Trajectory& trajectory, const Flight& flight, Report& report)
        : rows_(trajectory.rows),
          columns_(trajectory.names.size()),
          c_(trajectory),
          f_(flight),
          report_(report) {}

    void run() {
        // No cell is read if a column is absent, since an index of -1 would reach outside the row.
        if (!c_.missing.empty()) {
            for (const std::string& name : c_.missing) fail("columns", "no column " + name);
            return;
        }
        report_.rows = rows_.size();
        // One mark for each entry of mass_drops, set by check_step() when a step is explained by
        // it.
        std::vector<bool> drop_seen(f_.mass_drops.size(), false);
        for (row_ = 0; row_ < rows_.size(); ++row_) {
            // Checked before any cell is read, as the column indices are valid only for a row of
            // full length.
            if (rows_[row_].size() != columns_) {
                fail("columns", "row has " + std::to_string(rows_[row_].size()) + " values");
                continue;
            }
            check_row();
            // The first row has no predecessor to compare with.
            if (row_ > 0) check_step(drop_seen);
        }
        if (rows_.empty()) return;
        const double first = value(0, c_.time), last = value(rows_.size() - 1, c_.time);
        for (std::size_t i = 0; i < f_.mass_drops.size(); ++i) {
            const double time = f_.mass_drops[i].first;
            // A drop is demanded only strictly between the first and last times, as one at or
            // beyond an end need not lie between two rows.
            if (!drop_seen[i] && first < time && time < last) {
                // After the loop row_ is past the end; setting it back gives the message a row and
                // time.
                row_ = rows_.size() - 1;
                fail("mass", "no drop of " + std::to_string(f_.mass_drops[i].second) +
                                 " kg at t = " + std::to_string(time) + " s");
            }
        }
    }

private:
    // The raw cell, for flags and for comparisons that set their own limits; at() adds the bound
    // of the printed digits.
    double value(std::size_t row, int column) const { return rows_[row][column]; }
    Num at(int column) const { return printed(value(row_, column)); }
    Vec at3(const int (&columns)[3]) const {
        return {at(columns[0]), at(columns[1]), at(columns[2])};
    }

    void fail(const char* relation, const std::string& detail) {
        // Each failure is counted, but only the first three of a relation are kept as text, so a
        // column that is wrong throughout does not flood the report.
        std::size_t& count = report_.failure_counts[relation];
        ++count;
        if (count <= 3) {
            std::ostringstream out;
            // Rows are counted from 1 without the header line. The time is taken from the first
            // cell, not through c_.time, which may be unset when a column is missing.
            out << "row " << row_ + 1;
            if (row_ < rows_.size() && !rows_[row_].empty())
                out << " (t = " << rows_[row_][0] << " s)";
            out << ": " << detail;
            report_.failure_examples[relation].push_back(out.str());
        }
    }
    template <class Detail>
    void expect(const char* relation, bool holds, Detail detail) {
        // Counts failed and passed comparisons alike. The detail is a callable, so its text is
        // built only after a failure and not for each cell of a long file.
        ++report_.checked[relation];
        if (!holds) fail(relation, detail());
    }
    // a and b agree within the sum of their error bounds.
    void same(const char* relation, Num a, Num b, const std::string& what = "") {
        // An infinite bound counts as agreement because the comparison cannot decide anything.
        // Otherwise the intervals must touch: 10.0 +- 0.3 agrees with 10.4 +- 0.2 but not with
        // 10.6 +- 0.2. The factor 1 + 1e-9 absorbs the rounding of the test itself.
        expect(relation, !(a.e + b.e < infinity) || std::abs(a.v - b.v) <= (a.e + b.e) * (1 + 1e-9),
               [&] { return (what.empty() ? "" : what + ": ") + show(a) + " against " + show(b); });
    }
    void same(const char* relation, const Vec& a, const Vec& b, const char* what) {
        const char* axes[] = {" x", " y", " z"};
        for (int i = 0; i < 3; ++i) same(relation, a[i], b[i], std::string(what) + axes[i]);
    }
    // An angle in degrees, compared across the +-180 deg cut of atan2.
    void same_angle(const char* relation, Num a, Num b, const std::string& what) {
        // remainder() brings the difference into [-180, 180]: 179.9 against -179.9 gives -0.2
        // instead of 359.8.
        const double d = std::remainder(a.v - b.v, 360.0);
        expect(relation, std::abs(d) <= (a.e + b.e) * (1 + 1e-9),
               [&] { return what + ": " + show(a) + " against " + show(b); });
    }
    // For columns that keep an earlier value in the current mode. The row is counted apart, so the
    // report shows that the relation was left out rather than passed.
    void stale(const char* relation) { ++report_.stale[relation]; }

    Mode mode() const {
        // The power flag of the row comes first; the free mode matters only while it is 0. One
        // flight can therefore change mode from row to row.
        if (value(row_, c_.powered) != 0)
            return f_.power_mode == 0 ? Mode::powered : Mode::placeholder;
        switch (f_.free_mode) {
            case 0:
                return Mode::aero_stable;
            case 1:
                return Mode::free_3dof;
            case 2:
                return Mode::ballistic;
            default:
                return Mode::undefined;
        }
    }

    // Coefficients of the flight's tables at a row's Mach number and angles.
    Num CA(Num mach) const {
        // The multiplier applies to the constant as well as to the table.
        if (f_.CA_table.size() == 0) return exact(f_.CA_const * f_.CA_multiplier);
        // The table is also passed as the list of nodes, because its column 0 holds the Mach
        // numbers at which the curve can turn.
        return over(
                   mach, [&](double m) { return interp_matrix(m, f_.CA_table, 1); }, &f_.CA_table) *
               exact(f_.CA_multiplier);
    }
    static Num table_2d(const Matrix& table, Num mach, Num angle_deg) {
        // The table is entered with the size of the angle; its sign is put back by CN() where it
        // matters. The error of the angle is the same for either sign.
        return over(mach, Num{std::abs(angle_deg.v), angle_deg.e}, [&](double m, double a) {
            try {
                return interp_matrix_2d(m, a, table);
            } catch (const FlightStop&) {  // at the edge of the table
                // Only a corner of the error box may lie past the edge; the row's own point then
                // stands in for it. If that point is outside as well, the second lookup throws and
                // the exception leaves the check.
                return interp_matrix_2d(mach.v, std::abs(angle_deg.v), table);
            }
        });
    }
    // The normal coefficient in one plane carries the sign of its angle (0 below 1e-9 deg).
    Num CN(Num mach, Num angle_deg) const {
        // The constant is used as it is, without the sign of the angle that the table value
        // receives.
        if (f_.CN_table.size() == 0) return exact(f_.CN_const * f_.CN_multiplier);
        const Num magnitude = table_2d(f_.CN_table, mach, angle_deg);
        auto signed_by = [&](double sign) { return magnitude * exact(sign * f_.CN_multiplier); };
        const double a = std::abs(angle_deg.v);
        const double sign = a < 1e-9 ? 0.0 : angle_deg.v / a;
        // The printed angle cannot tell on which side of the 1e-9 deg limit the simulator was, so
        // the result spans both zero and the signed coefficient.
        if (a - angle_deg.e < 1e-9 && a + angle_deg.e >= 1e-9) {
            return either(signed_by(0.0), signed_by(angle_deg.v < 0 ? -1.0 : 1.0));
        }
        return signed_by(sign);
    }

    // The members must be set before the checks below are called, and in this order where one
    // builds on another: the axes need the time, and the air velocity in ECI needs the axes.
    void check_row() {
        const Mode m = mode();
        t_ = at(c_.time);
        mass_ = at(c_.mass);
        h_ = at(c_.altitude);
        axes_ = local_axes(at(c_.lat), at(c_.lon), t_);
        v_NED_ = at3(c_.vel_NED);
        const Num wind = at(c_.wind_speed), direction = radians(at(c_.wind_direction));
        // The direction is the one the wind comes from, hence the minus signs: 10 m/s from 0 deg
        // blows towards South, (-10, 0, 0), and a vehicle at rest then has an air velocity of +10
        // m/s North.
        const Vec wind_NED{-(wind * cos(direction)), -(wind * sin(direction)), exact(0)};
        air_NED_ = v_NED_ - wind_NED;
        // Only the axes change; it is still the velocity relative to the moving air and not the
        // inertial velocity.
        air_ECI_ = axes_.to_ECI(air_NED_);
        for (int j = 0; j < 3; ++j) {
            // Column j of the matrix is body axis j in ECI, so a dot product with body_[j] gives
            // the body component of an ECI vector.
            body_[j] = {at(c_.dcm[0][j]), at(c_.dcm[1][j]), at(c_.dcm[2][j])};
        }
        const double variation = f_.density_variation;
        sound_ = over(h_, [](double h) { return Air().altitude(h).sound_speed; });
        // The variation enters the density alone; sound speed and pressure come from the unvaried
        // atmosphere.
        density_ =
            over(h_, [&](double h) { return Air().altitude_with_variation(h, variation).density; });
        pressure_ = over(h_, [](double h) { return Air().altitude(h).pressure; });
        const Num lat = radians(at(c_.lat));
        // The sign is turned so that gravity_ is positive along Down, and axes_.down * gravity_ is
        // the acceleration of gravity in ECI. The latitude goes in as radians.
        gravity_ = -over(h_, lat, [](double h, double phi) { return gravity(h, phi); });

        if (row_ > 0) {
            // Compares the printed values themselves, so two rows whose times print alike also
            // fail.
            expect("time increases", value(row_, c_.time) > value(row_ - 1, c_.time),
                   [&] { return "after t = " + std::to_string(value(row_ - 1, c_.time)); });
        }
        check_energy_and_speeds(m);
        check_frames(m);
        check_forces(m);
        check_engine();
        check_losses();
        check_environment();
    }

    void check_energy_and_speeds(Mode m) {
        // Uses the velocity relative to the Earth, not the inertial one: 2 kg at (3, 4, 0) m/s
        // gives 25 J.
        same("kinetic energy", at(c_.energy), exact(0.5) * mass_ * dot(v_NED_, v_NED_));
        // Written truncated towards zero: the speed lies in [n, n + 1).
        const Num speed = norm(at3(c_.vel_ECI));
        const double n = value(row_, c_.inertial);
        // Holds if any speed in the error interval would be truncated to n. A speed of 7801.9 is
        // written as 7801, so an ordinary comparison would fail by up to 1.
        expect("inertial velocity", speed.v + speed.e >= n && speed.v - speed.e < n + 1,
               [&] { return std::to_string(n) + " for a speed of " + show(speed); });
        if (m == Mode::placeholder || m == Mode::undefined) return;
        // The speed is recovered from the Mach column and used again for q. The dynamic pressure
        // is thus tied to the Mach number, and the Mach number to the velocity and wind columns.
        const Num air_speed = at(c_.mach) * sound_;
        same("Mach number", air_speed, norm(air_NED_), "Mach x a(h) against |v_NED - wind|");
        same("dynamic pressure", at(c_.q), exact(0.5) * density_ * square(air_speed));
    }

    void check_frames(Mode m) {
        // Acceleration less gravity, in body axes (also for stale axes: they are the ones used).
        const Vec specific = at3(c_.acc_ECI) - axes_.down * gravity_;
        for (int j = 0; j < 3; ++j) {
            // This holds in each mode, because it only says that the two acceleration columns are
            // one vector, seen through the row's own matrix.
            same("body acceleration", at(c_.acc_Body[j]), dot(body_[j], specific),
                 "component " + std::to_string(j + 1));
        }

        bool zero = true;
        for (const Vec& axis : body_) {
            for (int i = 0; i < 3; ++i) zero = zero && axis[i].v == 0;
        }
        const bool ballistic = m == Mode::ballistic;
        // An all-zero matrix is accepted only here. In another mode it goes on to the products
        // below and fails, as 0 against 1 on the diagonal.
        if (zero && ballistic) {
            stale("dcm orthonormal");  // never set: a ballistic flight from its start
        } else {
            for (int i = 0; i < 3; ++i) {
                // The product is symmetric, so starting at j = i covers the six different pairs.
                for (int j = i; j < 3; ++j) {
                    same("dcm orthonormal", dot(body_[i], body_[j]), exact(i == j ? 1 : 0),
                         "column " + std::to_string(i + 1) + " . column " + std::to_string(j + 1));
                }
            }
            const Vec& a = body_[0];
            const Vec& b = body_[1];
            const Vec cross{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
            // The dot products alone would also accept a left-handed set of axes, whose
            // determinant is -1.
            same("dcm orthonormal", dot(cross, body_[2]), exact(1), "determinant");
        }

        const Num azimuth = radians(at(c_.azimuth)), elevation = radians(at(c_.elevation));
        if (m == Mode::aero_stable) {
            // The nose along the air-relative velocity.
            same("attitude", body_x_NED(azimuth, elevation), air_NED_ / norm(air_NED_),
                 "body x against the air-relative velocity");
        } else if (m == Mode::powered || m == Mode::free_3dof || m == Mode::ballistic) {
            check_attitude_programme();
        }
        if (m == Mode::powered || m == Mode::free_3dof || m == Mode::aero_stable) {
            // Checking x and y is enough: the orthonormality and the determinant above then fix z.
            same("body axes", body_[0], axes_.to_ECI(body_x_NED(azimuth, elevation)), "body x");
            same("body axes", body_[1], axes_.to_ECI(body_y_NED(azimuth)), "body y");
        } else if (ballistic) {
            stale("body axes");
        }

        const Num alpha = at(c_.attack[0]), beta = at(c_.attack[1]), gamma = at(c_.attack[2]);
        // The nose follows the air velocity in this mode, so the three angles must be printed as
        // exactly 0.
        if (m == Mode::aero_stable) {
            for (Num angle : {alpha, beta, gamma}) same("angles of attack", angle, exact(0));
        } else if (m == Mode::powered || m == Mode::free_3dof) {
            check_angles_of_attack(alpha, beta, gamma);
        } else if (ballistic) {
            stale("angles of attack");
        }
    }

    void check_attitude_programme() {
        const Matrix& table = f_.attitude_table;
        // The constants hold if there is no table. The table is entered with the trajectory time
        // t_, unlike the thrust table, which uses the stage time.
        Num azimuth = exact(f_.azimuth_const), elevation = exact(f_.elevation_const);
        if (table.size() != 0) {
            azimuth = over(
                t_, [&](double t) { return interp_matrix(t, table, 1); }, &table);
            elevation = over(
                t_, [&](double t) { return interp_matrix(t, table, 2); }, &table);
        }
        // The offset is added to the constant as well as to the table value.
        same("attitude", at(c_.azimuth), azimuth + exact(f_.azimuth_offset),
             "azimuth against the programme");
        same("attitude", at(c_.elevation), elevation + exact(f_.elevation_offset),
             "elevation against the programme");
    }

    // From the air-relative velocity in body axes; all zero below 0.001 m/s along the body axis
    // or 0.01 m/s in all.
    void check_angles_of_attack(Num alpha, Num beta, Num gamma) {
        // For (u, v, w) = (100, 0, 10) m/s, alpha is atan2(10, 100) = 5.71 deg, beta is 0 and
        // gamma, the angle to the whole cross flow, is again 5.71 deg.
        const Num u = dot(body_[0], air_ECI_), v = dot(body_[1], air_ECI_),
                  w = dot(body_[2], air_ECI_);
        const Num speed = norm(air_NED_);
        // The two conditions are not opposites. If the error interval crosses one of the limits,
        // the digits cannot tell which branch the simulator took, and the angles of that row are
        // left alone.
        const bool surely_zero = std::abs(u.v) + u.e < 0.001 || speed.v + speed.e < 0.01;
        const bool surely_defined = std::abs(u.v) - u.e >= 0.001 && speed.v - speed.e >= 0.01;
        if (surely_zero) {
            for (Num angle : {alpha, beta, gamma}) same("angles of attack", angle, exact(0));
        } else if (surely_defined) {
            same_angle("angles of attack", alpha, degrees(atan2(w, u)), "alpha");
            same_angle("angles of attack", beta, degrees(atan2(v, u)), "beta");
            same_angle("angles of attack", gamma, degrees(atan2(sqrt(v * v + w * w), u)), "gamma");
        }
    }

    void check_forces(Mode m) {
        const Num q = at(c_.q), mach = at(c_.mach);
        const Vec air_force = at3(c_.air_force), thrust_force = at3(c_.thrust_force);
        const Num qS = q * exact(f_.body_area);
        const Num zero = exact(0);
        if (m == Mode::powered || m == Mode::free_3dof) {
            const Num alpha = at(c_.attack[0]), beta = at(c_.attack[1]);
            // All parts act against the motion through the air. Beta drives the force along y and
            // alpha the one along z, and each coefficient carries the sign of its angle. With q =
            // 1000 Pa, S = 2 m2 and CA = 0.5 the x component is -1000 N.
            same("aerodynamic force", air_force,
                 Vec{-(CA(mach) * qS), -(CN(mach, beta) * qS), -(CN(mach, alpha) * qS)},
                 "-(CA, CN_yaw, CN_pitch) q S");
        } else if (m == Mode::aero_stable) {
            same("aerodynamic force", air_force, Vec{-(CA(mach) * qS), zero, zero},
                 "-(CA q S, 0, 0)");
        } else if (m == Mode::ballistic) {
            // Here the "force" is the drag deceleration q / beta [m/s2].
            same("aerodynamic force", air_force,
                 Vec{-(q / exact(f_.ballistic_coefficient)), zero, zero}, "-(q / beta, 0, 0)");
        }

        const Num thrust = at(c_.thrust);
        if (m == Mode::powered) {
            check_thrust_vector(thrust, thrust_force, air_force);
        } else if (m == Mode::aero_stable || m == Mode::free_3dof) {
            same("thrust vector", thrust_force, Vec{zero, zero, zero}, "no thrust");
        } else if (m == Mode::ballistic) {
            stale("thrust vector");
        }

        if (m == Mode::powered || m == Mode::free_3dof || m == Mode::aero_stable) {
            // The simulator adds gravity in ECI and takes it off again for the body axes: a few
            // roundings of the size of the ECI acceleration.
            const Vec acc_ECI = at3(c_.acc_ECI);
            // A value of 0 with only an error: adding it widens the comparison without moving it.
            // It is needed when the forces are small, because the rounding then scales with
            // gravity and not with the result.
            const Num round_trip{0, 1e-14 * (gravity_.v + std::abs(acc_ECI.x.v) +
                                             std::abs(acc_ECI.y.v) + std::abs(acc_ECI.z.v))};
            // Gravity does not appear, as body acceleration is the part caused by forces other
            // than gravity.
            same("acceleration", at3(c_.acc_Body),
                 (thrust_force + air_force) / mass_ + Vec{round_trip, round_trip, round_trip},
                 "body acceleration against (thrust + air force) / m");
        } else if (m == Mode::ballistic) {
            const Num speed = norm(air_ECI_);
            // At zero speed there is no direction to divide by, so the drag is set to zero
            // directly.
            const Vec drag = speed.v == 0
                                 ? Vec{zero, zero, zero}
                                 : air_ECI_ * (-(q / exact(f_.ballistic_coefficient)) / speed);
            same("acceleration", at3(c_.acc_ECI) - axes_.down * gravity_, drag,
                 "acceleration less gravity against -(q / beta) along the air velocity");
        }
    }

    // Along the body axis, or deflected by the gimbal angles that cancel the aerodynamic moment
    // about the centre of gravity: T sin(delta) (xc - xg) = F (xcp - xg) in each plane.
    void check_thrust_vector(Num thrust, const Vec& thrust_force, const Vec& air_force) {
        const Num zero = exact(0);
        const Vec along_axis{thrust, zero, zero};
        if (!f_.neutrality) {
            same("thrust vector", thrust_force, along_axis, "(T, 0, 0)");
            same("thrust vector", at(c_.gimbal_pitch), zero, "gimbal pitch without neutrality");
            same("thrust vector", at(c_.gimbal_yaw), zero, "gimbal yaw without neutrality");
            return;
        }
        // The table of positions is entered with the trajectory time, column 1 for the centre of
        // gravity and column 2 for the controller.
        const Num cg = over(
            t_, [&](double t) { return interp_matrix(t, f_.CG_table, 1); }, &f_.CG_table);
        const Num controller = over(
            t_, [&](double t) { return interp_matrix(t, f_.CG_table, 2); }, &f_.CG_table);
        const Num mach = at(c_.mach);
        // The centre of pressure depends on the size of the angle in its own plane, so pitch uses
        // alpha and yaw uses beta.
        const Num cp_pitch = table_2d(f_.CP_table, mach, at(c_.attack[0]));
        const Num cp_yaw = table_2d(f_.CP_table, mach, at(c_.attack[1]));
        // The moment balance solved for the sine. With F / T = 0.01, a lever of 2 m for the air
        // force and -4 m for the controller it is 0.01 * 2 / -4 = -0.005.
        const Num sin_pitch = (cp_pitch - cg) * (air_force.z / thrust) / (controller - cg);
        const Num sin_yaw = (air_force.y / thrust) * (cp_yaw - cg) / (controller - cg);
        auto inside = [](Num s) { return std::abs(s.v) + s.e < 1; };
        // Written as a negation so that a sine that is not a number also counts as outside. If the
        // error interval spans the limit of 1, neither test holds and the row is not compared.
        auto outside = [](Num s) { return !(std::abs(s.v) - s.e < 1); };
        // Both planes must have a solution, since one sine beyond the range leaves the thrust
        // undeflected in both.
        if (inside(sin_pitch) && inside(sin_yaw)) {
            const Num pitch = radians(at(c_.gimbal_pitch)), yaw = radians(at(c_.gimbal_yaw));
            // The moments are compared as products, which avoids an arc sine whose error grows
            // without limit as the sine nears 1.
            same("gimbal balance", thrust * sin(pitch) * (controller - cg),
                 air_force.z * (cp_pitch - cg), "pitch moment T sin(dp) (xc - xg) = Fz (xcp - xg)");
            same("gimbal balance", thrust * sin(yaw) * (controller - cg),
                 air_force.y * (cp_yaw - cg), "yaw moment T sin(dy) (xc - xg) = Fy (xcp - xg)");
            // The deflection only turns the thrust: the squares of the three components sum to
            // T^2, and with both angles 0 this is (T, 0, 0).
            same("thrust vector", thrust_force,
                 Vec{thrust * cos(yaw) * cos(pitch), -(thrust * sin(yaw)),
                     -(thrust * cos(yaw) * sin(pitch))},
                 "T (cos dy cos dp, -sin dy, -cos dy sin dp)");
        } else if (outside(sin_pitch) || outside(sin_yaw)) {
            same("thrust vector", thrust_force, along_axis, "(T, 0, 0) beyond the gimbal range");
        }
    }

    // Thrust at the ambient pressure and Isp from the vacuum values on the stage clock.
    // Powered while the vacuum thrust of the table is not 0, or within the burn window of the
    // constants (its duration scaled by the thrust coefficient).
    void check_engine() {
        const bool powered = value(row_, c_.powered) != 0;
        const Num thrust = at(c_.thrust), Isp = at(c_.Isp);
        // The coefficient speeds up the table as well as raising the thrust. With an origin of 120
        // s and a coefficient of 1.25, the row at t = 130 s reads the table at 12.5 s.
        const Num stage_time = (t_ - exact(f_.clock_origin)) * exact(f_.thrust_coefficient);
        Num thrust_raw = exact(f_.thrust_const);
        if (f_.thrust_table.size() != 0) {
            thrust_raw = over(
                stage_time, [&](double s) { return interp_matrix(s, f_.thrust_table, 1); },
                &f_.thrust_table);
        }
        auto powered_state = [&] { return powered ? "powered" : "not powered"; };
        if (!f_.has_engine) {
            expect("engine", !powered, [] { return "powered without an engine"; });
        } else if (f_.thrust_table.size() != 0) {
            // Zero counts only if the whole error interval is zero. Rows next to the start or end
            // of the thrust, where the interval holds both zero and other values, are not judged.
            const bool zero = thrust_raw.v == 0 && thrust_raw.e == 0;
            if (zero || std::abs(thrust_raw.v) > thrust_raw.e) {
                expect("engine", powered != zero, [&] {
                    return std::string(powered_state()) + " at a vacuum thrust of " +
                           show(thrust_raw);
                });
            }
        } else {
            // Only the duration is scaled, not the start. An origin of 120 s, a burn from 1 to 51
            // s and a coefficient of 1.25 give a window from 121 to 121 + 50 / 1.25 = 161 s.
            const double start = f_.clock_origin + f_.burn_start;
            const double end = start + (f_.burn_end - f_.burn_start) / f_.thrust_coefficient;
            // Leaves out a row whose printed time cannot be placed before or after an edge of the
            // window.
            if (std::abs(t_.v - start) > t_.e && std::abs(t_.v - end) > t_.e) {
                expect("engine", powered == (start <= t_.v && t_.v < end),
                       [&] { return std::string(powered_state()) + " against the burn window"; });
            }
        }
        // The comparisons further down divide by the mass flow, so unpowered rows must end here.
        if (!f_.has_engine || !powered) {
            same("engine", thrust, exact(0), "thrust while not powered");
            same("engine", Isp, exact(0), "Isp while not powered");
            return;
        }
        Num Isp_vac = exact(f_.Isp_const);
        if (f_.Isp_table.size() != 0) {
            Isp_vac = over(
                stage_time, [&](double s) { return interp_matrix(s, f_.Isp_table, 1); },
                &f_.Isp_table);
        }
        // The Isp coefficient multiplies both thrust and Isp, so it cancels in the mass flow
        // below; the thrust coefficient does not.
        const Num thrust_vac = thrust_raw * exact(f_.thrust_coefficient * f_.Isp_coefficient);
        Isp_vac = Isp_vac * exact(f_.Isp_coefficient);
        same("engine", thrust, thrust_vac - exact(f_.exit_area) * pressure_,
             "thrust against T_vac - A_e p(h)");
        // The flow follows from the vacuum values and does not depend on altitude. The written Isp
        // then falls with the thrust as the ambient pressure rises.
        const Num m_dot = thrust_vac / Isp_vac / exact(g0);
        // Compared only if the flow is clearly on one side of 0.0001 kg/s, below which the Isp is
        // written as 0.
        if (m_dot.v - m_dot.e > 0.0001) {
            same("engine", Isp, thrust / m_dot / exact(g0), "Isp against T / (m_dot g0)");
        } else if (m_dot.v + m_dot.e <= 0.0001) {
            same("engine", Isp, exact(0), "Isp at a negligible mass flow");
        }
    }

    // Mass flow thrust / (Isp g0) while powered, at a row.
    Num mass_flow(std::size_t row) const {
        if (value(row, c_.powered) == 0) return exact(0);
        const Num thrust = printed(value(row, c_.thrust)), Isp = printed(value(row, c_.Isp));
        // The flow is known only to lie between 0 and 1e-4 kg/s, so it is given as the middle of
        // that range; dividing by an Isp of 0 would give no usable bound.
        if (Isp.v == 0) return Num{0.00005, 0.00005};  // below the 1e-4 kg/s of a written Isp
        return thrust / (Isp * exact(g0));
    }

    // From the previous row: the mass falls by the integral of the mass flow (trapezoids, whose
    // error for a monotone flow is at most half the change of flow times the step), and by a
    // mass that leaves the flight at a time within the step.
    void check_step(std::vector<bool>& drop_seen) {
        const std::size_t r = row_;
        const Num dt = printed(value(r, c_.time)) - printed(value(r - 1, c_.time));
        const Num f0 = mass_flow(r - 1), f1 = mass_flow(r);
        const bool p0 = value(r - 1, c_.powered) != 0, p1 = value(r, c_.powered) != 0;
        Num burnt;
        if (p0 && p1) {
            // Any monotone flow burns between the two rectangles f0 dt and f1 dt. For 10 and 14
            // kg/s over 0.5 s that is 5 to 7 kg, the trapezoid 6 +- 1.
            burnt = (f0 + f1) * exact(0.5) * dt + Num{0, std::abs(f1.v - f0.v) / 2 * dt.v};
        } else if (p0 || p1) {  // the burn starts or ends within the step
            // The time of the switch is unknown, so anything from nothing to the larger flow over
            // the whole step is accepted. The flow at the unpowered end is 0.
            const double most = std::max(f0.v + f0.e, f1.v + f1.e) * (dt.v + dt.e);
            burnt = {most / 2, most / 2};
        } else {
            burnt = exact(0);
        }
        // Earlier minus later, so a falling mass gives a positive loss.
        const Num lost = printed(value(r - 1, c_.mass)) - printed(value(r, c_.mass));
        // The test of same(), but without counting: several explanations are tried for one step,
        // and only the outcome is recorded by expect().
        auto agrees = [](Num a, Num b) { return std::abs(a.v - b.v) <= (a.e + b.e) * (1 + 1e-9); };
        bool holds = agrees(lost, burnt);
        // Widened by the error of the step, so that a drop at the very time of a row is found in
        // spite of the printed digits.
        const double t0 = value(r - 1, c_.time) - dt.e, t1 = value(r, c_.time) + dt.e;
        // The burn alone is tried first, then the burn with one drop. The loop ends at the first
        // match, so a step is explained by at most one drop.
        for (std::size_t i = 0; i < f_.mass_drops.size() && !holds; ++i) {
            const auto [time, mass] = f_.mass_drops[i];
            holds = t0 <= time && time <= t1 && agrees(lost, burnt + exact(mass));
            // run() later reports the drops that no step has marked.
            if (holds) drop_seen[i] = true;
        }
        expect("mass", holds, [&] {
            return "lost " + show(lost) + " kg against a burn of " + show(burnt) + " kg";
        });
    }

    void check_losses() {
        const Num thrust = at(c_.thrust);
        const bool separated = value(row_, c_.separated) != 0;
        // The branch depends on whether the thrust exceeds 0.1 N. A printed thrust too close to
        // that limit leaves the branch unknown, and the two losses are skipped.
        const bool thrust_known = std::abs(thrust.v - 0.1) > thrust.e;
        const bool thrusting = thrust.v > 0.1;
        if (thrust_known) {
            // The gravity loss is written while thrusting or until the separation; after it, an
            // unpowered row must have 0.
            if (thrusting || !separated) {
                // sin(flight-path angle) times the gravity along Down.
                const Num path = atan2(-v_NED_.z, sqrt(square(v_NED_.x) + square(v_NED_.y)));
                same("loss gravity", at(c_.loss_gravity), sin(path) * gravity_);
            } else {
                same("loss gravity", at(c_.loss_gravity), exact(0));
            }
            // The ambient pressure on the nozzle exit area, as an acceleration; there is none
            // without thrust.
            same("loss thrust", at(c_.loss_thrust),
                 thrusting ? pressure_ * exact(f_.exit_area) / mass_ : exact(0));
        }
        // The axial air force is negative when it slows the vehicle, so the minus makes the loss
        // positive.
        same("loss aerodynamics", at(c_.loss_aerodynamics), -at(c_.air_force[0]) / mass_);
    }

    void check_environment() {
        if (f_.wind_table.size() != 0) {
            const Matrix& table = f_.wind_table;
            // The altitudes in column 0 are also the nodes, as the wind can turn at any of them.
            same("wind", at(c_.wind_speed),
                 over(
                     h_, [&](double h) { return interp_matrix(h, table, 1); }, &table),
                 "speed");
            same("wind", at(c_.wind_direction),
                 over(
                     h_, [&](double h) { return interp_matrix(h, table, 2); }, &table),
                 "direction");
        } else {
            same("wind", at(c_.wind_speed), exact(f_.wind_speed), "speed");
            same("wind", at(c_.wind_direction), exact(f_.wind_direction), "direction");
        }

        const Num lat = at(c_.lat), lon = at(c_.lon);
        // The height is held at its printed value while latitude and longitude vary; the effect of
        // its error is added afterwards.
        const Num range = over(lat, lon, [&](double la, double lo) {
            return distance_surface(f_.launch_LLH, Vector3d(la, lo, h_.v));
        });
        // The height turns the ECEF vector by at most e2 h / a [rad]; the arc cosine of a
        // cosine rounded near 1 is off by up to sqrt(2 dc) or dc / sin(angle), here and in the
        // simulator.
        const double angle = range.v / 6378137.0, dc = 1e-15;
        // At the launch point the sine is 0 and the first term is the limit: 2 * 6378137 * 4.47e-8
        // = 0.57 m. At 0.1 rad the second term applies and only about 1.3e-7 m remains. The factor
        // 2 stands for the two computations.
        const double acos_error = 2 * 6378137.0 * std::min(std::sqrt(2 * dc), dc / std::sin(angle));
        same("downrange", at(c_.downrange), range + Num{0, 0.007 * h_.e + acos_error});

        const Num separation = exact(f_.separation_time);
        // A row whose printed time cannot be told from the separation time may carry either flag.
        if (std::abs(t_.v - separation.v) > t_.e) {
            const bool expected = t_.v >= separation.v;
            expect("is_separated", (value(row_, c_.separated) != 0) == expected,
                   [&] { return expected ? "0 after the separation time" : "1 before it"; });
        }
    }

    const std::vector<std::vector<double>>& rows_;
    const std::size_t columns_;
    // Built from the same trajectory as rows_, so the indices fit any row of full length.
    const Columns c_;
    const Flight& f_;
    Report& report_;
    // The row that at(), fail() and the checks refer to without taking it as an argument, so it
    // must be set before they are called.
    std::size_t row_ = 0;

    // The current row's common quantities.
    Num t_, mass_, h_, sound_, density_, pressure_, gravity_;
    // Like the quantities above, valid only after check_row() has filled it for the current row.
    LocalAxes axes_;
    Vec v_NED_, air_NED_, air_ECI_;
    Vec body_[3];  // body axes in ECI: the columns of dcmBODY2ECI
};

}  // namespace

// Failed relations come first with their kept examples, then the stale ones. at() finds an entry
// for each count because fail() always fills both maps for the first failures.
std::string Report::text() const {
    std::ostringstream out;
    out << rows << " rows";
    for (const auto& [relation, count] : failure_counts) {
        out << "\n  " << relation << ": " << count << " failed comparisons";
        for (const std::string& example : failure_examples.at(relation)) out << "\n    " << example;
    }
    if (!stale.empty()) {
        out << "\n  stale by design, not checked:";
        for (const auto& [relation, count] : stale)
            out << " " << relation << " (" << count << " rows)";
    }
    return out.str();
}

Report check(const Trajectory& trajectory, const Flight& flight) {
    Report report;
    // The checker lives only for this statement, so the references it holds stay valid throughout.
    Checker(trajectory, flight, report).run();
    return report;
}

// An empty result means that all files passed; otherwise there is one entry for each problem. The
// directory is read in no fixed order, so the order of the entries may vary.
std::string check_run(const fs::path& dir, const std::string& parameters) {
    const std::map<std::string, Flight> flights = flights_of(dir / parameters);
    std::string failures;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir / "output")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".csv") continue;  // the run summary
        const auto flight = flights.find(name);
        if (flight == flights.end()) {
            // A file that no stage or product accounts for is a failure in itself and is not
            // skipped.
            failures += name + ": no flight of the parameter file writes this file\n";
            continue;
        }
        ++files;
        const Report report = check(read_trajectory(entry.path()), flight->second);
        // A trajectory without rows has nothing that could fail, so it is treated as a failure
        // here.
        if (!report.ok() || report.rows == 0) failures += name + ": " + report.text() + "\n";
    }
    // Keeps a run that wrote no matching trajectory from passing because nothing was compared.
    if (files == 0) failures += "no trajectory file in " + (dir / "output").string() + "\n";
    return failures;
}

}  // namespace column_checks
