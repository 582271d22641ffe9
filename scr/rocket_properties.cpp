// Stage properties at one instant: engine, attitude programme, wind, aerodynamic coefficients.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <tuple>
#include <vector>

#include "gravity.hpp"
#include "rocket.hpp"

namespace {
constexpr double pi = 3.141592653589793;

// Five-point Gauss-Legendre rule on [-1, 1] (Abramowitz and Stegun, table 25.4): exact for
// polynomials up to degree 9, and it never samples an interval's ends, where a burn window's
// edges lie.
constexpr std::array<double, 5> gauss_nodes = {-0.9061798459386640, -0.5384693101056831, 0.0,
                                               0.5384693101056831, 0.9061798459386640};
constexpr std::array<double, 5> gauss_weights = {0.2369268850561891, 0.4786286704993665,
                                                 0.5688888888888889, 0.4786286704993665,
                                                 0.2369268850561891};
// Pieces per interval between two breakpoints, where the mass flow is a ratio of two linear
// functions of time (thrust over Isp).
constexpr int pieces_per_interval = 4;
// Where the mass flow may change its form over [0, span] of the stage's clock, in order: the
// table rows and the ends of the constant burn. The engine's tables run thrust_coefficient
// times faster than the stage's clock.
std::vector<double> schedule_breakpoints(const RocketStage& stage, double span) {
    std::vector<double> breakpoints = {0.0, span};
    const auto add = [&](double t) {
        if (t > 0 && t < span) breakpoints.push_back(t);
    };
    const double rate = stage.thrust_coefficient;
    if (stage.thrust_file_exist) {
        const Matrix& table = stage.thrust_table.get();
        for (Eigen::Index i = 0; i < table.rows(); ++i) add(table(i, 0) / rate);
    } else {
        add(stage.burn_start_time);
        add(stage.burn_start_time + stage.burn_time / rate);
    }
    if (stage.Isp_file_exist) {
        const Matrix& table = stage.Isp_table.get();
        for (Eigen::Index i = 0; i < table.rows(); ++i) add(table(i, 0) / rate);
    }
    std::sort(breakpoints.begin(), breakpoints.end());
    breakpoints.erase(std::unique(breakpoints.begin(), breakpoints.end()), breakpoints.end());
    return breakpoints;
}

// The engine of a stage on its own clock (from 0 s at its start), burning its whole schedule.
RocketStage engine_of(const RocketStage& stage) {
    RocketStage engine(stage);
    engine.previous_separation_time = 0.0;
    engine.propellant_depletion_time = 1e100;
    return engine;
}
}  // namespace

BurnSchedule burn_schedule(const RocketStage& stage, double span, double limit, double altitude) {
    BurnSchedule schedule;
    if (!(span > 0 && std::isfinite(span))) return schedule;
    RocketStage engine = engine_of(stage);
    const double pressure_ambient = engine.ambient_air(altitude).pressure;
    const auto mass_flow = [&](double t) {
        engine.update_engine(t, pressure_ambient);
        return engine.m_dot;
    };
    const auto burned = [&](double a, double b) {
        const double half = 0.5 * (b - a), middle = 0.5 * (a + b);
        double sum = 0.0;
        for (std::size_t k = 0; k < gauss_nodes.size(); ++k) {
            sum += gauss_weights[k] * mass_flow(middle + half * gauss_nodes[k]);
        }
        return sum * half;
    };

    const std::vector<double> breakpoints = schedule_breakpoints(stage, span);

    for (std::size_t i = 0; i + 1 < breakpoints.size(); ++i) {
        const double a = breakpoints[i], b = breakpoints[i + 1];
        if (schedule.ignition_time == 1e100) {
            // At a breakpoint rather than within an interval: a table that ramps up from zero
            // thrust ignites at its first row that burns.
            mass_flow(a);
            if (engine.is_powered) schedule.ignition_time = a;
        }
        const double piece = (b - a) / pieces_per_interval;
        for (int k = 0; k < pieces_per_interval; ++k) {
            const double u = a + k * piece, v = k + 1 == pieces_per_interval ? b : u + piece;
            const double before = schedule.propellant;
            schedule.propellant += burned(u, v);
            if (schedule.depletion_time == 1e100 && schedule.propellant > limit) {
                double low = u, high = v;
                for (double mid = 0.5 * (low + high); mid > low && mid < high;
                     mid = 0.5 * (low + high)) {
                    (before + burned(u, mid) >= limit ? high : low) = mid;
                }
                schedule.depletion_time = high;
            }
        }
    }
    return schedule;
}

LiftOff lift_off(const RocketStage& stage, double span) {
    LiftOff result;
    RocketStage engine = engine_of(stage);
    const double altitude = stage.posLLH_init[2];
    const double pressure_ambient = engine.ambient_air(altitude).pressure;
    const double g = -gravity(altitude, stage.posLLH_init[0] / 180 * pi);
    result.weight = stage.mass_initial * g;
    result.room = std::min(sink_room, altitude - stage.ground_altitude());

    // Pieces of a millisecond, or of a hundredth of the time so far, between the schedule's
    // breakpoints, each at the acceleration of its middle (where no breakpoint lies, so that
    // an engine that lights or stops at one is not averaged across it); speed and depth
    // downwards [m/s], [m].
    const std::vector<double> breakpoints = schedule_breakpoints(stage, span);
    double t = 0.0, mass = stage.mass_initial, speed = 0.0, depth = 0.0;
    result.largest_thrust = -std::numeric_limits<double>::infinity();
    for (std::size_t next = 1; next < breakpoints.size(); ++next) {
        while (t < breakpoints[next]) {
            const double end = std::min(breakpoints[next], t + std::max(1e-3, 0.01 * t));
            const double h = end - t;
            engine.update_engine(t + h / 2, pressure_ambient);
            // A mass flow that is no number, or that burns the vehicle, is the flight's to report.
            if (!(mass - engine.m_dot * h > 0)) {
                result.lifts = true;
                return result;
            }
            result.largest_thrust = std::max(result.largest_thrust, engine.thrust);
            const double acc = g - engine.thrust / (mass - engine.m_dot * h / 2);
            const auto depth_at = [&](double u) { return depth + speed * u + acc * u * u / 2; };
            // Where the sinking stops within the piece, its deepest point.
            const double deepest = acc < 0 && speed > 0 ? std::min(h, -speed / acc) : h;
            if (depth_at(deepest) >= result.room) {
                double low = 0.0, high = deepest;
                for (int i = 0; i < 60; ++i) {
                    const double middle = 0.5 * (low + high);
                    (depth_at(middle) < result.room ? low : high) = middle;
                }
                result.sunk_time = t + high;
                return result;
            }
            depth = depth_at(h);
            speed += acc * h;
            mass -= engine.m_dot * h;
            t = end;
            if (speed <= 0 && acc < 0) {  // climbing, or held, under a thrust above the weight
                result.lifts = true;
                return result;
            }
        }
    }
    // Not sunk through by the end of the span: within the flight, nothing to tell.
    result.lifts = true;
    return result;
}

const Air& RocketStage::ambient_air(double altitude) {
    if (!(altitude == ambient_altitude_ && air_density_variation == ambient_variation_)) {
        ambient_air_ = atmosphere_file_exist
                           ? profile_air(atmosphere, altitude, air_density_variation)
                           : Air().altitude_with_variation(altitude, air_density_variation);
        ambient_altitude_ = altitude;
        ambient_variation_ = air_density_variation;
    }
    return ambient_air_;
}

void RocketStage::update_engine(double t, double pressure_ambient) {
    // Thrust and Isp tables and the burn window run on the stage's own clock.
    const double stage_time = (t - previous_separation_time) * thrust_coefficient;
    Isp_vac = Isp_file_exist ? interp_matrix(stage_time, Isp_table, 1, &table_rows_.Isp)
                             : Isp_vac_const;

    double thrust_vac_raw;
    bool powered;
    if (thrust_file_exist) {
        std::tie(thrust_vac_raw, nozzle_exhaust_pressure) =
            interp_matrix(stage_time, thrust_table, 1, 2, &table_rows_.thrust);
        thrust_vac = thrust_vac_raw;
        powered = thrust_vac_raw != 0.0;
    } else {
        // Only the burn duration is scaled by the thrust coefficient, not its start.
        const double burn_start = previous_separation_time + burn_start_time;
        const double burn_end = burn_start + burn_time / thrust_coefficient;
        powered = burn_start <= t && t < burn_end;
        thrust_vac_raw = thrust_vac_const;
    }
    // The engine stops when the stage's propellant is burned, whatever its schedule says.
    powered = powered && !propellant_burned(t);

    if (powered) {
        is_powered = true;
        Isp_vac = Isp_vac * Isp_coefficient;
        thrust_vac = thrust_vac_raw * (thrust_coefficient * Isp_coefficient);
        m_dot = thrust_vac / Isp_vac / g0;
        thrust = thrust_vac - nozzle_exit_area * pressure_ambient;
        Isp = m_dot > 0.0001 ? thrust / m_dot / g0 : 0.0;
    } else {
        is_powered = false;
        thrust = 0.0;
        m_dot = 0.0;
        Isp = 0.0;
    }
}

double RocketStage::last_burn_time() const {
    constexpr double never = std::numeric_limits<double>::infinity();
    double end = never;
    if (!thrust_file_exist) {
        end = previous_separation_time + burn_start_time + burn_time / thrust_coefficient;
    } else if (thrust_table.abscissa_increases() && thrust_coefficient > 0) {
        // The rows after the last burning one are zero: from the first of them on, the lookup
        // gives zero thrust.
        const Matrix& rows = thrust_table.get();
        Eigen::Index first_zero = rows.rows();
        while (first_zero > 0 && rows(first_zero - 1, 1) == 0.0) --first_zero;
        if (first_zero == 0) return -never;
        if (first_zero < rows.rows()) {
            end = previous_separation_time + rows(first_zero, 0) / thrust_coefficient;
        }
    }
    end = std::min(end, previous_separation_time + propellant_depletion_time);
    // The engine reads its clock as a time since the stage's start, which lands within a few
    // units in the last place of the time this gives.
    return std::isfinite(end) ? end + 1e-9 * std::max(1.0, std::abs(end)) : end;
}

void RocketStage::update_from_time_and_altitude(double t, double altitude) {
    evaluation_time = t;
    // The wind first: it begins the longest chain from the altitude to the derivative (its sines,
    // the air-relative velocity, the angles of attack, the normal force); see
    // evaluate_environment_and_mode.
    if (atmosphere_file_exist && atmosphere.has_wind) {
        const auto [speed, direction] =
            interp_matrix(altitude, atmosphere.table, 4, 5, &table_rows_.wind);
        wind_speed = speed * atmosphere_wind_coefficient;
        wind_direction = direction + atmosphere_wind_direction_offset;
    } else if (wind_file_exist) {
        std::tie(wind_speed, wind_direction) =
            interp_matrix(altitude, wind_table, 1, 2, &table_rows_.wind);
    } else {
        wind_speed = wind_const_speed;
        wind_direction = wind_const_direction;
    }

    update_engine(t, ambient_air(altitude).pressure);

    // The attitude programme runs on simulation time.
    double azimuth, elevation;  // [deg]
    if (attitude_file_exist) {
        std::tie(azimuth, elevation) =
            interp_matrix(t, attitude_table, 1, 2, &table_rows_.attitude);
    } else {
        azimuth = azimth_const;
        elevation = elevation_const;
    }
    attitude_azimth = (azimuth + azimth_offset) / 180 * pi;
    attitude_elevation = (elevation + elevation_offset) / 180 * pi;

    if (consider_neutrality) {
        std::tie(CG_pos_STA, Controller_pos_STA) =
            interp_matrix(t, CG_controller_table, 1, 2, &table_rows_.CG_controller);
    }

    if (t >= separation_time && !is_separated) is_separated = true;
}

void RocketStage::update_from_mach_number() {
    const double axial =
        CA_file_exist ? interp_matrix(mach_number, CA_table, 1, &table_rows_.CA) : CA_const;
    CA = axial * CA_multiplier;

    if (CN_file_exist) {
        // One symmetric table serves both planes: read with the angle's magnitude, signed after.
        const double alpha_deg = attack_of_angle_[0] * 180 / pi;
        const double sign_alpha =
            std::abs(alpha_deg) < 1e-9 ? 0.0 : alpha_deg / std::abs(alpha_deg);
        const double beta_deg = attack_of_angle_[1] * 180 / pi;
        const double sign_beta = std::abs(beta_deg) < 1e-9 ? 0.0 : beta_deg / std::abs(beta_deg);
        if (consider_neutrality) {
            // The planes in turn, each table in it: a stop names the first lookup beyond its
            // table in this order.
            CN_pitch =
                lookup_2d(mach_number, std::abs(alpha_deg), CN_table, CN_file_name) * sign_alpha;
            CP_pos_STA_pitch = lookup_2d(mach_number, std::abs(alpha_deg), CP_table, CP_file_name);
            CN_yaw = lookup_2d(mach_number, std::abs(beta_deg), CN_table, CN_file_name) * sign_beta;
            CP_pos_STA_yaw = lookup_2d(mach_number, std::abs(beta_deg), CP_table, CP_file_name);
        } else {
            const auto [pitch, yaw] = lookup_2d(mach_number, std::abs(alpha_deg),
                                                std::abs(beta_deg), CN_table, CN_file_name);
            CN_pitch = pitch * sign_alpha;
            CN_yaw = yaw * sign_beta;
        }
    } else {
        CN_pitch = CN_const;
        CN_yaw = CN_const;
        if (consider_neutrality) {
            throw FlightStop(
                "ERROR: you must specify the non-constant CN when you use neutrality "
                "calculation.\n");
        }
    }
    CN_pitch = CN_pitch * CN_multiplier;
    CN_yaw = CN_yaw * CN_multiplier;
}

double RocketStage::lookup_2d(double mach, double angle, const Matrix& table,
                              const std::string& file_name) {
    const AxisRange machs = axis_range_2d(table, 0), angles = axis_range_2d(table, 1);
    if (machs.contains(mach) && angles.contains(angle)) return interp_matrix_2d(mach, angle, table);
    if (!on_flown_path) {
        beyond_table = true;
        // A trial step that overshoots is rejected or shortened by the integrator anyway.
        if (std::isnan(mach) || std::isnan(angle)) return std::nan("");
        return interp_matrix_2d(std::clamp(mach, machs.low, machs.high),
                                std::clamp(angle, angles.low, angles.high), table);
    }
    try {
        return interp_matrix_2d(mach, angle, table);
    } catch (const FlightStop& stop) {
        const bool mach_out = !machs.contains(mach);
        const AxisRange& range = mach_out ? machs : angles;
        std::ostringstream where;
        where << "stage " << stage_number << ": table \"" << file_name << "\" at t = "
              << evaluation_time << " s: " << (mach_out ? "Mach number " : "angle of attack ")
              << (mach_out ? mach : angle) << (mach_out ? "" : " deg")
              << " is outside the table's " << range.low << " to " << range.high;
        throw FlightStop(stop.what(), where.str());
    }
}

std::pair<double, double> RocketStage::lookup_2d(double mach, double angle0, double angle1,
                                                 const Matrix& table,
                                                 const std::string& file_name) {
    const AxisRange machs = axis_range_2d(table, 0), angles = axis_range_2d(table, 1);
    if (machs.contains(mach) && angles.contains(angle0) && angles.contains(angle1)) {
        return interp_matrix_2d(mach, angle0, angle1, table);
    }
    const double first = lookup_2d(mach, angle0, table, file_name);
    return {first, lookup_2d(mach, angle1, table, file_name)};
}

void RocketStage::progress(double t) {
    // The numbers as the stream writes them in fixed notation at precision 0 (both round the
    // exact value as printf does), without the stream's locale machinery per line; the stream
    // keeps that notation for what follows, as it always has.
    std::ostream& out = console();
    out << std::fixed << std::setprecision(0);
    char line[2 * 320 + 64];  // two doubles of up to 309 digits each, the text and the stage
    char* end = line + sizeof line;
    char* p = std::to_chars(line, end, t, std::chars_format::fixed, 0).ptr;
    p = std::copy_n("sec / ", 6, p);
    p = std::to_chars(p, end, calc_end_time, std::chars_format::fixed, 0).ptr;
    p = std::copy_n("sec\t@Stage ", 11, p);
    p = std::to_chars(p, end, stage_number).ptr;
    *p++ = '\r';
    out.write(line, p - line) << std::flush;
}
