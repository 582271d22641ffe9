// The flown path of one flight, seen through the integrator's accepted steps: its events (the
// burn changes, the apogee, the ground crossing that ends it), the run's maxima, and the checks
// that its state stays a state.
#include <algorithm>
#include <boost/math/tools/minima.hpp>
#include <cstdint>

#include "rocket_driver_internal.hpp"

namespace driver {

namespace {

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

// Within one step a quantity moves by far less than a tenth of itself: a turn of its samples
// below this share of its largest value so far holds no larger one. This leaves alone the
// turns of a quantity's rounding noise on a coast in vacuum.
constexpr double turn_share = 0.9;

}  // namespace

double engine_change_time(RocketStage& engine, const DenseStepper& stepper,
                          const RocketStage& at_end) {
    const bool lit = at_end.is_powered;
    const double altitude = at_end.posLLH_[2];
    return bisect(stepper.previous_time(), stepper.current_time(), [&](double time) {
        engine.update_from_time_and_altitude(time, altitude);
        return engine.is_powered == lit;
    });
}

double dynamic_pressure_of(const RocketStage& at) { return at.dynamic_pressure; }
double sensed_acceleration(const RocketStage& at) {
    return (at.acc_ECI - at.dcmNED2ECI_ * at.gravity_vector_NEDframe).norm();
}

FlownPath::FlownPath(const RocketStage& record, FlightReport& report, const StateVector& x,
                     double t, std::string& above_table)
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

void FlownPath::accept(const DenseStepper& stepper, const RocketStage& trial) {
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
    stopped_ = t > stop_after_ && apogee_passed_ && !powered_;
}

void FlownPath::end_ascent(const DenseStepper& step, double t_end) {
    for (Tracked* k : {&q_, &acc_}) {
        if (has_previous_ && k->samples.rising()) {
            search(*k, previous_, previous_.current_time());
        }
        search(*k, step, t_end);
        k->ascent = k->flight;
    }
}

void FlownPath::follow_peaks(const DenseStepper* step, const RocketStage& at, const StateVector& x,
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

void FlownPath::search(Tracked& k, const DenseStepper& step, double t_end) {
    StateVector x;
    const Sample best = largest_on(step.previous_time(), t_end, [&](double t) {
        step.calc_state(t, x);
        return k.of(probed(x, t));
    });
    if (!(best.value > k.flight.value)) return;
    step.calc_state(best.t, x);
    k.flight = {best.value, probed(x, best.t).mach_number, best.t, x};
}

const RocketStage& FlownPath::probed(const StateVector& x, double t) {
    probe_.evaluate_position(x);
    probe_.evaluate_environment_and_mode(x, t);
    return probe_;
}

void FlownPath::warn_above_table() {
    above_table_ = report_.name + " rises above the top row of atmosphere table \"" +
                   record_.atmosphere_file_name.get() + "\" (" +
                   with_unit(record_.atmosphere.top_altitude, " m") +
                   "): above it flies the 1976 standard atmosphere scaled to that row's air" +
                   (record_.atmosphere.has_wind ? ", in that row's wind" : "");
}

void FlownPath::consider_apogee(const StateVector& x, double t, double altitude) {
    max_alt_g = std::max(max_alt_g, altitude);
    if (std::isnan(apogee_t_) || altitude > apogee_altitude_) {
        apogee_altitude_ = altitude;
        apogee_x_ = x;
        apogee_t_ = t;
    }
}

void FlownPath::consider_range(double downrange) {
    if (downrange > max_downrange_g) max_downrange_g = downrange;  // never NaN
}

void FlownPath::locate_farthest(const DenseStepper& stepper, double range) {
    if (has_previous_ && range_.turns_at(range)) {
        consider_range(farthest_on(previous_));
        consider_range(farthest_on(stepper));
    }
    consider_range(range);
    range_.add(range);
}

double FlownPath::farthest_on(const DenseStepper& step) const {
    StateVector x;
    return largest_on(step.previous_time(), step.current_time(),
                      [&](double t) {
                          step.calc_state(t, x);
                          return range_from(launch_ECEF_, Vector3d(x[1], x[2], x[3]), t);
                      })
        .value;
}

const RocketStage& FlownPath::evaluated_as_flown(const StateVector& x, double t) {
    scratch_.evaluate_position(x);
    scratch_.evaluate_environment_and_mode(x, t);
    return scratch_;
}

void FlownPath::locate_burn_change(const DenseStepper& stepper, const RocketStage& at_end) {
    const bool lit = at_end.is_powered;
    RocketStage engine(record_);
    const double t = engine_change_time(engine, stepper, at_end);
    StateVector x;
    stepper.calc_state(t, x);
    picojson::object event =
        lit ? event_object("burn start", record_, x, t) : event_with_iip("burnout", record_, x, t);
    if (!lit && engine.propellant_burned(t)) {
        event["cause"] = picojson::value("propellant depletion");
    }
    add_event(event);
    if (!lit) end_ascent(stepper, t);
    powered_ = lit;
}

double FlownPath::locate_apogee(const DenseStepper& stepper) {
    StateVector x;
    const double t = bisect(stepper.previous_time(), stepper.current_time(), [&](double time) {
        stepper.calc_state(time, x);
        return -kinematics(x, time).vel_NED[2] <= 0;
    });
    stepper.calc_state(t, x);
    consider_apogee(x, t, kinematics(x, t).llh[2]);
    return t;
}

void FlownPath::report_mass(double mass, double t) {
    throw std::runtime_error("the mass fell to " + with_unit(mass, " kg") +
                             " at t = " + seconds(t));
}

void FlownPath::locate_impact(const DenseStepper& stepper) {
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

void FlownPath::report_non_finite(const DenseStepper& stepper) const {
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

const char* FlownPath::non_finite_part(const StateVector& v, const char* mass, const char* position,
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

}  // namespace driver
