// The flight of the whole vehicle: stages in order, their integration segments, separations,
// jettisons, the dumping products after all stages, and the console summary.
#include <algorithm>
#include <array>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>

#include "rocket_driver_internal.hpp"

using namespace driver;

namespace {

// Dormand-Prince 5(4) with error control (absolute and relative tolerance 1e-9, weights 1 for
// the state and its derivative, no maximum step) and dense output. Every segment starts from a
// copy of this, so no step-size history passes from one segment to the next.
DenseStepper configured_stepper() {
    return DenseStepper(
        ControlledStepper(ControlledStepper::error_checker_type(1.0e-9, 1.0e-9, 1.0, 1.0)));
}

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
        while (!at_end && !path.landed() && !path.stopped() && stepper.current_time() < t_out) {
            step();
        }
        if (path.landed() && t_out > path.impact_time()) break;
        if (path.stopped() && t_out > stepper.current_time()) break;
        // Without rows kept the writer reads no state: none is interpolated for it.
        if (observer.keeps_rows()) stepper.calc_state(t_out, x_out);
        observer(x_out, t_out);
    }
    while (!at_end && !path.landed() && !path.stopped()) step();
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

constexpr double not_flown = -std::numeric_limits<double>::infinity();

// How much of a flight's report the run wants, none when it is not wanted.
std::optional<Wanted> wanted_of(const Rocket& rocket, const RocketStage& record,
                                bool dumping_product) {
    if (!rocket.wanted) return Wanted::end;
    const auto found = rocket.wanted->find(flight_name(record.stage_number, dumping_product));
    if (found == rocket.wanted->end()) return std::nullopt;
    return found->second;
}

// The time [s] of a stage's last separation or jettison within its flight, else of its start.
double last_event_boundary(const RocketStage& stage) {
    double last = stage.calc_start_time;
    for (const double t : {stage.separation_time, stage.dump_separation_time}) {
        if (t <= stage.calc_end_time) last = std::max(last, t);
    }
    return last;
}

// The time [s] up to which each stage is flown: its end time (a stage wanted for its ascent
// may stop before, see FlownPath::stop_after_ascent), or, where the stage's own report is not
// wanted, the latest start of a wanted flight that comes from it (the stages above it start
// from its separation, its product from its jettison), else not_flown.
std::vector<double> flown_until(const Rocket& rocket) {
    std::vector<double> until(rocket.stages.size(), not_flown);
    bool above = false;  // a flight of the stages above is wanted
    for (std::size_t i = rocket.stages.size(); i-- > 0;) {
        const RocketStage& stage = rocket.stages[i];
        const bool product = wanted_of(rocket, stage, true).has_value();
        if (wanted_of(rocket, stage, false)) {
            until[i] = stage.calc_end_time;
        } else {
            if (above) until[i] = stage.separation_time;
            if (product) until[i] = std::max(until[i], stage.dump_separation_time);
            until[i] = std::min(until[i], stage.calc_end_time);
        }
        above = above || until[i] != not_flown;
    }
    return until;
}

// A flight's report from its start; until the flight ends, its end is an error there.
FlightReport& new_report(std::vector<FlightReport>& flights, const RocketStage& record,
                         bool dumping_product, const StateVector& x) {
    FlightReport& report = flights.emplace_back();
    report.stage = record.stage_number;
    report.dumping_product = dumping_product;
    report.name = flight_name(record.stage_number, dumping_product);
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

void Rocket::flight_simulation() {
    // A thread may fly several vehicles one after another: each run starts afresh.
    max_alt_g = 0.0;
    max_downrange_g = 0.0;
    impact_point_g << 0.0, 0.0;
    flights.clear();
    dumping_products.clear();
    const DenseStepper stepper = configured_stepper();
    const std::vector<double> until = flown_until(*this);
    std::string above_table;
    if (!stages.empty() && row_sink == RowSink::file) {
        output.create();
    }

    for (std::size_t i = 0; i < stages.size(); ++i) {
        RocketStage& stage = stages[i];
        if (until[i] == not_flown) break;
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
            if (wanted_of(*this, stage, false) == Wanted::ascent) {
                path.stop_after_ascent(last_event_boundary(stage), stage.last_burn_time());
            }
            Recovery recovery(stage, false, x, t0);
            record_flight(report, path, recovery, observer, [&] {
                bool jettisoned = false;
                bool separated = false;
                double cut_at = std::numeric_limits<double>::quiet_NaN();
                for (int k = 1; k <= 4; ++k) {
                    const double t_end = boundaries[k];
                    if (!path.landed()) {
                        integrate_segment(stepper, stage, x, boundaries[k - 1], t_end,
                                          stage.time_step_output, observer, path, recovery);
                    }
                    if (path.stopped()) {
                        cut_at = path.last_time();
                        break;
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
                    if (t_end >= until[i] && until[i] < stage.calc_end_time) {
                        cut_at = t_end;
                        break;
                    }
                }
                if (std::isnan(cut_at)) {
                    finish_flight(path, recovery, report, x, boundaries[4]);
                } else {
                    recovery.hand_events(path);
                    path.cut(x, cut_at);
                }
            });
        });
        print_impact_point(stage.stage_number, " stage impact point [deg]:\t");

        if (!stage.following_stage_exist || i + 1 >= stages.size() || until[i + 1] == not_flown) {
            break;
        }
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
        const std::optional<Wanted> wanted_product = wanted_of(*this, product, true);
        if (!wanted_product) continue;
        flag_impact_g = false;
        flag_duplicate = false;
        StateVector x = initial_state(product);
        FlightReport& report = new_report(flights, product, true, x);
        fly(report, [&] {
            const auto writer =
                make_writer(row_sink, output, trajectory_file(product, "_dump"), report);
            writer->deep_copy(product);
            FlownPath path(product, report, x, product.calc_start_time, above_table);
            if (wanted_product == Wanted::ascent) {
                path.stop_after_ascent(product.calc_start_time, product.last_burn_time());
            }
            Recovery recovery(product, true, x, product.calc_start_time);
            record_flight(report, path, recovery, *writer, [&] {
                integrate_segment(stepper, product, x, product.calc_start_time,
                                  product.calc_end_time, product.time_step_output, *writer, path,
                                  recovery);
                if (path.stopped()) {
                    recovery.hand_events(path);
                    path.cut(x, path.last_time());
                } else {
                    finish_flight(path, recovery, report, x, product.calc_end_time);
                }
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
