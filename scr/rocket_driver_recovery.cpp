// The parachutes of one flight: their triggers, openings and failures, and the events of each.
#include <algorithm>
#include <cstring>

#include "rocket_driver_internal.hpp"

namespace driver {

// Turns parachute triggers into timed events and switches the shared canopies_g entries from which
// the equations of motion take their drag. The constructor sets the triggers already known at the
// start; after a step, triggers_within finds burnout and state triggers and returns an opening the
// step ran past, while open_due opens the canopies that have fallen due. Each trigger passes
// through set_trigger, whose pending events wait until report gives them a state. finish must run
// before close, which writes the descent rate that finish stored.
Recovery::Recovery(const RocketStage& record, bool dumping_product, const StateVector& x, double t)
    : record_(record),
      parachutes_(record.parachutes),
      ground_altitude_(record.posLLH_init[2]),
      deployments_(parachutes_.size()) {
    // canopies_g outlives a flight on its thread, so it is emptied even when there are no
    // parachutes; canopy_drag then returns zero.
    canopies_g.clear();
    if (parachutes_.empty()) return;
    for (const Parachute& p : parachutes_) {
        Canopy canopy;
        canopy.drag_area = p.drag_area;
        canopy.inflation_time = p.inflation_time;
        // Canopies, parachutes and deployments share one index, on which open_due relies.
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
    // With the engine off at the start a state trigger may already hold; there is no step to
    // search, so it is dated at t itself.
    if (!powered_) trigger_by_state(t, k);
    report(t, [&](double) { return x; });
}

bool Recovery::open_due(double t) {
    bool changed = false;
    for (std::size_t i = 0; i < deployments_.size(); ++i) {
        Deployment& d = deployments_[i];
        if (d.done || !(d.open_time <= t || same_time(d.open_time, t))) continue;
        d.done = true;
        changed = true;
        // A failed parachute is done and counts as a change, but it touches no canopy, not even
        // the earlier ones it would have replaced.
        if (!parachutes_[i].opens) continue;
        if (parachutes_[i].replaces_earlier) {
            for (std::size_t j = 0; j < i; ++j) canopies_g[j].open = false;
        }
        canopies_g[i].open = true;
        // The planned time rather than t, because canopy_drag_area counts the inflation from it.
        canopies_g[i].open_time = d.open_time;
    }
    return changed;
}

double Recovery::next_opening(double t) const {
    double next = never;
    for (const Deployment& d : deployments_) {
        // An opening at t, within same_time, is left to open_due, so the result always lies ahead
        // of t.
        if (!d.done && d.open_time > t && !same_time(d.open_time, t)) {
            next = std::min(next, d.open_time);
        }
    }
    return next;
}

double Recovery::triggers_within(const DenseStepper& stepper, const RocketStage& trial) {
    if (parachutes_.empty()) return never;
    const double t = stepper.current_time();
    // powered_ still holds the engine's state from before this step, so the two flags together
    // show a burnout inside it; updating powered_ first would lose that trigger.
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
        // The condition holds at the step's end, so the bisection on the interpolated state looks
        // for the moment it began to hold.
        found_.emplace_back(bisect(stepper.previous_time(), t,
                                   [&](double time) {
                                       stepper.calc_state(time, x);
                                       return fires(parachutes_[i], kinematics(x, time));
                                   }),
                            i);
    }
    std::sort(found_.begin(), found_.end());
    for (const auto& [at, i] : found_) {
        // In a step from 100 to 110 s with triggers at 103 s (lag 2 s) and 107 s, the first makes
        // earliest 105 s and the second stays unset.
        if (at > earliest) break;
        set_trigger(i, at);
        earliest = opening_before(t);
    }
    return earliest;
}

void Recovery::report_step(const DenseStepper& stepper) {
    if (parachutes_.empty()) return;
    report(stepper.current_time(), [&](double at) {
        StateVector x;
        // An event dated before the step takes the state at the step's start, as the dense output
        // is meant for the step alone.
        stepper.calc_state(std::max(at, stepper.previous_time()), x);
        return x;
    });
}

void Recovery::finish(FlownPath& path, const StateVector& x, double t) {
    if (parachutes_.empty()) return;
    end_descent_rate_ = kinematics(x, t).vel_NED[2];
    // No later opening will end the last descent, so the final rate closes it, before hand_events
    // empties the list that last_opening_ indexes.
    close_descent(end_descent_rate_);
    hand_events(path);
}

void Recovery::hand_events(FlownPath& path) {
    for (picojson::object& event : events_) path.add_event(std::move(event));
    events_.clear();
}

void Recovery::close(FlightReport& report) const {
    if (!parachutes_.empty()) report.end["descent_rate_m_s"] = number(end_descent_rate_);
}

double Recovery::opening_before(double t) const {
    double earliest = never;
    for (const Deployment& d : deployments_) {
        if (!d.done && d.open_time < t && !same_time(d.open_time, t)) {
            earliest = std::min(earliest, d.open_time);
        }
    }
    return earliest;
}

bool Recovery::fires(const Parachute& p, const Kinematics& k) const {
    // The third NED component points down, so a positive value means falling; level flight fires
    // nothing.
    const bool descending = k.vel_NED[2] > 0;
    switch (p.trigger) {
        case Trigger::apogee:
            return descending;
        case Trigger::altitude_above_ground:
            // With a launch point at 50 m and a trigger altitude of 1500 m, this holds from 1550 m
            // downwards.
            return descending && k.llh[2] - ground_altitude_ <= p.trigger_altitude;
        case Trigger::altitude_above_ellipsoid:
            return descending && k.llh[2] <= p.trigger_altitude;
        default:
            return false;
    }
}

void Recovery::trigger_by_state(double t, const Kinematics& k) {
    for (std::size_t i = 0; i < parachutes_.size(); ++i) {
        if (deployments_[i].trigger_time == never && fires(parachutes_[i], k)) {
            set_trigger(i, t);
        }
    }
}

void Recovery::event_at(Trigger trigger, double t) {
    if (t == never) return;
    for (std::size_t i = 0; i < parachutes_.size(); ++i) {
        if (parachutes_[i].trigger == trigger && deployments_[i].trigger_time == never) {
            // The delay is added here for events; state triggers reach set_trigger without one.
            set_trigger(i, t + parachutes_[i].trigger_delay);
        }
    }
}

void Recovery::set_trigger(std::size_t i, double t) {
    Deployment& d = deployments_[i];
    d.trigger_time = t;
    d.open_time = t + parachutes_[i].lag;
    // made_ numbers the entries as they are created, since std::sort by itself keeps no order
    // among equal times.
    pending_.push_back({t, made_++, "parachute trigger", i});
    pending_.push_back({d.open_time, made_++,
                        parachutes_[i].opens ? "parachute opening" : "parachute failure", i});
    std::sort(pending_.begin(), pending_.end());
    const std::size_t next = i + 1;
    if (next < parachutes_.size() && parachutes_[next].trigger == Trigger::previous_parachute &&
        deployments_[next].trigger_time == never) {
        // A trigger at 100 s with a lag of 2 s opens at 102 s; a delay of 5 s then triggers the
        // next parachute at 107 s. The chain follows open_time, so a failed parachute passes it on
        // too.
        set_trigger(next, d.open_time + parachutes_[next].trigger_delay);
    }
}

template <class StateAt>
void Recovery::report(double t, StateAt state_at) {
    std::size_t n = 0;
    while (n < pending_.size() && (pending_[n].t <= t || same_time(pending_[n].t, t))) {
        const Pending& p = pending_[n++];
        const StateVector x = state_at(p.t);
        picojson::object event = event_object(p.event, record_, x, p.t);
        event["parachute"] = picojson::value(parachutes_[p.parachute].name);
        if (std::strcmp(p.event, "parachute opening") == 0) {
            // The fall rate at this opening completes the previous opening's event: it is the rate
            // reached before this canopy acts.
            close_descent(kinematics(x, p.t).vel_NED[2]);
            event["descent_rate_m_s"] = picojson::value();
            // This is the index the event gets from the push_back below; its rate stays null until
            // close_descent fills it.
            last_opening_ = events_.size();
        }
        events_.push_back(std::move(event));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

void Recovery::close_descent(double rate) {
    if (last_opening_ < events_.size()) {
        events_[last_opening_]["descent_rate_m_s"] = number(rate);
    }
    // No list size exceeds the largest size_t, so this value marks that no opening is waiting for
    // its rate.
    last_opening_ = std::numeric_limits<std::size_t>::max();
}

}  // namespace driver
