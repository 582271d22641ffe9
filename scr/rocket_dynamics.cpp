// Equations of motion of a point mass around the rotating, oblate Earth, and the flight modes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "gravity.hpp"
#include "rocket.hpp"

thread_local bool flag_separation_g = false;
thread_local Vector3d posECI_init_g = Vector3d::Zero();
thread_local Vector3d velECI_init_g = Vector3d::Zero();
thread_local bool flag_dump_g = false;
thread_local Vector3d posECI_dump_init_g = Vector3d::Zero();
thread_local Vector3d velECI_dump_init_g = Vector3d::Zero();
thread_local bool flag_separation_mass_reduce_g = false;
thread_local bool flag_impact_g = false;
thread_local Vector2d impact_point_g = Vector2d::Zero();
thread_local double max_alt_g = 0.0;
thread_local double max_downrange_g = 0.0;
thread_local bool flag_duplicate = false;
thread_local std::vector<Canopy> canopies_g;

namespace {
constexpr double pi = 3.141592653589793;

// Whether the whole part of a number is a multiple of ten: by integer division where it fits in
// one (the conversion drops the fraction as trunc does), which costs a fraction of trunc and
// fmod, else by fmod, so that any time, however large, is well defined.
bool whole_part_is_multiple_of_ten(double value) {
    if (std::abs(value) < 9e18) return static_cast<long long>(value) % 10 == 0;
    return std::fmod(std::trunc(value), 10.0) == 0.0;
}

// Equal as stored, so that -0 and +0, whose sines differ in sign, are told apart.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

// A canopy's drag area grows linearly over its inflation time from its opening.
double canopy_drag_area(const std::vector<Canopy>& canopies, double t) {
    double area = 0.0;
    for (const Canopy& canopy : canopies) {
        if (!canopy.open) continue;
        const double since = t - canopy.open_time;
        const bool inflating = canopy.inflation_time > 0.0 && since < canopy.inflation_time;
        area += inflating ? canopy.drag_area * std::max(0.0, since) / canopy.inflation_time
                          : canopy.drag_area;
    }
    return area;
}

double RocketStage::canopy_drag(double t, double V) const {
    if (canopies_g.empty()) return 0.0;
    return 0.5 * air.density * V * V * canopy_drag_area(canopies_g, t);
}

void RocketStage::evaluate_position(const StateVector& x) {
    pos_ECI << x[1], x[2], x[3];
    vel_ECI << x[4], x[5], x[6];
    // In ECI axes: the height does not depend on the Earth's rotation, and the local frame in
    // ECI axes is the one at the inertial longitude, so that no rotation angle is taken.
    const Geodetic geodetic_position = geodetic(pos_ECI);
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    posLLH_ << unknown, unknown, geodetic_position.height;
    local_sines_ = geodetic_position.sines;
}

void RocketStage::evaluate_position_angles(double t) {
    posLLH_.head<2>() = latitude_longitude(posECEF(dcmECI2ECEF(t), pos_ECI));
}

// Everything between the position and the derivative: properties, frames, wind, air, gravity
// and the flight mode, which leaves its result in acc_ECI.
void RocketStage::evaluate_environment_and_mode(const StateVector& x, double t) {
    beyond_table = false;
    const double altitude = posLLH_[2];
    // What the state's own chain to the derivative needs comes first, the tables read by time
    // after it: the integrator's stages wait each for the one before, so that an evaluation
    // takes the time of its longest chain of dependent operations, which starts at the
    // position, and a processor begins that chain only once it reaches it in this order.
    dcmECI2NED_ = dcmECI2NED(local_sines_);
    dcmNED2ECI_ = dcmECI2NED_.transpose();
    vel_ECEF_NEDframe_ = vel_ECEF_NEDframe(dcmECI2NED_, vel_ECI, pos_ECI);

    update_from_time_and_altitude(t, altitude);
    if (!same_bits(wind_speed, wind_made_speed_) ||
        !same_bits(wind_direction, wind_made_direction_)) {
        vel_wind_NEDframe_ = vel_wind_NEDframe(wind_speed, wind_direction);
        wind_made_speed_ = wind_speed;
        wind_made_direction_ = wind_direction;
    }
    air = ambient_air(altitude);
    if (gravity_model == GravityModel::along_vertical) {
        const double g = gravity_at_sine(altitude, local_sines_.sin_lat);
        gravity_vector_NEDframe << 0.0, 0.0, -g;
    } else {
        gravity_vector_NEDframe = dcmECI2NED_ * gravitation(pos_ECI);
    }

    if (is_powered) {
        switch (power_flight_mode) {
            case 0:
                power_flight_3dof(x, t);
                break;
            case 1:
                power_flight_3dof_with_delay(x, t);
                break;
            case 2:
                power_flight_6dof(x, t);
                break;
            case 3:
                power_flight_6dof_aerodynamic_stable(x, t);
                break;
            default:
                m_dot = 0.0;
                acc_ECI = Vector3d::Zero();
        }
    } else {
        switch (free_flight_mode) {
            case 0:
                free_flight_aerodynamic_stable(x, t);
                break;
            case 1:
                free_flight_3dof_defined(x, t);
                break;
            case 2:
                free_flight_ballistic(x, t);
                break;
            default:
                m_dot = 0.0;
                acc_ECI = Vector3d::Zero();
        }
    }
}

// Prints during the first tenth of a second of every ten-second interval, unless the console
// takes no text (a flight in process discards it).
void RocketStage::progress_if_due(double t) {
    // The console last: the times are checked at every output time, the console rarely.
    if (whole_part_is_multiple_of_ten(t) && whole_part_is_multiple_of_ten(10 * t) && console()) {
        progress(t);
    }
}

void RocketStage::operator()(const StateVector& x, StateVector& dxdt, double t) {
    evaluate_position(x);
    if (posLLH_[2] < ground_altitude()) {  // below the ground the state stays frozen
        dxdt.fill(0.0);
        return;
    }

    evaluate_environment_and_mode(x, t);

    dxdt[0] = -m_dot;
    dxdt[1] = x[4];
    dxdt[2] = x[5];
    dxdt[3] = x[6];
    dxdt[4] = acc_ECI[0];
    dxdt[5] = acc_ECI[1];
    dxdt[6] = acc_ECI[2];
    for (int i = 7; i < 14; ++i) dxdt[i] = 0.0;

    // The times first: the flags are thread-local, which a shared library reaches by a call.
    if (t >= separation_time && !flag_separation_g) {
        flag_separation_g = true;
        posECI_init_g = pos_ECI;
        velECI_init_g = vel_ECI;
    }
    if (t >= dump_separation_time && !flag_dump_g) {
        flag_dump_g = true;
        posECI_dump_init_g = pos_ECI;
        // The release impulse is given in the local NED frame and added as an inertial increment.
        velECI_dump_init_g = vel_ECI + dcmNED2ECI_ * dump_additional_speed_NED;
    }
}

// Thrust and aerodynamic force in body axes over the mass, plus gravity, in the ECI frame:
// turned into NED and then into ECI, two products of a vector rather than one of the frames.
Vector3d RocketStage::acceleration_ECI(double mass) const {
    return dcmNED2ECI_ * (dcmNED2BODY_.transpose() *
                              (force_thrust_vector_BODYframe + force_air_vector_BODYframe) / mass +
                          gravity_vector_NEDframe);
}

void RocketStage::set_body_frame(double azimuth_rad, double elevation_rad) {
    if (same_bits(azimuth_rad, body_made_azimuth_) &&
        same_bits(elevation_rad, body_made_elevation_)) {
        return;
    }
    dcmNED2BODY_ = dcmNED2BODY(azimuth_rad, elevation_rad);
    body_made_azimuth_ = azimuth_rad;
    body_made_elevation_ = elevation_rad;
}

// The body frame of a nose along a velocity, made from it at every evaluation.
void RocketStage::set_body_frame_along(const Vector3d& vel_NEDframe) {
    dcmNED2BODY_ = dcmNED2BODY_along(vel_NEDframe);
    body_made_azimuth_ = std::numeric_limits<double>::quiet_NaN();
    body_made_elevation_ = std::numeric_limits<double>::quiet_NaN();
}

// The rows' frame, which the equations of motion do not read: the integrator's record leaves
// it out.
void RocketStage::body_frame_in_ECI() {
    if (derivative_only) return;
    dcmECI2BODY_ = dcmECI2BODY(dcmNED2BODY_, dcmECI2NED_);
    dcmBODY2ECI = dcmECI2BODY_.transpose();
}

// The body axis on the programmed attitude, and the axial and normal aerodynamic forces on it:
// the steps that powered flight and the 3-DoF free flight share.
void RocketStage::aerodynamics_on_programmed_attitude() {
    set_body_frame(attitude_azimth, attitude_elevation);
    vel_AIR_BODYframe_ = vel_AIR_BODYframe(dcmNED2BODY_, vel_ECEF_NEDframe_, vel_wind_NEDframe_);
    // The integrator's record needs the angles only for a table, and never their total.
    if (!derivative_only) {
        attack_of_angle_ = attack_of_angle(vel_AIR_BODYframe_);
    } else if (CN_file_exist) {
        attack_of_angle_ = attack_of_angle(vel_AIR_BODYframe_, false);
    }
    body_frame_in_ECI();
    vel_AIR_BODYframe_abs = vel_AIR_BODYframe_.norm();
    mach_number = vel_AIR_BODYframe_abs / air.sound_speed;
    update_from_mach_number();
    const double q = 0.5 * air.density * vel_AIR_BODYframe_abs * vel_AIR_BODYframe_abs;
    dynamic_pressure = q;
    force_axial = CA * q * body_area;
    force_normal = CN_pitch * q * body_area;
    force_side = CN_yaw * q * body_area;
    force_air_vector_BODYframe << -force_axial, -force_side, -force_normal;
}

void RocketStage::power_flight_3dof(const StateVector& x, double) {
    flight_mode = "power_3DoF";
    aerodynamics_on_programmed_attitude();

    // Gimbal angles that balance the aerodynamic moment about the centre of gravity:
    // T sin(delta) (xc - xg) = F (xcp - xg).
    const double T = thrust;
    const double xg = CG_pos_STA;
    const double xc = Controller_pos_STA;
    const double Fy = force_air_vector_BODYframe[1];
    const double Fz = force_air_vector_BODYframe[2];
    sin_gimbal_angle_pitch = (CP_pos_STA_pitch - xg) * (Fz / T) / (xc - xg);
    sin_gimbal_angle_yaw = (Fy / T) * (CP_pos_STA_yaw - xg) / (xc - xg);
    if (-1 < sin_gimbal_angle_pitch && sin_gimbal_angle_pitch < 1 && consider_neutrality &&
        -1 < sin_gimbal_angle_yaw && sin_gimbal_angle_yaw < 1) {
        gimbal_angle_pitch = std::asin(sin_gimbal_angle_pitch);
        gimbal_angle_yaw = std::asin(sin_gimbal_angle_yaw);
        force_thrust_vector_BODYframe
            << T * std::cos(gimbal_angle_yaw) * std::cos(gimbal_angle_pitch),
            -T * std::sin(gimbal_angle_yaw),
            -T * std::cos(gimbal_angle_yaw) * std::sin(gimbal_angle_pitch);
    } else {
        force_thrust_vector_BODYframe << T, 0.0, 0.0;
    }

    acc_ECI = acceleration_ECI(x[0]);
}

// Powered modes 1 to 3 exist by name only: they define no dynamics.
void RocketStage::power_flight_3dof_with_delay(const StateVector&, double) {
    flight_mode = "power_3DoF_delay";
}
void RocketStage::power_flight_6dof(const StateVector&, double) { flight_mode = "power_6DoF"; }
void RocketStage::power_flight_6dof_aerodynamic_stable(const StateVector&, double) {
    flight_mode = "power_6DoF_aero_stable";
}

void RocketStage::free_flight_aerodynamic_stable(const StateVector& x, double t) {
    flight_mode = "free_aero_stable";
    attack_of_angle_ = Vector3d::Zero();
    // A weathercock-stable body flies with its nose along the air-relative velocity.
    vel_AIR_NEDframe_aero_stable = vel_ECEF_NEDframe_ - vel_wind_NEDframe_;
    const double V = vel_AIR_NEDframe_aero_stable.norm();
    vel_AIR_BODYframe_ << V, 0.0, 0.0;
    set_body_frame_along(vel_AIR_NEDframe_aero_stable);
    // The nose's angles are the rows' alone.
    if (!derivative_only) {
        const Vector2d azimuth_elevation = azimth_elevaztion(vel_AIR_NEDframe_aero_stable);
        attitude_azimth = azimuth_elevation[0];
        attitude_elevation = azimuth_elevation[1];
    }
    body_frame_in_ECI();
    force_thrust_vector_BODYframe = Vector3d::Zero();
    vel_AIR_BODYframe_abs = vel_AIR_BODYframe_.norm();
    mach_number = vel_AIR_BODYframe_abs / air.sound_speed;
    update_from_mach_number();
    force_side = 0.0;
    force_normal = 0.0;
    const double q = 0.5 * air.density * V * V;
    dynamic_pressure = q;
    force_axial = q * CA * body_area;
    // The canopies pull along the air-relative velocity, which is the body axis here.
    const double canopy = canopy_drag(t, V);
    if (canopy > 0.0) force_axial += canopy;
    force_air_vector_BODYframe << -force_axial, 0.0, 0.0;
    acc_ECI = acceleration_ECI(x[0]);
}

// Powered flight's attitude and aerodynamics without thrust and without the gimbal balance.
void RocketStage::free_flight_3dof_defined(const StateVector& x, double t) {
    flight_mode = "free_3dof";
    aerodynamics_on_programmed_attitude();
    // The canopies pull against the air-relative velocity, whatever the body's attitude.
    const double V = vel_AIR_BODYframe_abs;
    const double canopy = canopy_drag(t, V);
    if (canopy > 0.0) {
        const Vector3d along = vel_AIR_BODYframe_ / V;
        force_axial += canopy * along[0];
        force_side += canopy * along[1];
        force_normal += canopy * along[2];
        force_air_vector_BODYframe << -force_axial, -force_side, -force_normal;
    }
    force_thrust_vector_BODYframe = Vector3d::Zero();
    acc_ECI = acceleration_ECI(x[0]);
}

void RocketStage::free_flight_ballistic(const StateVector& x, double t) {
    flight_mode = "free_ballistic";
    vel_AIR_NEDframe_ballistic = vel_ECEF_NEDframe_ - vel_wind_NEDframe_;
    const double V = vel_AIR_NEDframe_ballistic.norm();
    vel_AIR_NEDframe_abs = V;
    force_side = 0.0;
    force_normal = 0.0;
    mach_number = V / air.sound_speed;
    const double q = 0.5 * air.density * V * V;
    dynamic_pressure = q;
    // In this mode force_axial and the body-frame "force" hold the drag acceleration [m/s2],
    // the open canopies' drag over the mass included.
    const double drag = q / ballistic_coefficient;
    const double canopy = canopy_drag(t, V);
    force_axial = canopy > 0.0 ? drag + canopy / x[0] : drag;
    force_air_vector_BODYframe << -force_axial, 0.0, 0.0;
    // At zero air-relative speed the drag has no direction: it is zero.
    if (V > 0.0) {
        acc_air_vector_NEDframe = -force_axial * vel_AIR_NEDframe_ballistic / V;
    } else {
        acc_air_vector_NEDframe = Vector3d::Zero();
    }
    acc_ECI = dcmNED2ECI_ * (acc_air_vector_NEDframe + gravity_vector_NEDframe);
}
