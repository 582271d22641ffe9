// The vehicle (`Rocket`), its stage record (`RocketStage`, also the integrator's system function)
// and the trajectory writer (`CsvObserver`).
#pragma once

#include <picojson.h>

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "air.hpp"
#include "coordinate_transform.hpp"
#include "errors.hpp"
#include "fileio.hpp"
#include "gravity.hpp"
#include "rocket_lock.hpp"

// 0 mass [kg], 1-3 ECI position [m], 4-6 ECI velocity [m/s], 7-13 unused (zero derivative).
using StateVector = std::array<double, 14>;

// Events that must outlive the integrator's copies of the stage record (cleared by the driver).
// One set per thread, so that separate threads can fly separate vehicles.
extern thread_local bool flag_separation_g;
extern thread_local Vector3d posECI_init_g;
extern thread_local Vector3d velECI_init_g;
extern thread_local bool flag_dump_g;
extern thread_local Vector3d posECI_dump_init_g;
extern thread_local Vector3d velECI_dump_init_g;
extern thread_local bool flag_separation_mass_reduce_g;
extern thread_local bool flag_impact_g;
extern thread_local Vector2d
    impact_point_g;  // (latitude, longitude) [deg] where the flown path met the ground
extern thread_local double max_alt_g;  // [m] over written rows and accepted states above the ground
extern thread_local double max_downrange_g;  // [m] likewise
extern thread_local bool
    flag_duplicate;  // the writer drops its next row (a segment boundary already written)

// A parachute of a stage or a dumping product, as the parameter file gives it.
struct Parachute {
    // What starts its deployment: the highest point, an altitude passed on the way down (above
    // the launch site's ground or above the ellipsoid), or a time after an event.
    enum class Trigger {
        apogee,
        altitude_above_ground,
        altitude_above_ellipsoid,
        separation,
        jettison,
        burnout,
        previous_parachute
    };
    std::string name;
    double drag_area = 0.0;  // C_D S [m2]
    Trigger trigger = Trigger::apogee;
    double trigger_altitude = 0.0;  // [m] of an altitude trigger
    double trigger_delay = 0.0;     // [s] after the event of an event trigger
    double lag = 0.0;               // [s] from the trigger to the opening
    double inflation_time = 0.0;    // [s] over which the drag area grows from 0 to drag_area
    bool replaces_earlier = false;  // its opening cuts away the canopies opened before it
    bool opens = true;              // false: it is triggered but does not open
};
using Parachutes = std::vector<Parachute>;

// A canopy of the flight being flown: its drag area acts from its opening until it is cut
// away, growing over its inflation time. The driver opens and cuts canopies at the step ends
// where that happens, so that no integration step straddles an opening.
struct Canopy {
    double drag_area = 0.0;       // [m2]
    double inflation_time = 0.0;  // [s]
    double open_time = 0.0;       // [s], valid once open
    bool open = false;
};
extern thread_local std::vector<Canopy> canopies_g;
// The drag area [m2] of the canopies open at time t [s].
double canopy_drag_area(const std::vector<Canopy>& canopies, double t);

class RocketStage {
public:
    // Identity and mode
    Shared<std::string> name;
    // The record is evaluated at a state of the flown path (an accepted state, a row, a
    // capture), not at a trial evaluation of the integrator: a 2-D table lookup outside its
    // table then ends the run; a trial evaluation takes the table's edge. Not copied.
    bool on_flown_path = false;
    bool beyond_table = false;  // a 2-D lookup of the last evaluation was outside its table
    // The integrator's trial record: an evaluation computes what the derivative and the flown
    // path read, and leaves out the angles and frames of the rows alone (the angles of attack
    // that no table reads, the aero-stable nose's angles, the body frame in ECI axes); the
    // writer, the captures and the reports evaluate records of their own. Not copied.
    bool derivative_only = false;
    double evaluation_time = 0.0;  // [s] of the last update_from_time_and_altitude
    std::string_view flight_mode;  // label of the last flight-mode routine (a literal)
    int stage_number = 0;
    bool is_powered = false;
    bool is_separated = false;

    // Calculation condition
    double calc_start_time = 0.0;        // [s]
    double calc_end_time = 0.0;          // [s]
    double time_step_output = 0.01;      // [s]
    double air_density_variation = 0.0;  // [%]
    GravityModel gravity_model = GravityModel::along_vertical;

    // Stage constants
    int power_flight_mode = 0;
    int free_flight_mode = 0;
    double mass_initial = 0.0;           // [kg]
    double ballistic_coefficient = 0.0;  // [kg/m2]

    // Wind parameters
    bool wind_file_exist = false;
    Shared<std::string> wind_file_name;
    double wind_const_speed = 0.0;      // [m/s]
    double wind_const_direction = 0.0;  // [deg]
    Table wind_table;                   // altitude [m], speed [m/s], direction [deg]

    // Launch-day atmosphere in place of the standard one, and the dispersion of its wind
    bool atmosphere_file_exist = false;
    Shared<std::string> atmosphere_file_name;
    AtmosphereProfile atmosphere;
    double atmosphere_wind_coefficient = 1.0;     // [-] on the table's wind speed
    double atmosphere_wind_direction_offset = 0.0;  // [deg] on the table's wind direction

    // Launch point and start state
    Vector3d posLLH_init = Vector3d::Zero();   // [deg, deg, m]
    Vector3d vel_NED_init = Vector3d::Zero();  // [m/s]
    Vector3d pos_ECI_init = Vector3d::Zero();  // [m]
    Vector3d vel_ECI_init = Vector3d::Zero();  // [m/s]

    // Thrust parameters
    bool Isp_file_exist = false;
    Shared<std::string> Isp_file_name;
    Table Isp_table;  // stage time [s], vacuum Isp [s]
    double Isp_coefficient = 0.0;
    double Isp_vac_const = 0.0;  // [s]
    bool thrust_file_exist = false;
    Shared<std::string> thrust_file_name;
    Table thrust_table;  // stage time [s], vacuum thrust [N], exhaust pressure [Pa]
    double thrust_coefficient = 0.0;
    double thrust_vac_const = 0.0;         // [N]
    double burn_start_time = 0.0;          // stage time [s]
    double burn_end_time = 0.0;            // stage time [s]
    double burn_time = 0.0;                // [s]
    double throat_diameter = 0.0;          // [m]
    double throat_area = 0.0;              // [m2]
    double nozzle_expansion_ratio = 0.0;   // [-]
    double nozzle_exhaust_pressure = 0.0;  // [Pa]
    // Optional limit of what the engine may burn; the loader sets the depletion time when the
    // burn schedule needs more.
    std::optional<double> propellant_mass;     // [kg]
    double propellant_depletion_time = 1e100;  // [s] after the stage's start

    // Aerodynamic parameters
    double body_diameter = 0.0;  // [m]
    double body_area = 0.0;      // [m2]
    double CN_const = 0.0;
    bool CN_file_exist = false;
    Shared<std::string> CN_file_name;
    double CN_multiplier = 0.0;
    Table CN_table;  // 2-D: Mach x angle [deg]
    double CA_const = 0.0;
    bool CA_file_exist = false;
    Shared<std::string> CA_file_name;
    Table CA_table;  // Mach, CA
    double CA_multiplier = 0.0;

    // Attitude parameters
    bool attitude_file_exist = false;
    Shared<std::string> attitude_file_name;
    Table attitude_table;           // time [s], azimuth [deg], elevation [deg]
    double azimth_const = 0.0;      // [deg]
    double elevation_const = 0.0;   // [deg]
    double azimth_offset = 0.0;     // [deg]
    double elevation_offset = 0.0;  // [deg]

    // Dumping product
    bool dump_exist = false;
    double dump_separation_time = 1e100;                    // [s]
    double dump_mass = 0.0;                                 // [kg]
    double dump_ballistic_coefficient = 0.0;                // [kg/m2]
    Vector3d dump_additional_speed_NED = Vector3d::Zero();  // [m/s]
    Shared<Parachutes> dump_parachutes;

    // Recovery: the parachutes deployed once the engine is off, in the order given
    Shared<Parachutes> parachutes;

    // Attitude neutrality
    bool consider_neutrality = false;
    Shared<std::string> CG_controller_file_name;
    Shared<std::string> CP_file_name;
    Table CG_controller_table;  // time [s], CG station [m], controller station [m]
    Table CP_table;             // 2-D: Mach x angle [deg] of the CP station [m]

    // Separation
    bool following_stage_exist = false;
    double previous_separation_time = 0.0;  // origin of the stage's own clock [s]
    double separation_time = 1e100;         // [s]
    double g0 = 9.80665;  // [m/s2] for Isp and mass flow; the atmosphere's g0 is 9.80655

    // Engine state (one evaluation)
    double thrust = 0.0;            // [N]
    double thrust_vac = 0.0;        // [N]
    double Isp = 0.1;               // [s]
    double Isp_vac = 0.2;           // [s]
    double m_dot = 0.0;             // [kg/s]
    double nozzle_exit_area = 0.0;  // [m2]

    // Aerodynamic state (one evaluation)
    double CA = 0.0;
    double CN_pitch = 0.0;
    double CN_yaw = 0.0;
    double vel_AIR_BODYframe_abs = 0.0;  // [m/s]
    double vel_AIR_NEDframe_abs = 0.0;   // [m/s]
    double dynamic_pressure = 0.0;       // [Pa]
    double force_axial = 0.0;            // [N]; the drag acceleration [m/s2] in ballistic flight
    double force_normal = 0.0;           // [N]
    double force_side = 0.0;             // [N]

    Air air;
    // The air at an altitude with this stage's density variation, computed once for the two
    // halves of an evaluation that read it.
    const Air& ambient_air(double altitude);

    // Environment and attitude state (one evaluation)
    double wind_speed = 0.0;                         // [m/s]
    double wind_direction = 0.0;                     // [deg]
    double attitude_azimth = 0.0;                    // [rad]
    double attitude_elevation = 1.5707963267948966;  // [rad]
    double mach_number = 0.0;
    double kinematic_energy_NED = 0.0;  // [J]

    // Gimbal and neutrality state (one evaluation)
    double sin_gimbal_angle_pitch = 0.0;
    double sin_gimbal_angle_yaw = 0.0;
    double gimbal_angle_pitch = 0.0;  // [rad]
    double gimbal_angle_yaw = 0.0;    // [rad]
    double CG_pos_STA = 0.0;          // [m]
    double CP_pos_STA_pitch = 0.0;    // [m]
    double CP_pos_STA_yaw = 0.0;      // [m]
    double Controller_pos_STA = 0.0;  // [m]

    // Velocity losses [m/s2]
    double loss_gravity = 0.0;
    double loss_aerodynamics = 0.0;
    double loss_thrust = 0.0;
    double loss_total = 0.0;

    // Kinematics and frames (one evaluation)
    Vector3d pos_ECI = Vector3d::Zero();
    Vector3d vel_ECI = Vector3d::Zero();
    Vector3d acc_ECI = Vector3d::Zero();
    Vector3d acc_Body = Vector3d::Zero();
    // [deg, deg, m]: the latitude and longitude only where a row is written (NaN elsewhere),
    // as the equations of motion read the height and the local sines alone.
    Vector3d posLLH_ = Vector3d::Zero();
    LocalSines local_sines_{};  // of the latitude and the inertial longitude
    Matrix3d dcmECI2NED_ = Matrix3d::Zero();
    Matrix3d dcmNED2ECI_ = Matrix3d::Zero();
    Vector3d vel_ECEF_NEDframe_ = Vector3d::Zero();
    Vector3d vel_wind_NEDframe_ = Vector3d::Zero();
    Vector3d vel_AIR_BODYframe_ = Vector3d::Zero();
    Vector3d vel_AIR_NEDframe_ballistic = Vector3d::Zero();
    Vector3d vel_AIR_NEDframe_aero_stable = Vector3d::Zero();
    Vector3d attack_of_angle_ = Vector3d::Zero();
    Matrix3d dcmNED2BODY_ = Matrix3d::Zero();
    // The body frame in ECI axes: made where a row is written (the rows' dcm and acc_Body).
    Matrix3d dcmECI2BODY_ = Matrix3d::Zero();
    Matrix3d dcmBODY2ECI = Matrix3d::Zero();
    // The angles the wind vector and the body frame above were last made from: each is made
    // again only when they change (bit for bit), so a constant wind or attitude is made once
    // per record. A copy starts without them.
    double wind_made_speed_ = std::numeric_limits<double>::quiet_NaN();
    double wind_made_direction_ = std::numeric_limits<double>::quiet_NaN();
    double body_made_azimuth_ = std::numeric_limits<double>::quiet_NaN();
    double body_made_elevation_ = std::numeric_limits<double>::quiet_NaN();
    // The row of each table where its last lookup found its segment, tried first by the next.
    struct TableRows {
        Eigen::Index thrust = 0, Isp = 0, attitude = 0, wind = 0, CG_controller = 0, CA = 0;
    };
    TableRows table_rows_;
    // What ambient_air last computed, and for which altitude and variation.
    Air ambient_air_;
    double ambient_altitude_ = std::numeric_limits<double>::quiet_NaN();
    double ambient_variation_ = std::numeric_limits<double>::quiet_NaN();

    // Forces, impact point and range (one evaluation)
    Vector3d force_air_vector_BODYframe = Vector3d::Zero();     // [N]
    Vector3d acc_air_vector_NEDframe = Vector3d::Zero();        // [m/s2]
    Vector3d force_thrust_vector_BODYframe = Vector3d::Zero();  // [N]
    Vector3d gravity_vector_NEDframe = Vector3d::Zero();        // [m/s2]
    Vector3d posLLH_IIP_ = Vector3d::Zero();                    // [deg, deg, m]
    double downrange = 0.0;                                     // [m]

    RocketStage() = default;
    RocketStage(const picojson::object& stage_object, const picojson::object& root_object);
    RocketStage(const RocketStage& parent, Vector3d posECI_dump, Vector3d velECI_dump);
    RocketStage(const RocketStage& other);
    RocketStage& operator=(const RocketStage&) = delete;
    void deep_copy(const RocketStage& other);

    // Equations of motion: the integrator's system function.
    virtual void operator()(const StateVector& x, StateVector& dxdt, double t);

    // A flight is on the ground below this altitude [m]: sea level, or a launch site below it,
    // less 1 mm so that the launch point converted to ECI and back is never below it.
    double ground_altitude() const { return std::min(0.0, posLLH_init[2]) - 0.001; }

    // The two halves of one evaluation at state x and time t, without the equations of motion's
    // captures: what the writer and the run report read. The position (which needs no time)
    // comes first, so that a state below the ground need not be evaluated further.
    void evaluate_position(const StateVector& x);
    // The latitude and longitude of posLLH_ at time t [s], after evaluate_position: the rows'.
    void evaluate_position_angles(double t);
    void evaluate_environment_and_mode(const StateVector& x, double t);

    void update_from_time_and_altitude(double t, double altitude);
    // The engine's part of it: thrust, Isp and mass flow at time t [s] and ambient pressure [Pa].
    void update_engine(double t, double pressure_ambient);
    // The time [s] after which the engine burns no more (infinite where it may burn on to the
    // end time): the end of its burn window or of its thrust table's last burning row, or the
    // propellant's depletion.
    double last_burn_time() const;
    // The stage's propellant is burned at time t [s]: the engine is off whatever its schedule.
    bool propellant_burned(double t) const {
        return t - previous_separation_time >= propellant_depletion_time;
    }
    void update_from_mach_number();
    // A 2-D table lookup of the aerodynamics, by the rules of on_flown_path.
    double lookup_2d(double mach, double angle, const Matrix& table,
                     const std::string& file_name);
    // Two lookups at one Mach number, as lookup_2d gives them in their order.
    std::pair<double, double> lookup_2d(double mach, double angle0, double angle1,
                                        const Matrix& table, const std::string& file_name);
    void progress(double t);

    void power_flight_3dof(const StateVector& x, double t);
    void power_flight_3dof_with_delay(const StateVector& x, double t);
    void power_flight_6dof(const StateVector& x, double t);
    void power_flight_6dof_aerodynamic_stable(const StateVector& x, double t);
    void free_flight_aerodynamic_stable(const StateVector& x, double t);
    void free_flight_3dof_defined(const StateVector& x, double t);
    void free_flight_ballistic(const StateVector& x, double t);

protected:
    void aerodynamics_on_programmed_attitude();
    void set_body_frame(double azimuth_rad, double elevation_rad);
    void set_body_frame_along(const Vector3d& vel_NEDframe);
    void body_frame_in_ECI();
    Vector3d acceleration_ECI(double mass) const;
    void progress_if_due(double t);
    // The drag [N] of the open canopies at time t [s] and air-relative speed V [m/s].
    double canopy_drag(double t, double V) const;
};

// The trajectory writer: evaluates its own copy of the flown record at every output time and
// writes one 58-column row.
class CsvObserver : public RocketStage {
public:
    std::string header;

    // Rows written to the trajectory file `file_name`, which replaces any regular file there.
    explicit CsvObserver(const std::string& file_name);
    // Rows as values appended to `memory_rows` (row after row, trajectory_column_count each),
    // or, without it, no rows at all: only their count and the run maxima.
    explicit CsvObserver(std::vector<double>* memory_rows);
    CsvObserver(const CsvObserver&) = delete;
    virtual void operator()(const StateVector& x, double t);
    using RocketStage::operator();

    // Whether rows are written or kept; without, the writer only counts them (and reads no
    // state).
    bool keeps_rows() const { return file_ != nullptr || memory_rows_ != nullptr; }

    long long rows = 0;                                               // rows written
    double last_row_time = std::numeric_limits<double>::quiet_NaN();  // [s]

private:
    void count_row(double t);
    std::unique_ptr<OutputFile> file_;
    std::vector<double>* memory_rows_ = nullptr;
    // flag_duplicate of the thread that writes, read and cleared at every output time: its
    // address, which code in a shared library reaches by a call, taken once.
    bool* const duplicate_ = &flag_duplicate;
};

// The trajectory columns, in file order: each header text beside the value written under it
// and the way it is written. The one table of them: the file writer, the rows kept in memory,
// the in-process binding (and through it the Python package), the benchmark and the tests
// take the columns from here.
constexpr std::size_t trajectory_column_count = 58;
enum class ColumnFormat { number, truncated, flag };  // 8 digits; an integer toward zero; 1 or 0
struct TrajectoryColumn {
    const char* name;
    ColumnFormat format;
    double (*value)(const CsvObserver& writer, const StateVector& x, double t);
};
const std::array<TrajectoryColumn, trajectory_column_count>& trajectory_columns();
const std::vector<std::string>& trajectory_column_names();  // the header, column by column

// One row of values and the text the file holds for it: each value in its column's format and
// followed by ",", then a line break. `buffer` holds trajectory_row_capacity characters (57
// values of 8 digits take at most 16 each with their comma, which leaves room for the largest
// double written as an integer); the length written is returned.
using TrajectoryRow = std::array<double, trajectory_column_count>;
constexpr std::size_t trajectory_row_capacity = trajectory_column_count * 32;
std::size_t format_trajectory_row(const TrajectoryRow& values, char* buffer);

// What one flight (a stage or a dumping product) did, for the run summary: its start, its
// events in time order and its end, each state a JSON object of the summary file's fields.
struct FlightReport {
    std::string name;  // "stage 1", "stage 2 dumping product"
    bool dumping_product = false;
    int stage = 0;
    std::string trajectory_file;  // empty when no trajectory file is written
    long long rows = 0;
    picojson::object start;
    picojson::array events;
    picojson::object end;
    std::vector<double> row_values;  // rows x trajectory_column_count, with RowSink::memory
};

// The engine's burn as its schedule (tables or constants) gives it over the first `span` seconds
// of a stage, integrated without flying, with the stage's own mass flow.
struct BurnSchedule {
    double propellant = 0.0;          // burned over the span [kg]
    double depletion_time = 1e100;    // [s] after the stage's start, when `limit` kg are burned
    double ignition_time = 1e100;     // [s] after the stage's start, the first breakpoint burning
};
BurnSchedule burn_schedule(const RocketStage& stage, double span, double limit, double altitude);

// A first stage launched at rest, which no pad holds: while its thrust is below its weight it
// sinks, falling straight down under the difference with the mass it burns. It lifts off when
// it turns upwards before it has sunk `room` below its launch point (the ground, or a metre).
struct LiftOff {
    bool lifts = false;
    double room = 0.0;            // [m]
    double sunk_time = 0.0;       // [s] when it has sunk that far, where it does not lift off
    double largest_thrust = 0.0;  // [N] up to then, at the launch altitude
    double weight = 0.0;          // [N] at the launch, of its initial mass
};
// A vehicle that sinks this far through its pad before it climbs does not fly as meant.
constexpr double sink_room = 1.0;  // [m]
LiftOff lift_off(const RocketStage& stage, double span);

// Where the trajectory rows of a run go.
enum class RowSink { file, memory, none };
// The keys of the parameter file that the stage constructor reads, by the path of their group
// ("" for the object itself, "\"thrust\" > " for its group "thrust"): in the top-level object
// and in a stage object. A key whose path followed by the key and " > " is listed is a group.
using KeyPaths = std::map<std::string, std::set<std::string>>;
// The default of each optional number, text or true/false, by the path of its group and its key.
using KeyDefaults = std::map<std::string, std::map<std::string, picojson::value>>;
struct ParameterKeys {
    KeyPaths top_level;
    KeyPaths stage;
    KeyDefaults top_level_defaults;
    KeyDefaults stage_defaults;
};
const ParameterKeys& parameter_keys();
// The keys the loader reads in the group at `group` (object keys from the top level, such as
// {"stage2", "thrust"}; {} for the top-level object); null where it reads no such group.
const std::set<std::string>* known_keys(const std::vector<std::string>& group);

struct ParameterText {
    std::string text;
    std::string source;
};
// A parameter file parsed: its JSON document and the name messages give the file, and the key
// paths ("\"launch\" > \"velocity NED[m/s]\"") of keys given more than once in one object.
struct ParameterDocument {
    picojson::value document;
    std::string source;
    std::vector<std::string> duplicate_keys;
};
ParameterDocument parse_parameters(const ParameterText& parameters);

// How much of a flight's report is wanted: its whole flight, or its ascent: its start, its
// separation and jettison, its burn starts and burnouts and its ascent's largest values.
enum class Wanted { ascent, end };

class Rocket {
public:
    std::vector<RocketStage> stages;
    std::vector<RocketStage> dumping_products;
    std::vector<FlightReport> flights;  // in the order flown
    RowSink row_sink = RowSink::file;
    OutputFolder output;  // where the trajectory files and the summary go with RowSink::file
    // The flights whose reports are wanted, by name, and how much of each; every flight to its
    // end when unset. A flight none of them starts from is not flown; one that a wanted flight
    // starts from, but not wanted itself, is flown up to that start (its separation or its
    // jettison) and ends there, as "cut". A flight wanted to the end of its ascent is flown
    // until no event of its ascent can change, and then ends as "cut" too. What the report of
    // a wanted flight gives is exactly what a run of every flight gives.
    std::optional<std::map<std::string, Wanted>> wanted;

    // `strict`: a warning of the load (an unknown key, a jettison that cannot happen) is an error.
    explicit Rocket(std::string file_name, bool strict = false);
    // A parameter file's text already read, or already parsed; `source` names it in messages.
    explicit Rocket(const ParameterText& parameters, bool strict = false);
    explicit Rocket(const ParameterDocument& parameters, bool strict = false);
    void flight_simulation();
    // The flights the vehicle flies when all goes well, in the order of its stages.
    std::vector<std::string> flight_names() const;
};

// "stage 2", or "stage 2 dumping product" for the part stage 2 jettisons.
std::string flight_name(int stage_number, bool dumping_product);

// Where a run's console lines go: standard output and, for the load's warnings, standard error,
// unless a ConsoleScope on this thread names other streams (the in-process binding keeps the
// warnings and discards the rest).
std::ostream& console();
std::ostream& warnings();
class ConsoleScope {
public:
    ConsoleScope(std::ostream& out, std::ostream& warnings);
    ~ConsoleScope();
    ConsoleScope(const ConsoleScope&) = delete;
    ConsoleScope& operator=(const ConsoleScope&) = delete;

private:
    std::ostream* previous_out_;
    std::ostream* previous_warnings_;
};

// Whether the run is to stop: asked at every accepted step of a flight, and every few thousand
// output times between steps, of the StopCheck that a StopScope on this thread names (none
// unless one does). A check that answers a signal number other than 0 ends the flight with
// RunStopped ("stopped by SIGINT").
using StopCheck = int (*)();
class StopScope {
public:
    explicit StopScope(StopCheck check);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    StopCheck previous_;
};
// RunStopped if the StopCheck of this thread says so.
void stop_if_asked();

// Where the loader reads table files: "./" followed by the name, unless a TableScope on this
// thread names a TableStore, whose directory they are read from and which keeps every table it
// has read for later loads (a vehicle flown many times reads its tables once).
class TableStore {
public:
    explicit TableStore(std::string directory);
    const std::string& directory() const { return directory_; }
    std::map<std::string, Table> tables;  // by key path and file name
    // Columns that replace those of a table file for the flights that follow, by file name and
    // header name, and the file names a load has replaced since they were set.
    std::map<std::string, std::map<std::string, std::vector<double>>> replaced;
    std::set<std::string> replaced_read;

private:
    std::string directory_;
};
class TableScope {
public:
    explicit TableScope(TableStore& store);
    ~TableScope();
    TableScope(const TableScope&) = delete;
    TableScope& operator=(const TableScope&) = delete;

private:
    TableStore* previous_;
};

// How a run ended, for its summary.
struct RunStatus {
    std::string parameter_file;
    std::string error;  // empty when the run succeeded
    long long processing_time_ms = 0;
};

// The run summary (the file <name>_summary.json in the run's output folder), and as JSON text.
picojson::value run_summary(const Rocket& rocket, const RunStatus& status);
std::string summary_json(const Rocket& rocket, const RunStatus& status);
// Writes it to a temporary name and renames it, so that a reader never sees half a file (an
// OutputFile: what stands at the path is replaced, never written through); a run without stages
// has no name and writes none. Throws FileError when it cannot be written.
void write_summary(const Rocket& rocket, const RunStatus& status);
