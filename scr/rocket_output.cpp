// The trajectory writer: one 58-column row per output time, 8 significant digits per value.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "rocket.hpp"

namespace {

constexpr double pi = 3.141592653589793;

double degrees(double radians) { return radians * 180 / pi; }

#define COLUMN(name, expression) \
    { name, ColumnFormat::number, [](const CsvObserver& s, const StateVector& x, double t) { \
          (void)s, (void)x, (void)t; return static_cast<double>(expression); } }
#define COLUMN_AS(format, name, expression) \
    { name, format, [](const CsvObserver& s, const StateVector& x, double t) { \
          (void)s, (void)x, (void)t; return static_cast<double>(expression); } }

// The header texts, spellings and units included, are kept as the files have always had them
// (acc_Body in m/s2 under "(m/s)"): scripts read the columns by these names. Pinned, byte for
// byte, by Golden.ExamplesMatchTheStoredOutputs and Flight.ConsoleLinesFileAndHeader.
// clang-format off
constexpr std::array<TrajectoryColumn, trajectory_column_count> columns = {{
    COLUMN("time(s)", t),
    COLUMN("mass(kg)", x[0]),
    COLUMN("thrust(N)", s.thrust),
    COLUMN("lat(deg)", s.posLLH_[0]),
    COLUMN("lon(deg)", s.posLLH_[1]),
    COLUMN("altitude(m)", s.posLLH_[2]),
    COLUMN("pos_ECI_X(m)", x[1]),
    COLUMN("pos_ECI_Y(m)", x[2]),
    COLUMN("pos_ECI_Z(m)", x[3]),
    COLUMN("vel_ECI_X(m/s)", x[4]),
    COLUMN("vel_ECI_Y(m/s)", x[5]),
    COLUMN("vel_ECI_Z(m/s)", x[6]),
    COLUMN("vel_NED_X(m/s)", s.vel_ECEF_NEDframe_[0]),
    COLUMN("vel_NED_Y(m/s)", s.vel_ECEF_NEDframe_[1]),
    COLUMN("vel_NED_Z(m/s)", s.vel_ECEF_NEDframe_[2]),
    COLUMN("acc_ECI_X(m/s2)", s.acc_ECI[0]),
    COLUMN("acc_ECI_Y(m/s2)", s.acc_ECI[1]),
    COLUMN("acc_ECI_Z(m/s2)", s.acc_ECI[2]),
    COLUMN("acc_Body_X(m/s)", s.acc_Body[0]),
    COLUMN("acc_Body_Y(m/s)", s.acc_Body[1]),
    COLUMN("acc_Body_Z(m/s)", s.acc_Body[2]),
    COLUMN("Isp(s)", s.Isp),
    COLUMN("Mach number", s.mach_number),
    COLUMN("attitude_azimth(deg)", degrees(s.attitude_azimth)),
    COLUMN("attitude_elevation(deg)", degrees(s.attitude_elevation)),
    COLUMN("attack of angle alpha(deg)", degrees(s.attack_of_angle_[0])),
    COLUMN("attack of angle beta(deg)", degrees(s.attack_of_angle_[1])),
    COLUMN("all attack of angle gamma(deg)", degrees(s.attack_of_angle_[2])),
    COLUMN("dynamic pressure(Pa)", s.dynamic_pressure),
    COLUMN("airforce_Body_X[N]", s.force_air_vector_BODYframe[0]),
    COLUMN("airforce_Body_Y[N]", s.force_air_vector_BODYframe[1]),
    COLUMN("airforce_Body_Z[N]", s.force_air_vector_BODYframe[2]),
    COLUMN("thrust_Body_X[N]", s.force_thrust_vector_BODYframe[0]),
    COLUMN("thrust_Body_Y[N]", s.force_thrust_vector_BODYframe[1]),
    COLUMN("thrust_Body_Z[N]", s.force_thrust_vector_BODYframe[2]),
    COLUMN("gimbal_angle_pitch(deg)", degrees(s.gimbal_angle_pitch)),
    COLUMN("gimbal_angle_yaw(deg)", degrees(s.gimbal_angle_yaw)),
    COLUMN("wind speed(m/s)", s.wind_speed),
    COLUMN("wind direction(deg)", s.wind_direction),
    COLUMN("downrange(m)", s.downrange),
    COLUMN("IIP_lat(deg)", s.posLLH_IIP_[0]),
    COLUMN("IIP_lon(deg)", s.posLLH_IIP_[1]),
    COLUMN("dcmBODY2ECI_11", s.dcmBODY2ECI(0, 0)),
    COLUMN("dcmBODY2ECI_12", s.dcmBODY2ECI(0, 1)),
    COLUMN("dcmBODY2ECI_13", s.dcmBODY2ECI(0, 2)),
    COLUMN("dcmBODY2ECI_21", s.dcmBODY2ECI(1, 0)),
    COLUMN("dcmBODY2ECI_22", s.dcmBODY2ECI(1, 1)),
    COLUMN("dcmBODY2ECI_23", s.dcmBODY2ECI(1, 2)),
    COLUMN("dcmBODY2ECI_31", s.dcmBODY2ECI(2, 0)),
    COLUMN("dcmBODY2ECI_32", s.dcmBODY2ECI(2, 1)),
    COLUMN("dcmBODY2ECI_33", s.dcmBODY2ECI(2, 2)),
    // Written truncated toward zero, as an integer.
    COLUMN_AS(ColumnFormat::truncated, "inertial velocity(m/s)", s.vel_ECI.norm()),
    COLUMN("kinematic_energy_NED(J)", s.kinematic_energy_NED),
    COLUMN("loss_gravity(m/s2)", s.loss_gravity),
    COLUMN("loss_aerodynamics(m/s2)", s.loss_aerodynamics),
    COLUMN("loss_thrust(m/s2)", s.loss_thrust),
    COLUMN_AS(ColumnFormat::flag, "is_powered(1=powered 0=free)", s.is_powered),
    COLUMN_AS(ColumnFormat::flag, "is_separated(1=already 0=still)", s.is_separated),
}};
// clang-format on
#undef COLUMN
#undef COLUMN_AS
// Fewer entries than trajectory_column_count would leave the last ones empty.
static_assert(columns.back().name != nullptr, "a trajectory column is missing");

// The header line, the column names joined by commas; made once, as every writer starts with it.
const std::string& header_line() {
    static const std::string line = [] {
        std::string joined;
        for (const TrajectoryColumn& column : columns) {
            if (!joined.empty()) joined += ',';
            joined += column.name;
        }
        return joined;
    }();
    return line;
}

// Appends one value and its comma to a row buffer. The general format with precision 8 writes
// the same characters as a stream's default notation at precision 8.
class RowBuffer {
public:
    explicit RowBuffer(char* buffer) : start_(buffer), pos_(buffer) {}
    void number(double value) {
        pos_ = std::to_chars(pos_, end(), value, std::chars_format::general, 8).ptr;
        *pos_++ = ',';
    }
    // The inertial speed is written truncated toward zero, as an integer.
    void truncated(double value) {
        const double whole = std::trunc(value);
        if (std::abs(whole) < 9.2e18) {
            pos_ = std::to_chars(pos_, end(), static_cast<long long>(whole)).ptr;
        } else {
            pos_ = std::to_chars(pos_, end(), whole, std::chars_format::fixed, 0).ptr;
        }
        *pos_++ = ',';
    }
    void flag(bool value) {
        *pos_++ = value ? '1' : '0';
        *pos_++ = ',';
    }
    void end_line() { *pos_++ = '\n'; }
    std::size_t size() const { return static_cast<std::size_t>(pos_ - start_); }

private:
    char* end() { return start_ + trajectory_row_capacity; }
    char* start_;
    char* pos_;
};

}  // namespace

const std::array<TrajectoryColumn, trajectory_column_count>& trajectory_columns() {
    return columns;
}

std::size_t format_trajectory_row(const TrajectoryRow& values, char* buffer) {
    RowBuffer row(buffer);
    for (std::size_t k = 0; k < trajectory_column_count; ++k) {
        switch (columns[k].format) {
            case ColumnFormat::number:
                row.number(values[k]);
                break;
            case ColumnFormat::truncated:
                row.truncated(values[k]);
                break;
            case ColumnFormat::flag:
                row.flag(values[k] != 0.0);
                break;
        }
    }
    row.end_line();
    return row.size();
}

const std::vector<std::string>& trajectory_column_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const TrajectoryColumn& column : columns) all.emplace_back(column.name);
        return all;
    }();
    return names;
}

CsvObserver::CsvObserver(const std::string& file_name)
    : header(header_line()), file_(std::make_unique<OutputFile>(file_name, "trajectory file")) {
    on_flown_path = true;
    file_->write(header + '\n');
    // At its path from the header on: a run that ends abnormally leaves every row it wrote.
    file_->place();
}

CsvObserver::CsvObserver(std::vector<double>* memory_rows)
    : header(header_line()), memory_rows_(memory_rows) {
    on_flown_path = true;
}

void CsvObserver::operator()(const StateVector& x, double t) {
    // Called at output times only, so the progress line follows the flown path forwards.
    progress_if_due(t);
    if (!keeps_rows()) {  // only counted
        count_row(t);
        return;
    }
    evaluate_position(x);
    if (posLLH_[2] < ground_altitude()) return;
    evaluate_position_angles(t);

    evaluate_environment_and_mode(x, t);
    const double m = x[0];
    acc_Body = dcmECI2BODY_ * (acc_ECI - dcmNED2ECI_ * gravity_vector_NEDframe);
    downrange = distance_surface(posLLH_init, posLLH_);
    posLLH_IIP_ = posLLH_IIP(t, pos_ECI, vel_ECEF_NEDframe_);
    const double v = vel_ECEF_NEDframe_.norm();
    kinematic_energy_NED = 0.5 * m * v * v;

    if (thrust > 0.1 || !is_separated) {
        const double path_angle = std::atan2(
            -vel_ECEF_NEDframe_[2], std::sqrt(vel_ECEF_NEDframe_[0] * vel_ECEF_NEDframe_[0] +
                                              vel_ECEF_NEDframe_[1] * vel_ECEF_NEDframe_[1]));
        loss_gravity = std::sin(path_angle) * gravity_vector_NEDframe[2];
    } else {
        loss_gravity = 0.0;
    }
    loss_thrust = thrust > 0.1 ? air.pressure * nozzle_exit_area / m : 0.0;
    loss_aerodynamics = force_axial / m;
    loss_total = loss_thrust + (loss_gravity + loss_aerodynamics);

    const bool written = !*duplicate_;
    count_row(t);
    if (written) {
        if (memory_rows_) {
            for (const TrajectoryColumn& column : columns) {
                memory_rows_->push_back(column.value(*this, x, t));
            }
        } else {
            TrajectoryRow values;
            for (std::size_t k = 0; k < trajectory_column_count; ++k) {
                values[k] = columns[k].value(*this, x, t);
            }
            char row[trajectory_row_capacity];
            // One write per row, so the file holds every row written even if the run ends
            // abnormally.
            file_->write(row, format_trajectory_row(values, row));
        }
    }
}

// A row at a segment's start that the segment before already wrote is dropped.
void CsvObserver::count_row(double t) {
    if (*duplicate_) {
        *duplicate_ = false;
        return;
    }
    ++rows;
    last_row_time = t;
}
