// The run report's values of a flight: its states and events as JSON, and the end of its flown
// path (the impact, or the state and orbit at its end time) with the events in time order.
#include <algorithm>
#include <cmath>

#include "Orbit.hpp"
#include "impact_point.hpp"
#include "rocket_driver_internal.hpp"

namespace driver {

namespace {

// Converts inertial states into JSON values and closes a flight's report. kinematics gives the
// position and velocity relative to the Earth, state_object builds the common fields on it, and
// the event functions add to those. A flight path ends through finish, fail or cut: each writes
// the end state with its kind, adds the peak events that apply and passes the events on in time
// order. Since that last step moves the events out, one flight should end through just one of
// them, once.
constexpr double pi = 3.141592653589793;
constexpr double standard_gravity = 9.80665;  // [m/s2] of accelerations quoted in g
// Below these a flight's largest dynamic pressure and sensed acceleration are those of a flight
// in vacuum (the tenuous air of an orbit, the drag of a coast there): no event of the report.
constexpr double vacuum_dynamic_pressure = 10.0;                 // [Pa]
constexpr double vacuum_acceleration = 0.01 * standard_gravity;  // [m/s2]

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

}  // namespace

// The state holds mass, inertial position and inertial velocity, in that order. t sets the Earth's
// rotation angle, so x and t must belong together: the same x at another time lies at another
// longitude.
Kinematics kinematics(const StateVector& x, double t) {
    const Vector3d pos(x[1], x[2], x[3]), vel(x[4], x[5], x[6]);
    const Matrix3d eci2ecef = dcmECI2ECEF(t);
    const Vector3d llh = posLLH(posECEF(eci2ecef, pos));
    const Matrix3d eci2ned = dcmECI2NED(dcmECEF2NED(llh), eci2ecef);
    return {llh, vel_ECEF_NEDframe(eci2ned, vel, pos)};
}

picojson::value number(double v) {
    // JSON has no NaN or infinity, and picojson throws when given one, so such a value becomes
    // null.
    return std::isfinite(v) ? picojson::value(v) : picojson::value();
}

picojson::object state_object(const RocketStage& record, const StateVector& x, double t) {
    const Kinematics k = kinematics(x, t);
    // The inertial speed includes the Earth's rotation: a body at rest on the equator has about
    // 465 m/s here and zero ground speed.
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

picojson::object event_with_iip(const char* name, const RocketStage& record, const StateVector& x,
                                double t) {
    picojson::object event = event_object(name, record, x, t);
    event["iip"] = iip_object(record, x, t);
    return event;
}

void FlownPath::finish(const StateVector& x, double t) {
    picojson::object end;
    // After a landing the stored impact state is reported, and the x and t passed in are not used.
    if (landed_) {
        end = state_object(record_, impact_x_, impact_time_);
        end["kind"] = picojson::value("impact");
        const Vector3d v = kinematics(impact_x_, impact_time_).vel_NED;
        // The down component is negated so that a climb is positive: a velocity of 30 north, 40
        // east and 50 down gives atan2(-50, 50), or -45 degrees. A vertical fall gives -90 without
        // a division by zero.
        end["flight_path_angle_deg"] = number(std::atan2(-v[2], std::hypot(v[0], v[1])) * 180 / pi);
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
    // This replaces the whole end object, so a key added to it earlier is lost.
    report_.end = end;
    close_events();
}

void FlownPath::fail() {
    // A failed flight has no valid final state to pass in, so the last recorded one stands as its
    // end.
    report_.end = state_object(record_, last_x_, last_t_);
    report_.end["kind"] = picojson::value("error");
    close_events();
}

void FlownPath::cut(const StateVector& x, double t) {
    report_.end = state_object(record_, x, t);
    report_.end["kind"] = picojson::value("cut");
    // Unlike close_events, a cut adds neither the apogee nor the peaks of the whole flight, only
    // those of the ascent, and these only when stopped_ is set.
    if (stopped_) {
        add_extreme_events(q_.ascent, acc_.ascent, "ascent max dynamic pressure",
                           "ascent max acceleration");
    }
    hand_over_events();
}

void FlownPath::close_events() {
    // A NaN time means that no apogee was recorded.
    if (!std::isnan(apogee_t_)) {
        events_.push_back(event_object("apogee", record_, apogee_x_, apogee_t_));
    }
    // A flight still climbing or burning at its end has been ascending all along.
    if (!apogee_passed_ || powered_) {
        // Both peaks are then equal, and the two calls below report the same moments under two
        // names.
        for (Tracked* k : {&q_, &acc_}) k->ascent = k->flight;
    }
    add_extreme_events(q_.flight, acc_.flight, "max dynamic pressure", "max acceleration");
    add_extreme_events(q_.ascent, acc_.ascent, "ascent max dynamic pressure",
                       "ascent max acceleration");
    hand_over_events();
}

void FlownPath::hand_over_events() {
    // The stable sort keeps events of equal time in the order they were added, so a flight's
    // maximum precedes the ascent's maximum of the same moment. Each event needs a finite time_s,
    // because a null cannot be read as a double.
    std::stable_sort(events_.begin(), events_.end(), [](const auto& a, const auto& b) {
        return a.at("time_s").template get<double>() < b.at("time_s").template get<double>();
    });
    report_.events.clear();
    for (picojson::object& event : events_) report_.events.emplace_back(std::move(event));
}

// The two peaks are judged separately, each with its own state and time, so either event can
// appear without the other. A NaN peak fails its comparison and adds nothing.
void FlownPath::add_extreme_events(const Peak& q, const Peak& acc, const char* q_event,
                                   const char* acc_event) {
    if (q.value >= vacuum_dynamic_pressure) {
        picojson::object event = event_object(q_event, record_, q.x, q.t);
        event["dynamic_pressure_Pa"] = number(q.value);
        event["mach"] = number(q.mach);
        events_.push_back(event);
    }
    // The limit is 0.0980665 m/s2; a peak of 29.41995 m/s2 passes it and is reported as 3 g.
    if (acc.value >= vacuum_acceleration) {
        picojson::object event = event_object(acc_event, record_, acc.x, acc.t);
        event["acceleration_g"] = number(acc.value / standard_gravity);
        events_.push_back(event);
    }
}

}  // namespace driver
