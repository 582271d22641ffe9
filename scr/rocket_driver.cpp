// The flight of the whole vehicle: stages in order, their integration segments, separations,
// jettisons, the dumping products after all stages, and the console summary.
#include <algorithm>
#include <array>
#include <boost/numeric/odeint.hpp>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>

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

// Altitude [m] and downrange [m] of a state at time t.
Vector3d position_LLH(const StateVector& x, double t) {
    return posLLH(posECEF(dcmECI2ECEF(t), Vector3d(x[1], x[2], x[3])));
}

std::string with_unit(double value, const char* unit) {
    std::ostringstream text;
    text << value << unit;
    return text.str();
}

std::string seconds(double t) { return with_unit(t, " s"); }

bool all_finite(const StateVector& x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

// The flown path of one flight, seen through the integrator's accepted steps: the maxima of
// the run, the ground crossing that ends the flight, and the checks that its state stays a
// state. Trial evaluations never reach it.
class FlownPath {
public:
    explicit FlownPath(const RocketStage& record)
        : record_(record), ground_(record.ground_altitude()) {}

    bool landed() const { return landed_; }
    double impact_time() const { return impact_time_; }

    // After an accepted step.
    template <class Stepper>
    void accept(const Stepper& stepper) {
        const double t = stepper.current_time();
        const StateVector& x = stepper.current_state();
        if (!all_finite(x)) report_non_finite(stepper);
        if (x[0] < stepper.previous_state()[0] && mass_ran_out(x[0])) report_mass(x[0], t);
        const Vector3d llh = position_LLH(x, t);
        if (llh[2] < ground_) {
            locate_impact(stepper);
            return;
        }
        max_alt_g = std::max(max_alt_g, llh[2]);
        const double downrange = distance_surface(record_.posLLH_init, llh);
        if (downrange > max_downrange_g) max_downrange_g = downrange;  // never NaN
    }

private:
    // A burn longer than the propellant drives the mass towards zero in ever smaller steps while
    // the acceleration grows without bound: no vehicle weighs a billionth of itself.
    bool mass_ran_out(double mass) const { return mass <= 1e-9 * record_.mass_initial; }

    [[noreturn]] static void report_mass(double mass, double t) {
        throw std::runtime_error("the mass fell to " + with_unit(mass, " kg") + " at t = " +
                                 seconds(t));
    }

    // The crossing of the ground on the dense output of the step, to 1 mm in altitude.
    template <class Stepper>
    void locate_impact(const Stepper& stepper) {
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
        flag_impact_g = true;
        impact_point_g << llh[0], llh[1];
    }

    // Names what went non-finite first: the derivative at the start of the step, the mass that
    // ran out, or else the state at the end of the step.
    template <class Stepper>
    [[noreturn]] void report_non_finite(const Stepper& stepper) const {
        RocketStage system(record_);
        StateVector dxdt;
        system(stepper.previous_state(), dxdt, stepper.previous_time());
        if (const char* what = non_finite_part(dxdt, "mass flow", "velocity", "acceleration")) {
            throw std::runtime_error(std::string("the ") + what + " is not finite at t = " +
                                     seconds(stepper.previous_time()));
        }
        const StateVector& x = stepper.current_state();
        if (mass_ran_out(x[0])) report_mass(x[0], stepper.current_time());
        throw std::runtime_error(std::string("the ") +
                                 non_finite_part(x, "mass", "position", "velocity") +
                                 " is not finite at t = " + seconds(stepper.current_time()));
    }

    static const char* non_finite_part(const StateVector& v, const char* mass,
                                       const char* position, const char* velocity) {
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
    bool landed_ = false;
    double impact_time_ = 0.0;
};

// Integrates one segment from t_start to t_end, observing t_start and every t_start + k dt that
// does not exceed t_end by more than one machine epsilon, each from the dense output of a step
// that covers it. No step ends beyond t_end, and the state is left integrated exactly to t_end,
// or to the ground crossing that ends the flight (no output time after it is observed).
// The system is passed by value to every step, as the integration library expects, so each
// step attempt works on a copy of the record as it stood at the start of the segment.
void integrate_segment(DenseStepper stepper, const RocketStage& system, StateVector& x,
                       double t_start, double t_end, double dt, CsvObserver& observer,
                       FlownPath& path) {
    constexpr double epsilon = std::numeric_limits<double>::epsilon();
    observer(x, t_start);
    if (!(t_end > t_start)) return;

    // A step aimed at t_end lands within a few units in the last place of it.
    const double end_tolerance = 4 * epsilon * std::max(1.0, std::abs(t_end));
    bool at_end = false;
    auto step = [&] {
        const double remaining = t_end - stepper.current_time();
        if (stepper.current_time_step() >= remaining) {
            const StateVector x_now = stepper.current_state();  // not the stepper's own storage
            stepper.initialize(x_now, stepper.current_time(), remaining);
        }
        stepper.do_step(system);
        at_end = t_end - stepper.current_time() <= end_tolerance;
        path.accept(stepper);
    };

    stepper.initialize(x, t_start, std::min(dt, t_end - t_start));
    StateVector x_out;
    for (long long k = 1;; ++k) {
        const double t_out = t_start + static_cast<double>(k) * dt;
        if (t_out - t_end > epsilon) break;
        while (!at_end && !path.landed() && stepper.current_time() < t_out) step();
        if (path.landed() && t_out > path.impact_time()) break;
        stepper.calc_state(t_out, x_out);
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
    StateVector dxdt;
    system(x, dxdt, t);
    if (separation && !flag_separation_g) flag_separation_g = saved_separation;
    if (dump && !flag_dump_g) flag_dump_g = saved_dump;
}

void print_impact_point(int stage_number, const char* label) {
    std::cout << std::string(43, ' ') << "\r" << std::flush;
    std::cout << stage_number << label << std::fixed << std::setprecision(6) << impact_point_g[0]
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

std::string trajectory_file(const RocketStage& record, const char* suffix) {
    return "./output/" + record.name.get() + "_dynamics_" + std::to_string(record.stage_number) +
           suffix + ".csv";
}

void report_product_not_flown(const RocketStage& stage, double t) {
    std::cout << "stage " << stage.stage_number
              << " dumping product not flown: the stage was below the ground at its jettison time "
              << seconds(t) << std::endl;
}

// Output times t_start + k dt land within a few units in the last place of a boundary.
bool same_time(double a, double b) {
    return std::abs(a - b) <= 4 * std::numeric_limits<double>::epsilon() *
                                  std::max(1.0, std::abs(b));
}

// Errors of the integration library and of table or file access name the flight they ended.
template <class Flight>
void fly(const std::string& flight_name, Flight flight) {
    try {
        flight();
    } catch (const FlightStop&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(flight_name + ": " + e.what());
    }
}

}  // namespace

void Rocket::flight_simulation() {
    const DenseStepper stepper = configured_stepper();
    if (!stages.empty()) {
        // A missing output directory is created; if that fails, opening the first trajectory
        // file reports it.
        std::error_code ignored;
        std::filesystem::create_directories("./output", ignored);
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
        std::array<double, 5> boundaries = {t0, stage.dump_separation_time,
                                            t0 + stage.burn_start_time + stage.burn_end_time,
                                            stage.separation_time, stage.calc_end_time};
        std::sort(boundaries.begin(), boundaries.end());
        for (double& boundary : boundaries) boundary = std::min(boundary, stage.calc_end_time);

        StateVector x = initial_state(stage);
        fly("stage " + std::to_string(stage.stage_number), [&] {
            CsvObserver observer(trajectory_file(stage, ""), false);
            observer.deep_copy(stage);
            flag_duplicate = false;
            FlownPath path(stage);
            bool jettisoned = false;
            for (int k = 1; k <= 4; ++k) {
                const double t_end = boundaries[k];
                if (!path.landed()) {
                    integrate_segment(stepper, stage, x, boundaries[k - 1], t_end,
                                      stage.time_step_output, observer, path);
                }
                if (path.landed()) {
                    // The flight ended at the ground: nothing is left to separate or jettison.
                    if (t_end == stage.dump_separation_time && !jettisoned) {
                        jettisoned = true;
                        report_product_not_flown(stage, t_end);
                    }
                    continue;
                }
                if (t_end == stage.separation_time || t_end == stage.dump_separation_time) {
                    capture_at_boundary(stage, x, t_end);
                }
                // The spent stage flies on without the stages above it; the last record has
                // none to lose.
                if (t_end == stage.separation_time && !flag_separation_mass_reduce_g &&
                    i + 1 < stages.size()) {
                    flag_separation_mass_reduce_g = true;
                    x[0] -= stages[i + 1].mass_initial;
                }
                if (t_end == stage.dump_separation_time && !jettisoned) {
                    jettisoned = true;
                    // A stage already on the ground has no jettison state to start from.
                    if (flag_dump_g) {
                        dumping_products.emplace_back(stage, posECI_dump_init_g,
                                                      velECI_dump_init_g);
                        dumping_products.back().stage_number = stage.stage_number;
                        x[0] -= stage.dump_mass;
                    } else {
                        report_product_not_flown(stage, t_end);
                    }
                }
                // The next segment starts at t_end: its first row is a duplicate only if this
                // segment already wrote a row there (t_end on the output grid).
                flag_duplicate = same_time(observer.last_row_time, t_end);
            }
        });
        print_impact_point(stage.stage_number, " stage impact point [deg]:\t");

        if (!stage.following_stage_exist || i + 1 >= stages.size()) break;
        if (!flag_separation_g) {
            const bool after_end = stage.separation_time > stage.calc_end_time;
            std::cout << "stage " << stage.stage_number + 1 << " not flown: stage "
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
        fly("stage " + std::to_string(product.stage_number) + " dumping product", [&] {
            CsvObserver observer(trajectory_file(product, "_dump"), false);
            observer.deep_copy(product);
            FlownPath path(product);
            integrate_segment(stepper, product, x, product.calc_start_time, product.calc_end_time,
                              product.time_step_output, observer, path);
        });
        print_impact_point(product.stage_number, " stage dumping product impact point [deg]:\t");
    }

    std::cout << std::fixed << std::setprecision(0);
    std::cout << "max altitude[m]:\t" << max_alt_g << std::endl;
    std::cout << "max downrange[m]:\t" << max_downrange_g << std::endl;
    std::cout << "Simulation Success!" << std::endl;
}
