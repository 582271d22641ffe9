// The trajectory writer: one 58-column row per output time, 8 significant digits per value.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "rocket.hpp"

namespace {

constexpr double pi = 3.141592653589793;

const char* const column_names[] = {"time(s)",
                                    "mass(kg)",
                                    "thrust(N)",
                                    "lat(deg)",
                                    "lon(deg)",
                                    "altitude(m)",
                                    "pos_ECI_X(m)",
                                    "pos_ECI_Y(m)",
                                    "pos_ECI_Z(m)",
                                    "vel_ECI_X(m/s)",
                                    "vel_ECI_Y(m/s)",
                                    "vel_ECI_Z(m/s)",
                                    "vel_NED_X(m/s)",
                                    "vel_NED_Y(m/s)",
                                    "vel_NED_Z(m/s)",
                                    "acc_ECI_X(m/s2)",
                                    "acc_ECI_Y(m/s2)",
                                    "acc_ECI_Z(m/s2)",
                                    "acc_Body_X(m/s)",
                                    "acc_Body_Y(m/s)",
                                    "acc_Body_Z(m/s)",
                                    "Isp(s)",
                                    "Mach number",
                                    "attitude_azimth(deg)",
                                    "attitude_elevation(deg)",
                                    "attack of angle alpha(deg)",
                                    "attack of angle beta(deg)",
                                    "all attack of angle gamma(deg)",
                                    "dynamic pressure(Pa)",
                                    "airforce_Body_X[N]",
                                    "airforce_Body_Y[N]",
                                    "airforce_Body_Z[N]",
                                    "thrust_Body_X[N]",
                                    "thrust_Body_Y[N]",
                                    "thrust_Body_Z[N]",
                                    "gimbal_angle_pitch(deg)",
                                    "gimbal_angle_yaw(deg)",
                                    "wind speed(m/s)",
                                    "wind direction(deg)",
                                    "downrange(m)",
                                    "IIP_lat(deg)",
                                    "IIP_lon(deg)",
                                    "dcmBODY2ECI_11",
                                    "dcmBODY2ECI_12",
                                    "dcmBODY2ECI_13",
                                    "dcmBODY2ECI_21",
                                    "dcmBODY2ECI_22",
                                    "dcmBODY2ECI_23",
                                    "dcmBODY2ECI_31",
                                    "dcmBODY2ECI_32",
                                    "dcmBODY2ECI_33",
                                    "inertial velocity(m/s)",
                                    "kinematic_energy_NED(J)",
                                    "loss_gravity(m/s2)",
                                    "loss_aerodynamics(m/s2)",
                                    "loss_thrust(m/s2)",
                                    "is_powered(1=powered 0=free)",
                                    "is_separated(1=already 0=still)"};

std::string join_header() {
    std::string header;
    for (const char* name : column_names) {
        if (!header.empty()) header += ',';
        header += name;
    }
    return header;
}

// Appends one value and its comma to a row buffer. The general format with precision 8 writes
// the same characters as a stream's default notation at precision 8.
class RowBuffer {
public:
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
    const char* data() const { return buffer_; }
    std::streamsize size() const { return pos_ - buffer_; }

private:
    char* end() { return buffer_ + sizeof buffer_; }
    // 58 values of at most 24 characters (a fixed 0-decimal value of 9.2e18 is 19 digits).
    char buffer_[58 * 32];
    char* pos_ = buffer_;
};

double degrees(double radians) { return radians * 180 / pi; }

}  // namespace

CsvObserver::CsvObserver(const std::string& file_name, bool append)
    : header(join_header()), file_name_(file_name) {
    csv_file.open(file_name, append ? std::ios::app : std::ios::trunc);
    if (!csv_file) throw FileError("cannot open trajectory file \"" + file_name + "\"");
    if (!append) {
        csv_file << header << '\n' << std::flush;
        if (!csv_file) throw FileError("cannot write trajectory file \"" + file_name + "\"");
    }
}

void CsvObserver::operator()(const StateVector& x, double t) {
    // Called at output times only, so the progress line follows the flown path forwards.
    progress_if_due(t);
    evaluate_position(x, t);
    const double altitude = posLLH_[2];
    if (altitude < ground_altitude()) return;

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

    max_alt_g = std::max(max_alt_g, altitude);
    if (downrange > max_downrange_g) max_downrange_g = downrange;  // never NaN
    if (!flag_duplicate) {
        RowBuffer row;
        row.number(t);
        row.number(m);
        row.number(thrust);
        for (int i = 0; i < 3; ++i) row.number(posLLH_[i]);
        for (int i = 1; i <= 6; ++i) row.number(x[i]);
        for (int i = 0; i < 3; ++i) row.number(vel_ECEF_NEDframe_[i]);
        for (int i = 0; i < 3; ++i) row.number(acc_ECI[i]);
        for (int i = 0; i < 3; ++i) row.number(acc_Body[i]);
        row.number(Isp);
        row.number(mach_number);
        row.number(degrees(attitude_azimth));
        row.number(degrees(attitude_elevation));
        for (int i = 0; i < 3; ++i) row.number(degrees(attack_of_angle_[i]));
        row.number(dynamic_pressure);
        for (int i = 0; i < 3; ++i) row.number(force_air_vector_BODYframe[i]);
        for (int i = 0; i < 3; ++i) row.number(force_thrust_vector_BODYframe[i]);
        row.number(degrees(gimbal_angle_pitch));
        row.number(degrees(gimbal_angle_yaw));
        row.number(wind_speed);
        row.number(wind_direction);
        row.number(downrange);
        row.number(posLLH_IIP_[0]);
        row.number(posLLH_IIP_[1]);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) row.number(dcmBODY2ECI(i, j));
        }
        row.truncated(vel_ECI.norm());
        row.number(kinematic_energy_NED);
        row.number(loss_gravity);
        row.number(loss_aerodynamics);
        row.number(loss_thrust);
        row.flag(is_powered);
        row.flag(is_separated);
        row.end_line();
        // Flushed per row, so the file holds every row written even if the run ends abnormally.
        csv_file.write(row.data(), row.size());
        csv_file.flush();
        if (!csv_file) throw FileError("cannot write trajectory file \"" + file_name_ + "\"");
        ++rows;
        last_row_time = t;
    }
    flag_duplicate = false;
}
