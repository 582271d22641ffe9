// The flight of the whole vehicle: stages in order, their integration segments, separations,
// jettisons, the dumping products after all stages, and the console summary.
#include <algorithm>
#include <array>
#include <boost/math/tools/minima.hpp>
#include <boost/numeric/odeint.hpp>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>

#include "Orbit.hpp"
#include "impact_point.hpp"
#include "rocket.hpp"

namespace odeint = boost::numeric::odeint;

namespace {

using Dopri5 = odeint::runge_kutta_dopri5<StateVector>;
using ControlledStepper = odeint::controlled_runge_kutta<Dopri5>;
using DenseStepper = odeint::dense_output_runge_kutta<ControlledStepper>;

// Dormand-Prince 5(4) with error control (absolute and relative tolerance 1e-9, weights 1 for
// the state and its derivative, no maximum step) and dense output. Every segment starts from a
// copy of this, so no step-size history passes from one segment to the next.
DenseStepper configured_stepper() {
    return DenseStepper(
        ControlledStepper(ControlledStepper::error_checker_type(1.0e-9, 1.0e-9, 1.0, 1.0)));
}

// Latitude, longitude [deg] and altitude [m] of a state at time t.
Vector3d position_LLH(const StateVector& x, double t) {
    return posLLH(posECEF(dcmECI2ECEF(t), Vector3d(x[1], x[2], x[3])));
}

// The downrange [m] of an ECI position [m] at time t [s] from a launch point in ECEF [m].
double range_from(const Vector3d& launch_ECEF, const Vector3d& pos_ECI, double t) {
    return geocentric_distance(launch_ECEF, posECEF(dcmECI2ECEF(t), pos_ECI));
}

bool all_finite(const StateVector& x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

constexpr double pi = 3.141592653589793;
constexpr double standard_gravity = 9.80665;  // [m/s2] of accelerations quoted in g
// Below these a flight's largest dynamic pressure and sensed acceleration are those of a flight
// in vacuum (the tenuous air of an orbit, the drag of a coast there): no event of the report.
constexpr double vacuum_dynamic_pressure = 10.0;                  // [Pa]
constexpr double vacuum_acceleration = 0.01 * standard_gravity;  // [m/s2]

// Position and ground-relative velocity of a state, as the run report gives them.
struct Kinematics {
    Vector3d llh;      // [deg, deg, m]
    Vector3d vel_NED;  // relative to the rotating Earth [m/s]
};

Kinematics kinematics(const StateVector& x, double t) {
    const Vector3d pos(x[1], x[2], x[3]), vel(x[4], x[5], x[6]);
    const Matrix3d eci2ecef = dcmECI2ECEF(t);
    const Vector3d llh = posLLH(posECEF(eci2ecef, pos));
    const Matrix3d eci2ned = dcmECI2NED(dcmECEF2NED(llh), eci2ecef);
    return {llh, vel_ECEF_NEDframe(eci2ned, vel, pos)};
}

// JSON has no infinities or NaN: an undefined value (the node of an equatorial orbit) is null.
picojson::value number(double v) {
    return std::isfinite(v) ? picojson::value(v) : picojson::value();
}

// A state of the summary file: time, position, downrange, speeds and mass.
picojson::object state_object(const RocketStage& record, const StateVector& x, double t) {
    const Kinematics k = kinematics(x, t);
    const double speed_inertial = Vector3d(x[4], x[5], x[6]).norm();
    return {{"time_s", number(t)},
            {"altitude_m", number(k.llh[2])},
            {"latitude_deg", number(k.llh[0])},
            {"longitude_deg", number(k.llh[1])},
            {"downrange_m", number(distance_surface(record.posLLH_init, k.llh))},
            {"speed_inertial_m_s", number(speed_inertial)},
            {"speed_ground_m_s", number(k.vel_NED.norm())},
            {"mass_kg", number(x[0])}};
}

picojson::object event_object(const char* name, const RocketStage& record, const StateVector& x,
                              double t) {
    picojson::object event = state_object(record, x, t);
    event["event"] = picojson::value(name);
    return event;
}

// Where the state would come down in vacuum (impact_point.hpp) on the flight's ground, or null
// when it does not come down within one revolution.
picojson::value iip_object(const RocketStage& record, const StateVector& x, double t) {
    const VacuumImpact impact =
        vacuum_impact(t, Vector3d(x[1], x[2], x[3]), Vector3d(x[4], x[5], x[6]),
                      record.ground_altitude(), record.gravity_model);
    if (!impact.impact) return picojson::value();
    return picojson::value(picojson::object{{"latitude_deg", number(impact.posLLH[0])},
                                            {"longitude_deg", number(impact.posLLH[1])},
                                            {"fall_time_s", number(impact.fall_time)},
                                            {"impact_speed_m_s", number(impact.speed_ground)}});
}

// An event after which the vehicle, or a part of it, may fall unpowered: with its `iip`.
picojson::object event_with_iip(const char* name, const RocketStage& record, const StateVector& x,
                                double t) {
    picojson::object event = event_object(name, record, x, t);
    event["iip"] = iip_object(record, x, t);
    return event;
}

// A time in [a, b] where `is_after` changes from false to true, to 1e-9 s.
template <class Predicate>
double bisect(double a, double b, Predicate is_after) {
    while (b - a > 1e-9) {
        const double mid = 0.5 * (a + b);
        if (mid <= a || mid >= b) break;
        (is_after(mid) ? b : a) = mid;
    }
    return b;
}

// Where within the step the engine takes the state it has at its end (`at_end`), from the
// engine state alone; `engine` is a copy of the flight's record to evaluate.
double engine_change_time(RocketStage& engine, const DenseStepper& stepper,
                          const RocketStage& at_end) {
    const bool lit = at_end.is_powered;
    const double altitude = at_end.posLLH_[2];
    return bisect(stepper.previous_time(), stepper.current_time(), [&](double time) {
        engine.update_from_time_and_altitude(time, altitude);
        return engine.is_powered == lit;
    });
}

// Output times and step ends land within a few units in the last place of a time.
bool same_time(double a, double b) {
    return std::abs(a - b) <=
           4 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::abs(b));
}

// A time and the value of a quantity there.
struct Sample {
    double t, value;
};

// Brent's search (Boost.Math) of the largest value of `value_at` within [a, b]: the time and
// value of the best point it evaluated. It works on the time from a, so that its tolerance,
// relative to its argument (3e-8 of it, and 7.5e-9 s), is that of the time within the interval
// rather than since launch. On a quantity that only grows over the interval it tends to b.
template <class Value>
Sample largest_on(double a, double b, Value value_at) {
    std::uintmax_t iterations = 100;
    const auto [u, minus_value] = boost::math::tools::brent_find_minima(
        [&](double u) { return -value_at(a + u); }, 0.0, b - a,
        std::numeric_limits<double>::digits / 2, iterations);
    return {a + u, -minus_value};
}

// The samples of a quantity at the last two ends of pieces of the flown path. Where they turn
// from growing to shrinking, the quantity's largest value lies on the dense output of the steps
// on either side of the turn.
struct Trend {
    double before = std::numeric_limits<double>::quiet_NaN();
    double now = std::numeric_limits<double>::quiet_NaN();
    bool rising() const { return now >= before; }
    bool turns_at(double next) const { return rising() && next < now; }
    void add(double next) {
        before = now;
        now = next;
    }
};

// Dynamic pressure [Pa] and sensed acceleration [m/s2] (the ECI acceleration less gravity, as
// the acc_Body columns) of an evaluated record.
double dynamic_pressure_of(const RocketStage& at) { return at.dynamic_pressure; }
double sensed_acceleration(const RocketStage& at) {
    return (at.acc_ECI - at.dcmNED2ECI_ * at.gravity_vector_NEDframe).norm();
}

// Within one step a quantity moves by far less than a tenth of itself: a turn of its samples
// below this share of its largest value so far holds no larger one. This leaves alone the
// turns of a quantity's rounding noise on a coast in vacuum.
constexpr double turn_share = 0.9;

// The flown path of one flight, seen through the integrator's accepted steps: the maxima of
// the run, the ground crossing that ends the flight, the checks that its state stays a state,
// and the events of the flight's report. Only accepted states reach it (one is the state of a
// step's last trial evaluation).
class FlownPath {
    // Where a quantity is largest: its value, the Mach number, the time [s] and the state.
    struct Peak {
        double value = 0.0, mach = 0.0, t = 0.0;
        StateVector x{};
    };
    // A quantity whose largest values the report gives: over the whole flight and its ascent.
    struct Tracked {
        double (*of)(const RocketStage&);
        Trend samples;
        Peak flight;  // so far
        Peak ascent;  // up to the first apogee or the last burnout seen so far
    };

public:
    // `above_table`: the run's warning of where a flight first rose above the atmosphere
    // table's top row (said once per run, after the flights), empty until one does.
    FlownPath(const RocketStage& record, FlightReport& report, const StateVector& x, double t,
              std::string& above_table)
        : record_(record),
          ground_(record.ground_altitude()),
          launch_ECEF_(posECEF(record.posLLH_init)),
          report_(report),
          scratch_(record),
          probe_(record),
          above_table_(above_table) {
        scratch_.on_flown_path = true;
        probe_.derivative_only = true;
        last_x_ = x;
        last_t_ = t;
        scratch_.evaluate_position(x);
        if (scratch_.posLLH_[2] < ground_) return;
        scratch_.evaluate_environment_and_mode(x, t);
        powered_ = scratch_.is_powered;
        if (powered_) add_event(event_object("burn start", record_, x, t));
        climbing_ = -scratch_.vel_ECEF_NEDframe_[2] > 0;
        consider_apogee(x, t, scratch_.posLLH_[2]);
        if (!climbing_) apogee_passed_ = true;  // a flight that starts falling: no ascent
        range_.add(range_from(launch_ECEF_, scratch_.pos_ECI, t));
        consider_range(range_.now);
        follow_peaks(nullptr, scratch_, x, t);
    }

    bool landed() const { return landed_; }
    double impact_time() const { return impact_time_; }

    void add_event(picojson::object event) { events_.push_back(std::move(event)); }

    // The driver took mass off the state at time t (a separation, a jettison): a state of the
    // path of its own, where the sensed acceleration jumps.
    void mass_dropped(const StateVector& x, double t) { follow_peaks(nullptr, probed(x, t), x, t); }

    // After an accepted step. `trial` is the record of the integrator's last evaluation, which
    // the method makes at the step's end state and time (the derivative the next step starts
    // from): the flown state evaluated already. Where one of its 2-D lookups took a table's edge,
    // the state is evaluated again as flown, which ends the run with the table's error.
    void accept(const DenseStepper& stepper, const RocketStage& trial) {
        stop_if_asked();
        const double t = stepper.current_time();
        const StateVector& x = stepper.current_state();
        if (!all_finite(x)) report_non_finite(stepper);
        if (x[0] < stepper.previous_state()[0] && mass_ran_out(x[0])) report_mass(x[0], t);
        const double altitude = trial.posLLH_[2];
        if (altitude < ground_) {
            locate_impact(stepper);
            follow_peaks(&stepper, probed(impact_x_, impact_time_), impact_x_, impact_time_);
            return;
        }
        locate_farthest(stepper, range_from(launch_ECEF_, trial.pos_ECI, t));
        if (record_.atmosphere_file_exist && above_table_.empty() &&
            altitude > record_.atmosphere.top_altitude) {
            warn_above_table();
        }

        const RocketStage& at_end = trial.beyond_table ? evaluated_as_flown(x, t) : trial;
        if (at_end.is_powered != powered_) {
            locate_burn_change(stepper, at_end);
        }
        const bool climbing = -at_end.vel_ECEF_NEDframe_[2] > 0;
        if (climbing_ && !climbing) {
            const double t_apogee = locate_apogee(stepper);
            if (!apogee_passed_) end_ascent(stepper, t_apogee);
            apogee_passed_ = true;
        }
        climbing_ = climbing;
        consider_apogee(x, t, altitude);
        follow_peaks(&stepper, at_end, x, t);
        last_x_ = x;
        last_t_ = t;
        previous_ = stepper;
        has_previous_ = true;
    }

    // The end of the flight: its impact, or the state at its end time and the orbit it is on.
    void finish(const StateVector& x, double t) {
        picojson::object end;
        if (landed_) {
            end = state_object(record_, impact_x_, impact_time_);
            end["kind"] = picojson::value("impact");
            const Vector3d v = kinematics(impact_x_, impact_time_).vel_NED;
            end["flight_path_angle_deg"] =
                number(std::atan2(-v[2], std::hypot(v[0], v[1])) * 180 / pi);
        } else {
            end = state_object(record_, x, t);
            end["kind"] = picojson::value("airborne");
            end["iip"] = iip_object(record_, x, t);
            const OrbitReport orbit =
                orbit_report(Vector3d(x[1], x[2], x[3]), Vector3d(x[4], x[5], x[6]));
            if (orbit.success) {
                const Orbit& o = orbit.orbit;
                end["orbit"] = picojson::value(picojson::object{
                    {"semi_major_axis_km", number(o.semi_major_axis)},
                    {"eccentricity", number(o.eccentricity)},
                    {"inclination_deg", number(o.inclination * 180 / pi)},
                    {"raan_deg", number(positive_degrees(o.raan))},
                    {"argument_of_perigee_deg", number(positive_degrees(o.argument_perigee))},
                    {"true_anomaly_deg", number(positive_degrees(o.true_anomaly))},
                    {"perigee_altitude_km", number(orbit.perigee_altitude)},
                    {"apogee_altitude_km", number(orbit.apogee_altitude)}});
            } else {
                end["orbit"] = picojson::value();
            }
        }
        report_.end = end;
        close_events();
    }

    // A flight ended by an error: its last accepted state.
    void fail() {
        report_.end = state_object(record_, last_x_, last_t_);
        report_.end["kind"] = picojson::value("error");
        close_events();
    }

private:
    void close_events() {
        if (!std::isnan(apogee_t_)) {
            events_.push_back(event_object("apogee", record_, apogee_x_, apogee_t_));
        }
        // A flight still climbing or burning at its end has been ascending all along.
        if (!apogee_passed_ || powered_) {
            for (Tracked* k : {&q_, &acc_}) k->ascent = k->flight;
        }
        add_extreme_events(q_.flight, acc_.flight, "max dynamic pressure", "max acceleration");
        add_extreme_events(q_.ascent, acc_.ascent, "ascent max dynamic pressure",
                           "ascent max acceleration");
        std::stable_sort(events_.begin(), events_.end(), [](const auto& a, const auto& b) {
            return a.at("time_s").template get<double>() < b.at("time_s").template get<double>();
        });
        report_.events.clear();
        for (picojson::object& event : events_) report_.events.emplace_back(std::move(event));
    }

    void add_extreme_events(const Peak& q, const Peak& acc, const char* q_event,
                            const char* acc_event) {
        if (q.value >= vacuum_dynamic_pressure) {
            picojson::object event = event_object(q_event, record_, q.x, q.t);
            event["dynamic_pressure_Pa"] = number(q.value);
            event["mach"] = number(q.mach);
            events_.push_back(event);
        }
        if (acc.value >= vacuum_acceleration) {
            picojson::object event = event_object(acc_event, record_, acc.x, acc.t);
            event["acceleration_g"] = number(acc.value / standard_gravity);
            events_.push_back(event);
        }
    }

    // The ascent lasts up to the first apogee or the last burnout, whichever is later: at
    // either, t_end within `step`, its peaks become those of the flight up to that time. The
    // part of the step before it, and the step before where its samples still grow, may hold
    // a larger value than any turn found so far.
    void end_ascent(const DenseStepper& step, double t_end) {
        for (Tracked* k : {&q_, &acc_}) {
            if (has_previous_ && k->samples.rising()) {
                search(*k, previous_, previous_.current_time());
            }
            search(*k, step, t_end);
            k->ascent = k->flight;
        }
    }

    // A piece of the path ends at (x, t), where `at` is evaluated: the end of `step` (of the
    // impact within it), or a state of its own (the start, a drop of mass) where `step` is
    // null. Where a quantity's samples turn, its peak is searched on the dense output around
    // the turn, so that no peak depends on where the steps end.
    void follow_peaks(const DenseStepper* step, const RocketStage& at, const StateVector& x,
                      double t) {
        // The searches evaluate the probe, which `at` may be.
        const double mach = at.mach_number;
        const double values[] = {q_.of(at), acc_.of(at)};
        Tracked* const tracked[] = {&q_, &acc_};
        for (int i = 0; i < 2; ++i) {
            Tracked& k = *tracked[i];
            if (k.samples.turns_at(values[i]) && k.samples.now >= turn_share * k.flight.value) {
                if (has_previous_) search(k, previous_, previous_.current_time());
                if (step) search(k, *step, t);
            }
            if (values[i] > k.flight.value) k.flight = {values[i], mach, t, x};
            k.samples.add(values[i]);
        }
    }

    // The largest value of a quantity on the dense output of `step` up to t_end, where it
    // exceeds the flight's so far.
    void search(Tracked& k, const DenseStepper& step, double t_end) {
        StateVector x;
        const Sample best = largest_on(step.previous_time(), t_end, [&](double t) {
            step.calc_state(t, x);
            return k.of(probed(x, t));
        });
        if (!(best.value > k.flight.value)) return;
        step.calc_state(best.t, x);
        k.flight = {best.value, probed(x, best.t).mach_number, best.t, x};
    }

    // The record evaluated at a state within a step: as the integrator's trials are, so that a
    // search never ends the run at a table's edge.
    const RocketStage& probed(const StateVector& x, double t) {
        probe_.evaluate_position(x);
        probe_.evaluate_environment_and_mode(x, t);
        return probe_;
    }

    // That the flight rises above the atmosphere table's top row, and the air it flies there;
    // the same text for every case of a campaign over the table.
    void warn_above_table() {
        above_table_ = report_.name + " rises above the top row of atmosphere table \"" +
                       record_.atmosphere_file_name.get() + "\" (" +
                       with_unit(record_.atmosphere.top_altitude, " m") +
                       "): above it flies the 1976 standard atmosphere scaled to that row's air" +
                       (record_.atmosphere.has_wind ? ", in that row's wind" : "");
    }

    // The run's maximum altitude is that of the flown path, its apogees located on the dense
    // output included, so it does not depend on which rows are written.
    void consider_apogee(const StateVector& x, double t, double altitude) {
        max_alt_g = std::max(max_alt_g, altitude);
        if (std::isnan(apogee_t_) || altitude > apogee_altitude_) {
            apogee_altitude_ = altitude;
            apogee_x_ = x;
            apogee_t_ = t;
        }
    }

    void consider_range(double downrange) {
        if (downrange > max_downrange_g) max_downrange_g = downrange;  // never NaN
    }

    // The downrange of the step end `range`: where the samples turn from growing to shrinking,
    // the farthest point is searched on the dense output of the two steps around the turn.
    void locate_farthest(const DenseStepper& stepper, double range) {
        if (has_previous_ && range_.turns_at(range)) {
            consider_range(farthest_on(previous_));
            consider_range(farthest_on(stepper));
        }
        consider_range(range);
        range_.add(range);
    }

    double farthest_on(const DenseStepper& step) const {
        StateVector x;
        return largest_on(step.previous_time(), step.current_time(),
                          [&](double t) {
                              step.calc_state(t, x);
                              return range_from(launch_ECEF_, Vector3d(x[1], x[2], x[3]), t);
                          })
            .value;
    }

    const RocketStage& evaluated_as_flown(const StateVector& x, double t) {
        scratch_.evaluate_position(x);
        scratch_.evaluate_environment_and_mode(x, t);
        return scratch_;
    }

    // The engine lights or cuts off within the step: where, from the engine state alone.
    void locate_burn_change(const DenseStepper& stepper, const RocketStage& at_end) {
        const bool lit = at_end.is_powered;
        RocketStage engine(record_);
        const double t = engine_change_time(engine, stepper, at_end);
        StateVector x;
        stepper.calc_state(t, x);
        picojson::object event = lit ? event_object("burn start", record_, x, t)
                                     : event_with_iip("burnout", record_, x, t);
        if (!lit && engine.propellant_burned(t)) {
            event["cause"] = picojson::value("propellant depletion");
        }
        add_event(event);
        if (!lit) end_ascent(stepper, t);
        powered_ = lit;
    }

    // The vertical speed changes sign within the step: the highest point on its dense output.
    double locate_apogee(const DenseStepper& stepper) {
        StateVector x;
        const double t = bisect(stepper.previous_time(), stepper.current_time(), [&](double time) {
            stepper.calc_state(time, x);
            return -kinematics(x, time).vel_NED[2] <= 0;
        });
        stepper.calc_state(t, x);
        consider_apogee(x, t, kinematics(x, t).llh[2]);
        return t;
    }

    // A burn longer than the propellant drives the mass towards zero in ever smaller steps while
    // the acceleration grows without bound: no vehicle weighs a billionth of itself.
    bool mass_ran_out(double mass) const { return mass <= 1e-9 * record_.mass_initial; }

    [[noreturn]] static void report_mass(double mass, double t) {
        throw std::runtime_error("the mass fell to " + with_unit(mass, " kg") +
                                 " at t = " + seconds(t));
    }

    // The crossing of the ground on the dense output of the step, to 1 mm in altitude.
    void locate_impact(const DenseStepper& stepper) {
        double above = stepper.previous_time();
        double below = stepper.current_time();
        StateVector x;
        Vector3d llh = position_LLH(stepper.previous_state(), above);
        for (int i = 0; i < 200; ++i) {
            const double t = 0.5 * (above + below);
            if (t <= above || t >= below) break;
            stepper.calc_state(t, x);
            const Vector3d at = position_LLH(x, t);
            if (at[2] < ground_) {
                below = t;
            } else {
                above = t;
                llh = at;
                if (at[2] - ground_ < 0.001) break;
            }
        }
        landed_ = true;
        impact_time_ = above;
        stepper.calc_state(above, impact_x_);
        consider_range(distance_surface_ECEF(launch_ECEF_, llh));
        flag_impact_g = true;
        impact_point_g << llh[0], llh[1];
    }

    // Names what went non-finite first: the derivative at the start of the step, the mass that
    // ran out, or else the state at the end of the step.
    [[noreturn]] void report_non_finite(const DenseStepper& stepper) const {
        RocketStage system(record_);
        StateVector dxdt;
        system(stepper.previous_state(), dxdt, stepper.previous_time());
        if (const char* what = non_finite_part(dxdt, "mass flow", "velocity", "acceleration")) {
            throw std::runtime_error(std::string("the ") + what +
                                     " is not finite at t = " + seconds(stepper.previous_time()));
        }
        const StateVector& x = stepper.current_state();
        if (mass_ran_out(x[0])) report_mass(x[0], stepper.current_time());
        throw std::runtime_error(std::string("the ") +
                                 non_finite_part(x, "mass", "position", "velocity") +
                                 " is not finite at t = " + seconds(stepper.current_time()));
    }

    static const char* non_finite_part(const StateVector& v, const char* mass, const char* position,
                                       const char* velocity) {
        auto finite = [&](int from, int to) {
            return std::all_of(v.begin() + from, v.begin() + to,
                               [](double e) { return std::isfinite(e); });
        };
        if (!finite(0, 1)) return mass;
        if (!finite(1, 4)) return position;
        if (!finite(4, 7)) return velocity;
        return finite(7, 14) ? nullptr : "state";
    }

    const RocketStage& record_;
    const double ground_;
    const Vector3d launch_ECEF_;  // where the downrange is measured from
    FlightReport& report_;
    RocketStage scratch_;  // evaluated as flown: at the start, and where a trial left a table
    RocketStage probe_;    // evaluated within steps, as a trial
    std::vector<picojson::object> events_;
    bool landed_ = false;
    double impact_time_ = 0.0;
    StateVector impact_x_{};
    StateVector last_x_{};
    double last_t_ = 0.0;
    bool powered_ = false;
    bool climbing_ = false;
    double apogee_altitude_ = 0.0, apogee_t_ = std::numeric_limits<double>::quiet_NaN();
    StateVector apogee_x_{};
    DenseStepper previous_;  // the step before the one being accepted, for its dense output
    bool has_previous_ = false;
    Trend range_;  // downrange [m]
    Tracked q_{dynamic_pressure_of, {}, {}, {}};
    Tracked acc_{sensed_acceleration, {}, {}, {}};
    bool apogee_passed_ = false;  // the vertical speed has turned from climbing to falling
    std::string& above_table_;
};

// The parachutes of one flight. Apogee and altitude triggers are located on the dense output
// of the step that passes them, event triggers follow their event; each canopy opens at a step
// end (the step that passed an opening is flown again up to it), so that the drag of canopies_g
// never changes within a step. Their trigger, opening and failure events go to the report.
class Recovery {
    using Trigger = Parachute::Trigger;
    static constexpr double never = std::numeric_limits<double>::infinity();
    struct Deployment {
        double trigger_time = never;  // [s]
        double open_time = never;     // [s]
        bool done = false;            // opened, or failed to open
    };
    struct Pending {
        double t;
        std::size_t order;  // of its making: a trigger and its opening at one time, in turn
        const char* event;
        std::size_t parachute;
        bool operator<(const Pending& other) const {
            return t < other.t || (t == other.t && order < other.order);
        }
    };

public:
    Recovery(const RocketStage& record, bool dumping_product, const StateVector& x, double t)
        : record_(record),
          parachutes_(record.parachutes),
          ground_altitude_(record.posLLH_init[2]),
          deployments_(parachutes_.size()) {
        canopies_g.clear();
        if (parachutes_.empty()) return;
        for (const Parachute& p : parachutes_) {
            Canopy canopy;
            canopy.drag_area = p.drag_area;
            canopy.inflation_time = p.inflation_time;
            canopies_g.push_back(canopy);
        }
        // A product starts at its release; a stage's separation and jettison are its own,
        // within its flight.
        const double release = record.calc_start_time;
        const auto within = [&](double time) {
            return time >= release && time <= record.calc_end_time;
        };
        const bool separates = record.following_stage_exist && within(record.separation_time);
        const bool jettisons = record.dump_exist && within(record.dump_separation_time);
        event_at(Trigger::separation, dumping_product ? release
                                      : separates     ? record.separation_time
                                                      : never);
        event_at(Trigger::jettison, dumping_product ? release
                                    : jettisons     ? record.dump_separation_time
                                                    : never);
        RocketStage engine(record);
        const Kinematics k = kinematics(x, t);
        engine.update_from_time_and_altitude(t, k.llh[2]);
        powered_ = engine.is_powered;
        if (!powered_) trigger_by_state(t, k);
        report(t, [&](double) { return x; });
    }
    ~Recovery() { canopies_g.clear(); }
    Recovery(const Recovery&) = delete;
    Recovery& operator=(const Recovery&) = delete;

    // Opens the canopies whose opening is due at time t, and cuts away those they replace:
    // whether the drag changed.
    bool open_due(double t) {
        bool changed = false;
        for (std::size_t i = 0; i < deployments_.size(); ++i) {
            Deployment& d = deployments_[i];
            if (d.done || !(d.open_time <= t || same_time(d.open_time, t))) continue;
            d.done = true;
            changed = true;
            if (!parachutes_[i].opens) continue;
            if (parachutes_[i].replaces_earlier) {
                for (std::size_t j = 0; j < i; ++j) canopies_g[j].open = false;
            }
            canopies_g[i].open = true;
            canopies_g[i].open_time = d.open_time;
        }
        return changed;
    }

    // The next opening after time t [s], infinite while none is known.
    double next_opening(double t) const {
        double next = never;
        for (const Deployment& d : deployments_) {
            if (!d.done && d.open_time > t && !same_time(d.open_time, t)) {
                next = std::min(next, d.open_time);
            }
        }
        return next;
    }

    // After a step whose end the integrator's record `trial` evaluated: the triggers within it,
    // and the earliest opening they bring within it (infinite when none), to which the step is
    // to be flown again.
    double triggers_within(const DenseStepper& stepper, const RocketStage& trial) {
        if (parachutes_.empty()) return never;
        const double t = stepper.current_time();
        if (powered_ && !trial.is_powered) {
            RocketStage engine(record_);
            event_at(Trigger::burnout, engine_change_time(engine, stepper, trial));
        }
        powered_ = trial.is_powered;
        double earliest = opening_before(t);
        if (powered_) return earliest;
        // The dense output holds beyond the earliest opening no more: a state trigger after it
        // is found again on the steps flown with the canopy open.
        StateVector x;
        const Kinematics end = kinematics(stepper.current_state(), t);
        found_.clear();
        for (std::size_t i = 0; i < parachutes_.size(); ++i) {
            if (deployments_[i].trigger_time < never || !fires(parachutes_[i], end)) continue;
            found_.emplace_back(bisect(stepper.previous_time(), t,
                                       [&](double time) {
                                           stepper.calc_state(time, x);
                                           return fires(parachutes_[i], kinematics(x, time));
                                       }),
                                i);
        }
        std::sort(found_.begin(), found_.end());
        for (const auto& [at, i] : found_) {
            if (at > earliest) break;
            set_trigger(i, at);
            earliest = opening_before(t);
        }
        return earliest;
    }

    // The events up to the end of an accepted step, from its dense output.
    void report_step(const DenseStepper& stepper) {
        if (parachutes_.empty()) return;
        report(stepper.current_time(), [&](double at) {
            StateVector x;
            stepper.calc_state(std::max(at, stepper.previous_time()), x);
            return x;
        });
    }

    // The end of the flight at state x, time t: the descent rate under the last canopy, and
    // the events into the path's report, before the path finishes it.
    void finish(FlownPath& path, const StateVector& x, double t) {
        if (parachutes_.empty()) return;
        end_descent_rate_ = kinematics(x, t).vel_NED[2];
        close_descent(end_descent_rate_);
        hand_events(path);
    }
    // The events so far into the path's report; at an error that ends the flight, the descent
    // rate under the last canopy stays unknown (null).
    void hand_events(FlownPath& path) {
        for (picojson::object& event : events_) path.add_event(std::move(event));
        events_.clear();
    }
    // The descent rate at the end, in the report's end.
    void close(FlightReport& report) const {
        if (!parachutes_.empty()) report.end["descent_rate_m_s"] = number(end_descent_rate_);
    }

private:
    // The earliest opening to come before time t [s], infinite when none.
    double opening_before(double t) const {
        double earliest = never;
        for (const Deployment& d : deployments_) {
            if (!d.done && d.open_time < t && !same_time(d.open_time, t)) {
                earliest = std::min(earliest, d.open_time);
            }
        }
        return earliest;
    }

    // Whether the state k is past the trigger of an apogee or altitude parachute: descending,
    // below its altitude.
    bool fires(const Parachute& p, const Kinematics& k) const {
        const bool descending = k.vel_NED[2] > 0;
        switch (p.trigger) {
            case Trigger::apogee:
                return descending;
            case Trigger::altitude_above_ground:
                return descending && k.llh[2] - ground_altitude_ <= p.trigger_altitude;
            case Trigger::altitude_above_ellipsoid:
                return descending && k.llh[2] <= p.trigger_altitude;
            default:
                return false;
        }
    }

    void trigger_by_state(double t, const Kinematics& k) {
        for (std::size_t i = 0; i < parachutes_.size(); ++i) {
            if (deployments_[i].trigger_time == never && fires(parachutes_[i], k)) {
                set_trigger(i, t);
            }
        }
    }

    // The event of the event triggers `trigger` happened at time t [s].
    void event_at(Trigger trigger, double t) {
        if (t == never) return;
        for (std::size_t i = 0; i < parachutes_.size(); ++i) {
            if (parachutes_[i].trigger == trigger && deployments_[i].trigger_time == never) {
                set_trigger(i, t + parachutes_[i].trigger_delay);
            }
        }
    }

    // Parachute i triggers at time t [s]; the one after it may count from its opening.
    void set_trigger(std::size_t i, double t) {
        Deployment& d = deployments_[i];
        d.trigger_time = t;
        d.open_time = t + parachutes_[i].lag;
        pending_.push_back({t, made_++, "parachute trigger", i});
        pending_.push_back({d.open_time, made_++,
                            parachutes_[i].opens ? "parachute opening" : "parachute failure", i});
        std::sort(pending_.begin(), pending_.end());
        const std::size_t next = i + 1;
        if (next < parachutes_.size() && parachutes_[next].trigger == Trigger::previous_parachute &&
            deployments_[next].trigger_time == never) {
            set_trigger(next, d.open_time + parachutes_[next].trigger_delay);
        }
    }

    // The pending events up to time t, each at the state `state_at` gives for its time.
    template <class StateAt>
    void report(double t, StateAt state_at) {
        std::size_t n = 0;
        while (n < pending_.size() && (pending_[n].t <= t || same_time(pending_[n].t, t))) {
            const Pending& p = pending_[n++];
            const StateVector x = state_at(p.t);
            picojson::object event = event_object(p.event, record_, x, p.t);
            event["parachute"] = picojson::value(parachutes_[p.parachute].name);
            if (std::strcmp(p.event, "parachute opening") == 0) {
                close_descent(kinematics(x, p.t).vel_NED[2]);
                event["descent_rate_m_s"] = picojson::value();
                last_opening_ = events_.size();
            }
            events_.push_back(std::move(event));
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // The descent under the canopy opened last ends at this rate [m/s] (down positive).
    void close_descent(double rate) {
        if (last_opening_ < events_.size()) {
            events_[last_opening_]["descent_rate_m_s"] = number(rate);
        }
        last_opening_ = std::numeric_limits<std::size_t>::max();
    }

    const RocketStage& record_;
    const Parachutes& parachutes_;
    const double ground_altitude_;  // the launch site's height above the ellipsoid [m]
    std::vector<Deployment> deployments_;
    std::vector<Pending> pending_;                       // in time order
    std::size_t made_ = 0;                               // pending events made
    std::vector<std::pair<double, std::size_t>> found_;  // state triggers of a step, by time
    std::vector<picojson::object> events_;
    std::size_t last_opening_ = std::numeric_limits<std::size_t>::max();
    bool powered_ = false;
    double end_descent_rate_ = 0.0;  // [m/s]
};

// The end of a flight at state x: at its impact, or airborne at its end time.
void finish_flight(FlownPath& path, Recovery& recovery, FlightReport& report, const StateVector& x,
                   double end_time) {
    recovery.finish(path, x, path.landed() ? path.impact_time() : end_time);
    path.finish(x, end_time);
    recovery.close(report);
}

// The times [s] within a segment where a table that the derivative reads by time has a
// breakpoint: the thrust and Isp tables on the stage's clock, the attitude and the centre of
// gravity on the flight's. The derivative has a kink there, which a step across it integrates
// with an error its own estimate does not see (a burn's mass off by 5e-8 of itself, tens of
// times the tolerance), so that no step passes one.
class Kinks {
public:
    Kinks(const RocketStage& record, double t_start, double t_end) {
        const auto add = [&](bool exists, const Table& table, double origin, double scale) {
            if (!exists) return;
            const Matrix& rows = table.get();
            for (Eigen::Index i = 0; i < rows.rows(); ++i) {
                const double t = origin + rows(i, 0) / scale;
                if (t > t_start && t < t_end) times_.push_back(t);
            }
        };
        const double stage_clock = record.previous_separation_time;
        add(record.thrust_file_exist, record.thrust_table, stage_clock, record.thrust_coefficient);
        add(record.Isp_file_exist, record.Isp_table, stage_clock, record.thrust_coefficient);
        add(record.attitude_file_exist, record.attitude_table, 0.0, 1.0);
        add(record.consider_neutrality, record.CG_controller_table, 0.0, 1.0);
        std::sort(times_.begin(), times_.end());
    }

    // The first kink after time t, infinite when none is left; one that t reached within a few
    // units in the last place is passed.
    double next_after(double t) const {
        auto next = std::upper_bound(times_.begin(), times_.end(), t);
        while (next != times_.end() && same_time(*next, t)) ++next;
        return next == times_.end() ? std::numeric_limits<double>::infinity() : *next;
    }

private:
    std::vector<double> times_;
};

// Integrates one segment from t_start to t_end, observing t_start and every t_start + k dt that
// does not exceed t_end by more than one machine epsilon, each from the dense output of a step
// that covers it. No step ends beyond t_end, and the state is left integrated exactly to t_end,
// or to the ground crossing that ends the flight (no output time after it is observed).
// The step attempts evaluate one copy of the record, made at the start of the segment, handed
// to the integrator by reference: an evaluation writes every member it reads before reading it,
// so this flies exactly as a fresh copy per attempt would, without a copy of the record's tables
// and texts per attempt.
void integrate_segment(DenseStepper stepper, const RocketStage& system, StateVector& x,
                       double t_start, double t_end, double dt, CsvObserver& observer,
                       FlownPath& path, Recovery& recovery) {
    constexpr double epsilon = std::numeric_limits<double>::epsilon();
    observer(x, t_start);
    if (!(t_end > t_start)) return;

    // A step aimed at t_end lands within a few units in the last place of it.
    const double end_tolerance = 4 * epsilon * std::max(1.0, std::abs(t_end));
    bool at_end = false;
    RocketStage trial(system);
    trial.derivative_only = true;
    const Kinks kinks(system, t_start, t_end);
    auto step = [&] {
        const double now = stepper.current_time();
        // A canopy that opens here changes the derivative the step starts from; no step
        // passes the next opening, nor the next kink.
        const bool opened = recovery.open_due(now);
        const double remaining =
            std::min({t_end, recovery.next_opening(now), kinks.next_after(now)}) - now;
        if (opened || stepper.current_time_step() >= remaining) {
            const StateVector x_now = stepper.current_state();  // not the stepper's own storage
            stepper.initialize(x_now, now, std::min(stepper.current_time_step(), remaining));
        }
        stepper.do_step(std::ref(trial));
        // A trigger within the step whose canopy opens before its end: the step is flown
        // again, up to that opening.
        for (double opening;
             (opening = recovery.triggers_within(stepper, trial)) < stepper.current_time();) {
            const StateVector x_before = stepper.previous_state();
            const double t_before = stepper.previous_time();
            if (recovery.open_due(t_before)) {
                stepper.initialize(x_before, t_before, stepper.current_time() - t_before);
            } else {
                stepper.initialize(x_before, t_before, opening - t_before);
            }
            stepper.do_step(std::ref(trial));
        }
        recovery.report_step(stepper);
        at_end = t_end - stepper.current_time() <= end_tolerance;
        path.accept(stepper, trial);
    };

    stepper.initialize(x, t_start, std::min(dt, t_end - t_start));
    StateVector x_out{};
    for (long long k = 1;; ++k) {
        const double t_out = t_start + static_cast<double>(k) * dt;
        if (t_out - t_end > epsilon) break;
        // Many output times may lie within one step.
        if (k % 4096 == 0) stop_if_asked();
        while (!at_end && !path.landed() && stepper.current_time() < t_out) step();
        if (path.landed() && t_out > path.impact_time()) break;
        // Without rows kept the writer reads no state: none is interpolated for it.
        if (observer.keeps_rows()) stepper.calc_state(t_out, x_out);
        observer(x_out, t_out);
    }
    while (!at_end && !path.landed()) step();
    if (path.landed()) {
        stepper.calc_state(path.impact_time(), x);
    } else {
        x = stepper.current_state();
    }
}

// Evaluates the equations of motion at a segment end t with the state integrated there, so
// that the separation and jettison captures hold the true state at their time rather than an
// intermediate stage of the last step. Below the ground nothing is captured and an earlier
// capture stays.
void capture_at_boundary(const RocketStage& stage, const StateVector& x, double t) {
    const bool separation = t == stage.separation_time;
    const bool dump = t == stage.dump_separation_time;
    const bool saved_separation = flag_separation_g;
    const bool saved_dump = flag_dump_g;
    if (separation) flag_separation_g = false;
    if (dump) flag_dump_g = false;
    RocketStage system(stage);
    system.on_flown_path = true;
    StateVector dxdt;
    system(x, dxdt, t);
    if (separation && !flag_separation_g) flag_separation_g = saved_separation;
    if (dump && !flag_dump_g) flag_dump_g = saved_dump;
}

void print_impact_point(int stage_number, const char* label) {
    console() << std::string(43, ' ') << "\r" << std::flush;
    console() << stage_number << label << std::fixed << std::setprecision(6) << impact_point_g[0]
              << "\t" << impact_point_g[1] << std::endl;
    impact_point_g << 0.0, 0.0;
}

// Mass, ECI position and velocity at the start of a flight.
StateVector initial_state(const RocketStage& record) {
    StateVector x{};
    x[0] = record.mass_initial;
    for (int j = 0; j < 3; ++j) x[1 + j] = record.pos_ECI_init[j];
    for (int j = 0; j < 3; ++j) x[4 + j] = record.vel_ECI_init[j];
    return x;
}

// The name of a flight's trajectory file in the output folder.
std::string trajectory_file(const RocketStage& record, const char* suffix) {
    return record.name.get() + "_dynamics_" + std::to_string(record.stage_number) + suffix + ".csv";
}

void report_product_not_flown(const RocketStage& stage, double t) {
    console() << "stage " << stage.stage_number
              << " dumping product not flown: the stage was below the ground at its jettison time "
              << seconds(t) << std::endl;
}

// Errors of the integration library and of table or file access name the flight they ended.
template <class Flight>
void fly(const FlightReport& report, Flight flight) {
    try {
        flight();
    } catch (const FlightStop&) {
        throw;
    } catch (const RunStopped&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(report.name + ": " + e.what());
    }
}

// The trajectory writer of one flight, for the run's row sink.
std::unique_ptr<CsvObserver> make_writer(RowSink sink, const OutputFolder& output,
                                         const std::string& file, FlightReport& report) {
    switch (sink) {
        case RowSink::file:
            report.trajectory_file = output.recorded(file);
            return std::make_unique<CsvObserver>(output.file(file));
        case RowSink::memory:
            return std::make_unique<CsvObserver>(&report.row_values);
        case RowSink::none:
            break;
    }
    return std::make_unique<CsvObserver>(nullptr);
}

// A flight's report from its start; until the flight ends, its end is an error there.
FlightReport& new_report(std::vector<FlightReport>& flights, const RocketStage& record,
                         bool dumping_product, const StateVector& x) {
    FlightReport& report = flights.emplace_back();
    report.stage = record.stage_number;
    report.dumping_product = dumping_product;
    report.name = "stage " + std::to_string(record.stage_number) +
                  (dumping_product ? " dumping product" : "");
    report.start = state_object(record, x, record.calc_start_time);
    report.end = report.start;
    report.end["kind"] = picojson::value("error");
    return report;
}

// Runs `integration` on the flight's path; a flight ended by an error still reports how far
// it got.
template <class Integration>
void record_flight(FlightReport& report, FlownPath& path, Recovery& recovery,
                   const CsvObserver& writer, Integration integration) {
    try {
        integration();
    } catch (...) {
        report.rows = writer.rows;
        recovery.hand_events(path);
        path.fail();
        throw;
    }
    report.rows = writer.rows;
}

}  // namespace

namespace {
thread_local std::ostream* console_stream = nullptr;
thread_local std::ostream* warning_stream = nullptr;
thread_local StopCheck stop_check = nullptr;

std::string signal_name(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGPIPE:
            return "SIGPIPE";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(number);
    }
}
}  // namespace

StopScope::StopScope(StopCheck check) : previous_(stop_check) { stop_check = check; }
StopScope::~StopScope() { stop_check = previous_; }

void stop_if_asked() {
    if (stop_check == nullptr) return;
    const int number = stop_check();
    if (number != 0) throw RunStopped("stopped by " + signal_name(number), number);
}

std::ostream& console() { return console_stream ? *console_stream : std::cout; }
std::ostream& warnings() { return warning_stream ? *warning_stream : std::cerr; }

ConsoleScope::ConsoleScope(std::ostream& out, std::ostream& warnings)
    : previous_out_(console_stream), previous_warnings_(warning_stream) {
    console_stream = &out;
    warning_stream = &warnings;
}
ConsoleScope::~ConsoleScope() {
    console_stream = previous_out_;
    warning_stream = previous_warnings_;
}

void Rocket::flight_simulation() {
    // A thread may fly several vehicles one after another: each run starts afresh.
    max_alt_g = 0.0;
    max_downrange_g = 0.0;
    impact_point_g << 0.0, 0.0;
    flights.clear();
    dumping_products.clear();
    const DenseStepper stepper = configured_stepper();
    std::string above_table;
    if (!stages.empty() && row_sink == RowSink::file) {
        output.create();
    }

    for (std::size_t i = 0; i < stages.size(); ++i) {
        RocketStage& stage = stages[i];
        flag_separation_g = false;
        flag_separation_mass_reduce_g = false;
        flag_dump_g = false;
        flag_impact_g = false;

        if (i == 0) {
            stage.pos_ECI_init = posECI_init(stage.posLLH_init);
            stage.vel_ECI_init = velECI_init(stage.vel_NED_init, stage.posLLH_init);
            stage.previous_separation_time = 0.0;
            stage.calc_start_time = 0.0;
        } else {
            stage.pos_ECI_init = posECI_init_g;
            stage.vel_ECI_init = velECI_init_g;
            stage.previous_separation_time = stages[i - 1].separation_time;
            stage.calc_start_time = stages[i - 1].separation_time;
        }

        const double t0 = stage.calc_start_time;
        // Kept for compatibility: the boundary after the burn is t0 plus the sum of the burn
        // keys, which is the burn end only when the burn start time is 0 (existing vehicles
        // place their rows and events on it). Pinned by
        // Flight.SegmentBoundaryAtTheSumOfTheBurnKeys.
        std::array<double, 5> boundaries = {t0, stage.dump_separation_time,
                                            t0 + stage.burn_start_time + stage.burn_end_time,
                                            stage.separation_time, stage.calc_end_time};
        std::sort(boundaries.begin(), boundaries.end());
        for (double& boundary : boundaries) boundary = std::min(boundary, stage.calc_end_time);

        StateVector x = initial_state(stage);
        FlightReport& report = new_report(flights, stage, false, x);
        fly(report, [&] {
            const auto writer = make_writer(row_sink, output, trajectory_file(stage, ""), report);
            CsvObserver& observer = *writer;
            observer.deep_copy(stage);
            flag_duplicate = false;
            FlownPath path(stage, report, x, t0, above_table);
            Recovery recovery(stage, false, x, t0);
            record_flight(report, path, recovery, observer, [&] {
                bool jettisoned = false;
                bool separated = false;
                for (int k = 1; k <= 4; ++k) {
                    const double t_end = boundaries[k];
                    if (!path.landed()) {
                        integrate_segment(stepper, stage, x, boundaries[k - 1], t_end,
                                          stage.time_step_output, observer, path, recovery);
                    }
                    if (path.landed()) {
                        // The flight ended at the ground: nothing is left to separate or
                        // jettison.
                        if (t_end == stage.dump_separation_time && !jettisoned) {
                            jettisoned = true;
                            report_product_not_flown(stage, t_end);
                        }
                        continue;
                    }
                    if (t_end == stage.separation_time || t_end == stage.dump_separation_time) {
                        capture_at_boundary(stage, x, t_end);
                    }
                    if (t_end == stage.separation_time && flag_separation_g && !separated) {
                        separated = true;
                        path.add_event(event_with_iip("separation", stage, x, t_end));
                    }
                    // The spent stage flies on without the stages above it; the last record has
                    // none to lose.
                    if (t_end == stage.separation_time && !flag_separation_mass_reduce_g &&
                        i + 1 < stages.size()) {
                        flag_separation_mass_reduce_g = true;
                        x[0] -= stages[i + 1].mass_initial;
                        path.mass_dropped(x, t_end);
                    }
                    if (t_end == stage.dump_separation_time && !jettisoned) {
                        jettisoned = true;
                        // A stage already on the ground has no jettison state to start from.
                        if (flag_dump_g) {
                            path.add_event(event_with_iip("jettison", stage, x, t_end));
                            dumping_products.emplace_back(stage, posECI_dump_init_g,
                                                          velECI_dump_init_g);
                            dumping_products.back().stage_number = stage.stage_number;
                            x[0] -= stage.dump_mass;
                            path.mass_dropped(x, t_end);
                        } else {
                            report_product_not_flown(stage, t_end);
                        }
                    }
                    // The next segment starts at t_end: its first row is a duplicate only if
                    // this segment already wrote a row there (t_end on the output grid).
                    flag_duplicate = same_time(observer.last_row_time, t_end);
                }
                finish_flight(path, recovery, report, x, boundaries[4]);
            });
        });
        print_impact_point(stage.stage_number, " stage impact point [deg]:\t");

        if (!stage.following_stage_exist || i + 1 >= stages.size()) break;
        if (!flag_separation_g) {
            const bool after_end = stage.separation_time > stage.calc_end_time;
            console() << "stage " << stage.stage_number + 1 << " not flown: stage "
                      << stage.stage_number << " did not reach its separation time "
                      << seconds(stage.separation_time)
                      << (after_end ? " before its end time " + seconds(stage.calc_end_time)
                                    : " above the ground")
                      << std::endl;
            break;
        }
    }

    for (const RocketStage& product : dumping_products) {
        flag_impact_g = false;
        flag_duplicate = false;
        StateVector x = initial_state(product);
        FlightReport& report = new_report(flights, product, true, x);
        fly(report, [&] {
            const auto writer =
                make_writer(row_sink, output, trajectory_file(product, "_dump"), report);
            writer->deep_copy(product);
            FlownPath path(product, report, x, product.calc_start_time, above_table);
            Recovery recovery(product, true, x, product.calc_start_time);
            record_flight(report, path, recovery, *writer, [&] {
                integrate_segment(stepper, product, x, product.calc_start_time,
                                  product.calc_end_time, product.time_step_output, *writer, path,
                                  recovery);
                finish_flight(path, recovery, report, x, product.calc_end_time);
            });
        });
        print_impact_point(product.stage_number, " stage dumping product impact point [deg]:\t");
    }

    if (!above_table.empty()) warnings() << "warning: " << above_table << std::endl;
    console() << std::fixed << std::setprecision(0);
    console() << "max altitude[m]:\t" << max_alt_g << std::endl;
    console() << "max downrange[m]:\t" << max_downrange_g << std::endl;
    console() << "Simulation Success!" << std::endl;
}
