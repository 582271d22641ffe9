// What the files of a vehicle's flight share: the integrator, the report's values of a state,
// the flown path of one flight (rocket_driver_path.cpp, its end in rocket_driver_report.cpp) and
// its parachutes (rocket_driver_recovery.cpp).
#pragma once

#include <algorithm>
#include <boost/numeric/odeint.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rocket.hpp"

namespace driver {

namespace odeint = boost::numeric::odeint;

using Dopri5 = odeint::runge_kutta_dopri5<StateVector>;
using ControlledStepper = odeint::controlled_runge_kutta<Dopri5>;
using DenseStepper = odeint::dense_output_runge_kutta<ControlledStepper>;

// Position and ground-relative velocity of a state, as the run report gives them.
struct Kinematics {
    Vector3d llh;      // [deg, deg, m]
    Vector3d vel_NED;  // relative to the rotating Earth [m/s]
};

Kinematics kinematics(const StateVector& x, double t);

// JSON has no infinities or NaN: an undefined value (the node of an equatorial orbit) is null.
picojson::value number(double v);

// A state of the summary file: time, position, downrange, speeds and mass.
picojson::object state_object(const RocketStage& record, const StateVector& x, double t);

picojson::object event_object(const char* name, const RocketStage& record, const StateVector& x,
                              double t);

// An event after which the vehicle, or a part of it, may fall unpowered: with its `iip`.
picojson::object event_with_iip(const char* name, const RocketStage& record, const StateVector& x,
                                double t);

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
                          const RocketStage& at_end);

// Output times and step ends land within a few units in the last place of a time.
inline bool same_time(double a, double b) {
    return std::abs(a - b) <=
           4 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::abs(b));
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
double dynamic_pressure_of(const RocketStage& at);
double sensed_acceleration(const RocketStage& at);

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
              std::string& above_table);

    bool landed() const { return landed_; }
    double impact_time() const { return impact_time_; }

    // Stop the flight at the first accepted state after time `after` [s] where its ascent is
    // over (past its first apogee, the engine off) and its engine burns no more after
    // `last_burn` [s]: from there, no event of its ascent can change.
    void stop_after_ascent(double after, double last_burn) {
        stop_after_ = std::max(after, last_burn);
    }
    bool stopped() const { return stopped_; }
    double last_time() const { return last_t_; }

    void add_event(picojson::object event) { events_.push_back(std::move(event)); }

    // The driver took mass off the state at time t (a separation, a jettison): a state of the
    // path of its own, where the sensed acceleration jumps.
    void mass_dropped(const StateVector& x, double t) { follow_peaks(nullptr, probed(x, t), x, t); }

    // After an accepted step. `trial` is the record of the integrator's last evaluation, which
    // the method makes at the step's end state and time (the derivative the next step starts
    // from): the flown state evaluated already. Where one of its 2-D lookups took a table's edge,
    // the state is evaluated again as flown, which ends the run with the table's error.
    void accept(const DenseStepper& stepper, const RocketStage& trial);

    // The end of the flight: its impact, or the state at its end time and the orbit it is on.
    void finish(const StateVector& x, double t);

    // A flight ended by an error: its last accepted state.
    void fail();

    // A flight flown only up to where the flights wanted of the run start from it, or up to
    // the end of its ascent: the state at time t there, and the events that happened, with
    // the ascent's largest values where it stopped after its ascent; its apogee and largest
    // values so far are not those of its flight, so none is reported.
    void cut(const StateVector& x, double t);

private:
    void close_events();

    // The events so far into the report, in time order.
    void hand_over_events();

    void add_extreme_events(const Peak& q, const Peak& acc, const char* q_event,
                            const char* acc_event);

    // The ascent lasts up to the first apogee or the last burnout, whichever is later: at
    // either, t_end within `step`, its peaks become those of the flight up to that time. The
    // part of the step before it, and the step before where its samples still grow, may hold
    // a larger value than any turn found so far.
    void end_ascent(const DenseStepper& step, double t_end);

    // A piece of the path ends at (x, t), where `at` is evaluated: the end of `step` (of the
    // impact within it), or a state of its own (the start, a drop of mass) where `step` is
    // null. Where a quantity's samples turn, its peak is searched on the dense output around
    // the turn, so that no peak depends on where the steps end.
    void follow_peaks(const DenseStepper* step, const RocketStage& at, const StateVector& x,
                      double t);

    // The largest value of a quantity on the dense output of `step` up to t_end, where it
    // exceeds the flight's so far.
    void search(Tracked& k, const DenseStepper& step, double t_end);

    // The record evaluated at a state within a step: as the integrator's trials are, so that a
    // search never ends the run at a table's edge.
    const RocketStage& probed(const StateVector& x, double t);

    // That the flight rises above the atmosphere table's top row, and the air it flies there;
    // the same text for every case of a campaign over the table.
    void warn_above_table();

    // The run's maximum altitude is that of the flown path, its apogees located on the dense
    // output included, so it does not depend on which rows are written.
    void consider_apogee(const StateVector& x, double t, double altitude);

    void consider_range(double downrange);

    // The downrange of the step end `range`: where the samples turn from growing to shrinking,
    // the farthest point is searched on the dense output of the two steps around the turn.
    void locate_farthest(const DenseStepper& stepper, double range);

    double farthest_on(const DenseStepper& step) const;

    const RocketStage& evaluated_as_flown(const StateVector& x, double t);

    // The engine lights or cuts off within the step: where, from the engine state alone.
    void locate_burn_change(const DenseStepper& stepper, const RocketStage& at_end);

    // The vertical speed changes sign within the step: the highest point on its dense output.
    double locate_apogee(const DenseStepper& stepper);

    // A burn longer than the propellant drives the mass towards zero in ever smaller steps while
    // the acceleration grows without bound: no vehicle weighs a billionth of itself.
    bool mass_ran_out(double mass) const { return mass <= 1e-9 * record_.mass_initial; }

    [[noreturn]] static void report_mass(double mass, double t);

    // The crossing of the ground on the dense output of the step, to 1 mm in altitude.
    void locate_impact(const DenseStepper& stepper);

    // Names what went non-finite first: the derivative at the start of the step, the mass that
    // ran out, or else the state at the end of the step.
    [[noreturn]] void report_non_finite(const DenseStepper& stepper) const;

    static const char* non_finite_part(const StateVector& v, const char* mass, const char* position,
                                       const char* velocity);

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
    double stop_after_ = std::numeric_limits<double>::infinity();
    bool stopped_ = false;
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
    Recovery(const RocketStage& record, bool dumping_product, const StateVector& x, double t);
    ~Recovery() { canopies_g.clear(); }
    Recovery(const Recovery&) = delete;
    Recovery& operator=(const Recovery&) = delete;

    // Opens the canopies whose opening is due at time t, and cuts away those they replace:
    // whether the drag changed.
    bool open_due(double t);

    // The next opening after time t [s], infinite while none is known.
    double next_opening(double t) const;

    // After a step whose end the integrator's record `trial` evaluated: the triggers within it,
    // and the earliest opening they bring within it (infinite when none), to which the step is
    // to be flown again.
    double triggers_within(const DenseStepper& stepper, const RocketStage& trial);

    // The events up to the end of an accepted step, from its dense output.
    void report_step(const DenseStepper& stepper);

    // The end of the flight at state x, time t: the descent rate under the last canopy, and
    // the events into the path's report, before the path finishes it.
    void finish(FlownPath& path, const StateVector& x, double t);
    // The events so far into the path's report; at an error that ends the flight, the descent
    // rate under the last canopy stays unknown (null).
    void hand_events(FlownPath& path);
    // The descent rate at the end, in the report's end.
    void close(FlightReport& report) const;

private:
    // The earliest opening to come before time t [s], infinite when none.
    double opening_before(double t) const;

    // Whether the state k is past the trigger of an apogee or altitude parachute: descending,
    // below its altitude.
    bool fires(const Parachute& p, const Kinematics& k) const;

    void trigger_by_state(double t, const Kinematics& k);

    // The event of the event triggers `trigger` happened at time t [s].
    void event_at(Trigger trigger, double t);

    // Parachute i triggers at time t [s]; the one after it may count from its opening.
    void set_trigger(std::size_t i, double t);

    // The pending events up to time t, each at the state `state_at` gives for its time.
    template <class StateAt>
    void report(double t, StateAt state_at);

    // The descent under the canopy opened last ends at this rate [m/s] (down positive).
    void close_descent(double rate);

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

}  // namespace driver
