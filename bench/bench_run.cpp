// What one run costs, part by part: the equations of motion through the states the integrator
// evaluates (the first stage in powered flight; the sounding rocket's first flight), a copy of the
// stage record, the table lookups, one output row (with and without the write, and its 58
// numbers formatted against the standard stream's formatting), and the heap allocations of whole
// flights at two output intervals.
#include <benchmark/benchmark.h>

#include <boost/numeric/odeint.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rocket.hpp"
// compare_speed.sh builds this file against trees from before the true impact point as well.
#if __has_include("impact_point.hpp")
#include "impact_point.hpp"
#define QUORVANE_BENCH_VACUUM_IMPACT
#endif

namespace fs = std::filesystem;

// Every heap allocation of the process, counted where they all meet: Eigen's matrices go to
// malloc directly, not through operator new. The glibc entry points do the work.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<long long> heap_allocations{0};
void count_allocation() { heap_allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept {
    count_allocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    count_allocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) noexcept {
    count_allocation();
    return __libc_realloc(pointer, size);
}
void free(void* pointer) noexcept { __libc_free(pointer); }
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    count_allocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    count_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) noexcept {
    count_allocation();
    *pointer = __libc_memalign(alignment, size);
    return *pointer ? 0 : ENOMEM;
}
}

namespace {

constexpr double pi = 3.141592653589793;

long long allocations_so_far() { return heap_allocations.load(std::memory_order_relaxed); }

// Runs `work` with standard output sent to /dev/null at the descriptor, so that the program's
// console lines take their usual path but stay out of the benchmark table.
template <class Work>
void with_quiet_stdout(Work work) {
    std::cout.flush();
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    struct Restore {
        int saved;
        ~Restore() {
            std::cout.flush();
            std::fflush(stdout);
            dup2(saved, 1);
            close(saved);
        }
    } restore{saved};
    work();
}

// Table files are opened relative to the working directory.
class InDirectory {
public:
    explicit InDirectory(const fs::path& directory) : previous_(fs::current_path()) {
        fs::current_path(directory);
    }
    ~InDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// The measured vehicle, loaded once: the orbital launcher when its example loads, the sounding
// rocket otherwise. Its first stage is put a few km up at Mach 1 during the burn, its velocity a
// few degrees below its attitude, so that every table of the stage is read.
struct Vehicle {
    fs::path folder;
    std::unique_ptr<Rocket> rocket;
    StateVector x{};
    double t = 41.3;  // [s] inside the burn; not in the first tenth of a ten-second interval,
                      // where every evaluation would print the progress line
    const RocketStage& first_stage() const { return rocket->stages.front(); }
};

std::unique_ptr<Rocket> load(const fs::path& folder) {
    std::unique_ptr<Rocket> rocket;
    const InDirectory in(folder);
    with_quiet_stdout([&] { rocket = std::make_unique<Rocket>("param_sample.json"); });
    if (rocket->stages.empty()) throw std::runtime_error("no stage in " + folder.string());
    return rocket;
}

Vehicle make_vehicle() {
    Vehicle vehicle;
    const fs::path examples = QUORVANE_EXAMPLES;
    for (const char* name : {"launcher", "sounding"}) {
        vehicle.folder = examples / name;
        try {
            vehicle.rocket = load(vehicle.folder);
            break;
        } catch (const std::exception& e) {
            std::cerr << "example " << name << " not used: " << e.what() << "\n";
        }
    }
    if (!vehicle.rocket) throw std::runtime_error("no example loads");

    RocketStage probe(vehicle.first_stage());
    const double altitude = 6000.0;  // [m]
    const Vector3d posLLH_state(probe.posLLH_init[0], probe.posLLH_init[1], altitude);
    probe.update_from_time_and_altitude(vehicle.t, altitude);
    const double azimuth = probe.attitude_azimth;
    const double elevation = probe.attitude_elevation - 6.0 / 180 * pi;
    const double speed = 330.0;  // [m/s] about Mach 1 at 6 km, with the wind
    const Vector3d vel_NED(speed * std::cos(elevation) * std::cos(azimuth),
                           speed * std::cos(elevation) * std::sin(azimuth),
                           -speed * std::sin(elevation));
    const Vector3d pos_ECI = posECI(posECEF(posLLH_state), vehicle.t);
    const Matrix3d dcmNED2ECI =
        dcmECI2NED(dcmECEF2NED(posLLH_state), dcmECI2ECEF(vehicle.t)).transpose();
    const Vector3d vel_ECI = vel_ECI_ECIframe(dcmNED2ECI, vel_NED, pos_ECI);
    vehicle.x[0] = 0.8 * probe.mass_initial;
    for (int i = 0; i < 3; ++i) vehicle.x[1 + i] = pos_ECI[i];
    for (int i = 0; i < 3; ++i) vehicle.x[4 + i] = vel_ECI[i];
    return vehicle;
}

const Vehicle& vehicle() {
    static const Vehicle loaded = make_vehicle();
    return loaded;
}

// The driver's stepper: Dormand-Prince 5(4) with error control (absolute and relative tolerance
// 1e-9, weights 1 for the state and its derivative) and dense output.
namespace odeint = boost::numeric::odeint;
using DenseStepper = odeint::dense_output_runge_kutta<
    odeint::controlled_runge_kutta<odeint::runge_kutta_dopri5<StateVector>>>;
DenseStepper flight_stepper() {
    return DenseStepper(DenseStepper::controlled_stepper_type(
        DenseStepper::controlled_stepper_type::error_checker_type(1.0e-9, 1.0e-9, 1.0, 1.0)));
}

// A record made the integrator's own, as the driver makes it: it computes what the derivative
// and the flown path read. A tree from before the record had that mode evaluates everything.
template <class Stage>
auto make_integrators(Stage& stage, int) -> decltype(stage.derivative_only = true, void()) {
    stage.derivative_only = true;
}
template <class Stage>
void make_integrators(Stage&, long) {}

// The arguments of one evaluation of the equations of motion.
struct Evaluation {
    StateVector x;
    double t;  // [s]
};

// A record's equations of motion that keep the arguments of every evaluation.
struct RecordingSystem {
    RocketStage& stage;
    std::vector<Evaluation>& calls;
    void operator()(const StateVector& x, StateVector& dxdt, double t) {
        calls.push_back({x, t});
        stage(x, dxdt, t);
    }
};

// The vehicle of an example, loaded once (tables read once) and flown with no rows.
struct ExampleFlight {
    std::unique_ptr<Rocket> rocket;
    struct Span {
        const RocketStage* record;
        double end;             // [s]
        double separated_mass;  // [kg] the stages above, left behind at separation
    };
    std::vector<Span> spans;  // each flight as the driver flew it
};

const ExampleFlight& example_flight(const char* name) {
    static std::map<std::string, ExampleFlight> flown;
    ExampleFlight& e = flown[name];
    if (!e.rocket) {
        e.rocket = load(fs::path(QUORVANE_EXAMPLES) / name);
        e.rocket->row_sink = RowSink::none;
        with_quiet_stdout([&] { e.rocket->flight_simulation(); });
        std::size_t stage = 0, product = 0;
        for (const FlightReport& f : e.rocket->flights) {
            const RocketStage* record = f.dumping_product ? &e.rocket->dumping_products[product++]
                                                          : &e.rocket->stages[stage++];
            const bool above = !f.dumping_product && stage < e.rocket->stages.size();
            e.spans.push_back({record, f.end.at("time_s").get<double>(),
                               above ? e.rocket->stages[stage].mass_initial : 0.0});
        }
    }
    return e;
}

// Flies a span as the driver's physics does, without its events and observers: the same
// stepper over the stage's segment boundaries, with the same mass drops; each segment's steps
// evaluate one copy of the record, as the driver's do. The arguments of every evaluation go to
// `calls` when given. Returns the state at the span's end.
StateVector fly_span(const ExampleFlight::Span& span, std::vector<Evaluation>* calls) {
    const auto& [record, end, separated_mass] = span;
    const double t0 = record->calc_start_time;
    std::array<double, 5> b = {t0, record->dump_separation_time,
                               t0 + record->burn_start_time + record->burn_end_time,
                               record->separation_time, end};
    std::sort(b.begin(), b.end());
    StateVector x{};
    x[0] = record->mass_initial;
    for (int j = 0; j < 3; ++j) x[1 + j] = record->pos_ECI_init[j];
    for (int j = 0; j < 3; ++j) x[4 + j] = record->vel_ECI_init[j];
    for (int k = 1; k < 5; ++k) {
        const double from = std::min(b[k - 1], end), to = std::min(b[k], end);
        if (!(to > from)) continue;
        RocketStage system(*record);
        make_integrators(system, 0);
        const double dt = std::min(record->time_step_output, to - from);
        if (calls) {
            odeint::integrate_adaptive(flight_stepper(), RecordingSystem{system, *calls}, x, from,
                                       to, dt);
        } else {
            odeint::integrate_adaptive(flight_stepper(), std::ref(system), x, from, to, dt);
        }
        // The same flight as the driver's: the mass left behind at the events.
        if (to == record->separation_time) x[0] -= separated_mass;
        if (to == record->dump_separation_time && record->dump_exist) x[0] -= record->dump_mass;
    }
    return x;
}

// ---- The parts of one evaluation ----

// The evaluations the integrator makes over 2 s of the benchmark's stage from its state. The
// first step takes 0.5 s whole, so a shorter stretch would be seven evaluations, which a cache of
// seven states would serve; about twenty shorter steps follow.
std::vector<Evaluation> evaluations_from_state() {
    const Vehicle& v = vehicle();
    RocketStage stage(v.first_stage());
    std::vector<Evaluation> calls;
    StateVector x = v.x;
    odeint::integrate_adaptive(flight_stepper(), RecordingSystem{stage, calls}, x, v.t, v.t + 2,
                               0.5);
    return calls;
}

// The evaluations of the first stage's whole flight in an example, from launch to its end.
std::vector<Evaluation> evaluations_of_first_flight(const char* name) {
    std::vector<Evaluation> calls;
    fly_span(example_flight(name).spans.front(), &calls);
    return calls;
}

std::size_t distinct_states(std::vector<Evaluation> calls) {
    auto key = [](const Evaluation& e) { return std::make_pair(e.t, e.x); };
    std::sort(calls.begin(), calls.end(),
              [&](const Evaluation& a, const Evaluation& b) { return key(a) < key(b); });
    return static_cast<std::size_t>(
        std::unique(calls.begin(), calls.end(),
                    [&](const Evaluation& a, const Evaluation& b) { return key(a) == key(b); }) -
        calls.begin());
}

// One evaluation of the equations of motion per iteration, through the arguments the integrator
// really gave them, in their order and over and over, on one copy of the record as the
// integrator evaluates it: an evaluation that keeps values from one call to the next (by time,
// by state) gains what it gains in flight and no more. The counters are the means over the
// evaluations (powered: the share of them in powered flight).
void evaluate_in_turn(benchmark::State& state, const RocketStage& record,
                      const std::vector<Evaluation>& calls, const std::string& name) {
    RocketStage stage(record);
    make_integrators(stage, 0);
    StateVector dxdt;
    std::size_t k = 0;
    for (auto _ : state) {
        const Evaluation& e = calls[k];
        stage(e.x, dxdt, e.t);
        benchmark::DoNotOptimize(dxdt);
        if (++k == calls.size()) k = 0;
    }
    double powered = 0, mach = 0, alpha = 0, altitude = 0;
    RocketStage described(record);
    for (const Evaluation& e : calls) {
        described(e.x, dxdt, e.t);
        powered += described.is_powered;
        mach += described.mach_number;
        alpha += described.attack_of_angle_[0] * 180 / pi;
        altitude += described.posLLH_[2] / 1000;
    }
    const double n = static_cast<double>(calls.size());
    state.counters["powered"] = powered / n;
    state.counters["mach"] = mach / n;
    state.counters["alpha_deg"] = alpha / n;
    state.counters["altitude_km"] = altitude / n;
    state.counters["states"] = static_cast<double>(distinct_states(calls));
    state.SetLabel(name);
}

// 2 s of the benchmark's stage from its state: powered, about Mach 1, every table read.
void BM_EquationsOfMotion(benchmark::State& state) {
    static const std::vector<Evaluation> calls = evaluations_from_state();
    evaluate_in_turn(state, vehicle().first_stage(), calls, vehicle().folder.filename().string());
}
BENCHMARK(BM_EquationsOfMotion);

// The stage record with the gravitation in place of the default gravity, where the simulator has
// the gravity models (compare_speed.sh builds this file against older trees as well).
template <class Stage>
auto with_gravitation(Stage& stage, int)
    -> decltype(stage.gravity_model = decltype(stage.gravity_model)::gravitation, true) {
    stage.gravity_model = decltype(stage.gravity_model)::gravitation;
    return true;
}
template <class Stage>
bool with_gravitation(Stage&, long) {
    return false;
}

// The same evaluations under the gravitation of the J2 potential.
void BM_EquationsOfMotionGravitation(benchmark::State& state) {
    static const std::vector<Evaluation> calls = evaluations_from_state();
    RocketStage record(vehicle().first_stage());
    if (!with_gravitation(record, 0)) {
        state.SkipWithError("the simulator measured has no gravity models");
        return;
    }
    evaluate_in_turn(state, record, calls, vehicle().folder.filename().string());
}
BENCHMARK(BM_EquationsOfMotionGravitation)->Name("BM_EquationsOfMotion/J2_gravitation");

// The sounding rocket's first stage over its whole flight: mostly in free flight by time, but
// the burn's shorter steps make more of the evaluations.
void BM_EquationsOfMotionSounding(benchmark::State& state) {
    static const std::vector<Evaluation> calls = evaluations_of_first_flight("sounding");
    evaluate_in_turn(state, *example_flight("sounding").spans.front().record, calls, "sounding");
}
BENCHMARK(BM_EquationsOfMotionSounding)->Name("BM_EquationsOfMotion/sounding");

void BM_StageRecordCopy(benchmark::State& state) {
    const RocketStage& stage = vehicle().first_stage();
    const long long before = allocations_so_far();
    for (auto _ : state) {
        RocketStage copy(stage);
        benchmark::DoNotOptimize(&copy);
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_copy"] = static_cast<double>(allocations_so_far() - before) /
                                        static_cast<double>(state.iterations());
}
BENCHMARK(BM_StageRecordCopy);

// Queries spread over the table's range and a little beyond it at both ends.
std::array<double, 64> spread(double low, double high) {
    std::array<double, 64> queries;
    const double margin = 0.05 * (high - low);
    for (std::size_t k = 0; k < queries.size(); ++k) {
        queries[k] = low - margin + (high - low + 2 * margin) * (k + 0.5) / queries.size();
    }
    return queries;
}

// The largest 1-D table the first stage reads (the attitude programme of the launcher).
const Table& one_d_table() {
    const RocketStage& stage = vehicle().first_stage();
    const std::pair<bool, const Table*> tables[] = {
        {stage.thrust_file_exist, &stage.thrust_table},
        {stage.Isp_file_exist, &stage.Isp_table},
        {stage.CA_file_exist, &stage.CA_table},
        {stage.attitude_file_exist, &stage.attitude_table},
        {stage.wind_file_exist, &stage.wind_table}};
    const Table* largest = nullptr;
    for (const auto& [used, table] : tables) {
        if (used && (!largest || (*table)->rows() > (*largest)->rows())) largest = table;
    }
    if (!largest) throw std::runtime_error("the first stage reads no 1-D table");
    return *largest;
}

template <bool bisection>
void BM_Lookup1d(benchmark::State& state) {
    const Table& table = one_d_table();
    const auto queries = spread(table->coeff(0, 0), table->coeff(table->rows() - 1, 0));
    std::size_t k = 0;
    for (auto _ : state) {
        const double x = queries[k++ % queries.size()];
        if (bisection) {
            benchmark::DoNotOptimize(interp_matrix(x, table, 1));
        } else {
            benchmark::DoNotOptimize(interp_matrix(x, table.get(), 1));
        }
    }
    state.SetLabel(std::to_string(table->rows()) + " rows" +
                   (table.abscissa_increases() ? "" : ", abscissa not increasing"));
}
BENCHMARK_TEMPLATE(BM_Lookup1d, true)->Name("BM_Lookup1d/bisection");
BENCHMARK_TEMPLATE(BM_Lookup1d, false)->Name("BM_Lookup1d/scan");

void BM_Lookup2d(benchmark::State& state) {
    const RocketStage& stage = vehicle().first_stage();
    if (!stage.CN_file_exist) {
        state.SkipWithError("the first stage has no normal-force table");
        return;
    }
    const Matrix& table = stage.CN_table;
    const Eigen::Index rows = table.rows();
    const double mach_span = table(rows - 1, 0) - table(1, 0);
    std::array<double, 64> mach, angle;
    for (std::size_t k = 0; k < mach.size(); ++k) {
        mach[k] = table(1, 0) + mach_span * std::fmod(0.37 * k, 1.0) * 0.2;  // the lower 20 %
        angle[k] = table(0, 1) + 10.0 * std::fmod(0.61 * k, 1.0);            // the first 10 deg
    }
    std::size_t k = 0;
    for (auto _ : state) {
        const std::size_t i = k++ % mach.size();
        benchmark::DoNotOptimize(interp_matrix_2d(mach[i], angle[i], table));
    }
    state.SetLabel(std::to_string(rows - 1) + " x 14");
}
BENCHMARK(BM_Lookup2d);

// ---- One output row ----

// Scratch space, on the memory file system where there is one, so that the disk is not measured.
fs::path scratch_root() {
    return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// The descriptor this process holds open on `file`, found by the file's identity: the writer
// keeps its descriptor to itself.
int descriptor_on(const fs::path& file) {
    struct stat wanted {};
    if (::stat(file.c_str(), &wanted) != 0) throw std::runtime_error("no file " + file.string());
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int descriptor = std::stoi(entry.path().filename().string());
        struct stat held {};
        if (::fstat(descriptor, &held) == 0 && held.st_dev == wanted.st_dev &&
            held.st_ino == wanted.st_ino) {
            return descriptor;
        }
    }
    throw std::runtime_error("no descriptor open on " + file.string());
}

// The values of a row, taken from the writer's record through the trajectory columns' table.
TrajectoryRow row_values(const CsvObserver& o, const StateVector& x, double t) {
    TrajectoryRow row;
    for (std::size_t k = 0; k < trajectory_column_count; ++k) {
        row[k] = trajectory_columns()[k].value(o, x, t);
    }
    return row;
}

enum class RowTarget { file, dev_null, discarded, none };

// A writer of rows to `file` (compare_speed.sh builds this file against trees whose writer still
// took an append flag as well).
template <class Writer = CsvObserver>
std::unique_ptr<Writer> file_writer(const std::string& file) {
    if constexpr (std::is_constructible_v<Writer, const std::string&>) {
        return std::make_unique<Writer>(file);
    } else {
        return std::make_unique<Writer>(file, false);
    }
}

// The writer's whole row: evaluation, impact point, 58 values formatted and written, one write
// system call per row. The writer refuses to write anything but a regular file, so the row for
// /dev/null goes to a scratch file whose descriptor is then pointed at /dev/null: the same
// system call, into the null device. It has no stream whose buffer could discard the row, so
// the row without its write is the writer's evaluation with its row dropped, followed by the
// row's values and formatting as the writer makes them: the same work less the system call.
void BM_OutputRow(benchmark::State& state, RowTarget sink) {
    const Vehicle& v = vehicle();
    const fs::path file = scratch_root() / ("quorvane_bench_rows_" + std::to_string(getpid()));
    std::vector<double> kept;  // stays empty: every row is dropped
    auto make_writer = [&] {
        auto writer = sink == RowTarget::file || sink == RowTarget::dev_null
                          ? file_writer(file.string())
                          : std::make_unique<CsvObserver>(&kept);
        writer->deep_copy(v.first_stage());
        return writer;
    };
    std::unique_ptr<CsvObserver> writer = make_writer();
    if (sink == RowTarget::dev_null) {
        const int null = open("/dev/null", O_WRONLY);
        const bool pointed = null >= 0 && dup2(null, descriptor_on(file)) >= 0;
        if (null >= 0) close(null);
        if (!pointed) {
            state.SkipWithError("the writer's descriptor cannot be pointed at /dev/null");
            writer.reset();
            fs::remove(file);
            return;
        }
    }
    char row[trajectory_row_capacity];
    long long rows = 0;
    for (auto _ : state) {
        // A set flag drops the row: the evaluation alone.
        flag_duplicate = sink == RowTarget::none || sink == RowTarget::discarded;
        (*writer)(v.x, v.t);
        if (sink == RowTarget::discarded) {
            benchmark::DoNotOptimize(format_trajectory_row(row_values(*writer, v.x, v.t), row));
            benchmark::ClobberMemory();
        }
        // The file is written afresh now and then, so that it stays small.
        if (sink == RowTarget::file && ++rows % 4096 == 0) {
            state.PauseTiming();
            writer.reset();
            writer = make_writer();
            state.ResumeTiming();
        }
    }
    flag_duplicate = false;
    writer.reset();
    fs::remove(file);
}
BENCHMARK_CAPTURE(BM_OutputRow, write_to_file, RowTarget::file);
BENCHMARK_CAPTURE(BM_OutputRow, write_to_dev_null, RowTarget::dev_null);
BENCHMARK_CAPTURE(BM_OutputRow, without_write, RowTarget::discarded);
BENCHMARK_CAPTURE(BM_OutputRow, evaluation_only_no_row, RowTarget::none);

// The baseline: the same values through a stream at precision 8 in its default notation.
void format_with_stream(const TrajectoryRow& row, std::ostream& out) {
    for (std::size_t k = 0; k < trajectory_column_count; ++k) {
        switch (trajectory_columns()[k].format) {
            case ColumnFormat::number:
                out << row[k] << ',';
                break;
            case ColumnFormat::truncated:
                out << static_cast<long long>(std::trunc(row[k])) << ',';
                break;
            case ColumnFormat::flag:
                out << (row[k] != 0.0) << ',';
                break;
        }
    }
    out << '\n';
}

TrajectoryRow evaluated_row() {
    const Vehicle& v = vehicle();
    std::vector<double> kept;
    CsvObserver observer(&kept);
    observer.deep_copy(v.first_stage());
    flag_duplicate = false;
    observer(v.x, v.t);
    return row_values(observer, v.x, v.t);
}

void BM_Format58(benchmark::State& state, bool to_chars) {
    const TrajectoryRow row = evaluated_row();
    char buffer[trajectory_row_capacity];
    std::ostringstream stream;
    stream << std::setprecision(8);
    for (auto _ : state) {
        if (to_chars) {
            benchmark::DoNotOptimize(format_trajectory_row(row, buffer));
            benchmark::ClobberMemory();
        } else {
            stream.seekp(0);
            format_with_stream(row, stream);
            benchmark::DoNotOptimize(stream.tellp());
        }
    }
}
BENCHMARK_CAPTURE(BM_Format58, to_chars, true);
BENCHMARK_CAPTURE(BM_Format58, ostream_baseline, false);

// The benchmark formats the same bytes as the trajectory writer, and both ways agree.
void check_row_formats() {
    const Vehicle& v = vehicle();
    const fs::path file =
        fs::temp_directory_path() / ("quorvane_bench_row_" + std::to_string(getpid()));
    TrajectoryRow row;
    {
        const std::unique_ptr<CsvObserver> observer = file_writer(file.string());
        observer->deep_copy(v.first_stage());
        flag_duplicate = false;
        (*observer)(v.x, v.t);
        row = row_values(*observer, v.x, v.t);
    }
    std::ifstream in(file);
    std::string header, written;
    std::getline(in, header);
    std::getline(in, written);
    in.close();
    fs::remove(file);
    written += '\n';

    char buffer[trajectory_row_capacity];
    const std::string fast(buffer, format_trajectory_row(row, buffer));
    std::ostringstream stream;
    stream << std::setprecision(8);
    format_with_stream(row, stream);
    if (fast != written || stream.str() != written) {
        throw std::runtime_error("row formats differ:\nwriter:   " + written + "to_chars: " + fast +
                                 "ostream:  " + stream.str());
    }
}

// ---- Whole flights ----

struct FlightFigures {
    long long load_allocations = 0;
    long long flight_allocations = 0;
    long long rows = 0;
};
std::map<long long, FlightFigures> flight_figures;  // by output interval [ms]

long long data_rows(const fs::path& output) {
    long long rows = 0;
    for (const auto& entry : fs::directory_iterator(output)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const long long lines =
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
        rows += lines - 1;  // the header line
    }
    return rows;
}

// Flies a copy of the vehicle's example whose output interval is replaced, in a scratch folder
// (a 0.01 s launcher flight writes some hundred megabytes).
FlightFigures fly_copy(const fs::path& example, double interval) {
    const fs::path scratch = scratch_root() / ("quorvane_bench_flight_" + std::to_string(getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    for (const auto& entry : fs::directory_iterator(example)) {
        if (entry.is_regular_file()) fs::copy_file(entry.path(), scratch / entry.path().filename());
    }
    {
        std::ifstream in(scratch / "param_sample.json");
        picojson::value document;
        in >> document;
        document.get<picojson::object>()["calculate condition"]
            .get<picojson::object>()["time step for output[s]"] = picojson::value(interval);
        std::ofstream(scratch / "param_sample.json") << document.serialize(true);
    }

    FlightFigures figures;
    {
        const InDirectory in(scratch);
        with_quiet_stdout([&] {
            const long long start = allocations_so_far();
            Rocket rocket("param_sample.json");
            const long long loaded = allocations_so_far();
            rocket.flight_simulation();
            figures.load_allocations = loaded - start;
            figures.flight_allocations = allocations_so_far() - loaded;
        });
    }
    figures.rows = data_rows(scratch / "output");
    fs::remove_all(scratch);
    return figures;
}

void BM_FlightAllocations(benchmark::State& state) {
    const long long interval_ms = state.range(0);
    FlightFigures figures;
    for (auto _ : state) figures = fly_copy(vehicle().folder, interval_ms / 1000.0);
    flight_figures[interval_ms] = figures;
    state.counters["allocs_load"] = static_cast<double>(figures.load_allocations);
    state.counters["allocs_flight"] = static_cast<double>(figures.flight_allocations);
    state.counters["rows"] = static_cast<double>(figures.rows);
    state.SetLabel(vehicle().folder.filename().string());
}
BENCHMARK(BM_FlightAllocations)
    ->ArgName("interval_ms")
    ->Arg(100)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- What a flight costs: its physics alone, and the driver without rows ----

// The equations of motion and the integrator alone over the example's flights (fly_span).
void BM_FlightPhysicsOnly(benchmark::State& state, const char* name) {
    const ExampleFlight& e = example_flight(name);
    for (auto _ : state) {
        for (const ExampleFlight::Span& span : e.spans) {
            benchmark::DoNotOptimize(fly_span(span, nullptr));
        }
    }
}
BENCHMARK_CAPTURE(BM_FlightPhysicsOnly, sounding, "sounding")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FlightPhysicsOnly, launcher, "launcher")->Unit(benchmark::kMillisecond);

// The program's driver with no rows kept and no console: events, checks and maxima on top of
// the physics.
void BM_FlightWithoutRows(benchmark::State& state, const char* name) {
    const ExampleFlight& e = example_flight(name);
    Rocket rocket(*e.rocket);
    std::ostream discarded(nullptr);  // no console text, as in process
    const ConsoleScope quiet(discarded, discarded);
    for (auto _ : state) rocket.flight_simulation();
}
BENCHMARK_CAPTURE(BM_FlightWithoutRows, sounding, "sounding")->Unit(benchmark::kMillisecond);

// What the in-process binding does per flight, without Python: the vehicle loaded from its
// parameter text with the tables kept from the first load, flown without rows or console, and
// its summary made.
void BM_FlightLoadedFromText(benchmark::State& state, const char* name) {
    const fs::path folder = fs::path(QUORVANE_EXAMPLES) / name;
    std::ifstream in(folder / "param_sample.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TableStore tables(folder.string());
    std::ostream discarded(nullptr);
    const ConsoleScope quiet(discarded, discarded);
    const TableScope scope(tables);
    for (auto _ : state) {
        Rocket rocket(ParameterText{text, "param_sample.json"});
        rocket.row_sink = RowSink::none;
        rocket.flight_simulation();
        benchmark::DoNotOptimize(summary_json(rocket, {"param_sample.json", "", 0}));
    }
}
// The load alone, as the binding pays it per flight with the tables kept: the keys, the checks of
// the vehicle and its burn schedules integrated without flying.
void BM_LoadFromText(benchmark::State& state, const char* name) {
    const fs::path folder = fs::path(QUORVANE_EXAMPLES) / name;
    std::ifstream in(folder / "param_sample.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TableStore tables(folder.string());
    const TableScope scope(tables);
    for (auto _ : state) {
        const Rocket rocket(ParameterText{text, "param_sample.json"});
        benchmark::DoNotOptimize(rocket.stages.data());
    }
}
BENCHMARK_CAPTURE(BM_LoadFromText, sounding, "sounding")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LoadFromText, launcher, "launcher")->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_FlightLoadedFromText, sounding, "sounding")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FlightLoadedFromText, launcher, "launcher")->Unit(benchmark::kMillisecond);
#ifdef QUORVANE_BENCH_VACUUM_IMPACT
// The true impact point of every powered row of the launcher's flights, as quorvane.iip draws
// the trace: the cost per row (target 20 us) and the mean fall time of those rows.
void BM_VacuumImpactPerPoweredRow(benchmark::State& state) {
    const fs::path folder = fs::path(QUORVANE_EXAMPLES) / "launcher";
    std::unique_ptr<Rocket> rocket;
    {
        const InDirectory in(folder);
        with_quiet_stdout([&] {
            rocket = std::make_unique<Rocket>("param_sample.json");
            rocket->row_sink = RowSink::memory;
            rocket->flight_simulation();
        });
    }
    const double ground = rocket->stages.front().ground_altitude();
    const auto& names = trajectory_column_names();
    auto column = [&](const char* name) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) -
                                        names.begin());
    };
    const std::size_t time = column("time(s)"), pos = column("pos_ECI_X(m)"),
                      vel = column("vel_ECI_X(m/s)"),
                      powered = column("is_powered(1=powered 0=free)");
    std::vector<std::array<double, 7>> rows;  // time, position, velocity
    for (const FlightReport& flight : rocket->flights) {
        for (std::size_t r = 0; r < flight.row_values.size(); r += trajectory_column_count) {
            const double* row = flight.row_values.data() + r;
            if (row[powered] == 0) continue;
            rows.push_back({row[time], row[pos], row[pos + 1], row[pos + 2], row[vel], row[vel + 1],
                            row[vel + 2]});
        }
    }
    double fall_sum = 0.0;
    long long falls = 0;
    for (auto _ : state) {
        for (const auto& row : rows) {
            const VacuumImpact impact = vacuum_impact(row[0], Vector3d(row[1], row[2], row[3]),
                                                      Vector3d(row[4], row[5], row[6]), ground);
            benchmark::DoNotOptimize(impact);
            if (impact.impact) fall_sum += impact.fall_time, ++falls;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(rows.size()));
    // Rows per second inverted: the time of one row.
    state.counters["time_per_row"] =
        benchmark::Counter(static_cast<double>(state.iterations() * rows.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rows"] = static_cast<double>(rows.size());
    state.counters["mean_fall_s"] = falls ? fall_sum / static_cast<double>(falls) : 0.0;
}
BENCHMARK(BM_VacuumImpactPerPoweredRow)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_CAPTURE(BM_FlightWithoutRows, launcher, "launcher")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        benchmark::AddCustomContext("vehicle", vehicle().folder.string());
        check_row_formats();
    } catch (const std::exception& e) {
        std::cerr << "ERROR: " << e.what() << "\n";
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The counters above in full, without the table's rounding.
    for (const auto& [interval_ms, figures] : flight_figures) {
        std::cout << "output interval " << interval_ms << " ms: " << figures.load_allocations
                  << " allocations loading, " << figures.flight_allocations << " flying, "
                  << figures.rows << " rows\n";
    }
    return 0;
}
