// The stage record: construction from the parameter file, copying, and the dumping product.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

#include "rocket.hpp"

namespace {

constexpr double pi = 3.141592653589793;

// A key absent, null or of the wrong JSON type. Inside the three tolerant blocks an absent or
// null key or group is reported by the block's message; everywhere else, and a present value of
// the wrong type anywhere, it stops the load.
struct KeyError : FileError {
    KeyError(const std::string& message, bool present_value)
        : FileError(message), mistyped(present_value) {}
    bool mistyped;
};

// The JSON type of a value as messages name it.
const char* type_name(const picojson::value& value) {
    if (value.is<bool>()) return "true or false";
    if (value.is<double>()) return "a number";
    if (value.is<std::string>()) return "a string";
    if (value.is<picojson::array>()) return "an array";
    if (value.is<picojson::object>()) return "an object";
    return "null";
}

// How errors name a key: "key " and its path, such as key "thrust" > "const Isp vac[s]".
std::string key_path(const std::string& group_path, const std::string& key) {
    return "key " + group_path + "\"" + key + "\"";
}

std::string text_of(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// The values that a recording group (below) answers with.
template <class T>
const T& stand_in();
template <>
const double& stand_in<double>() {
    static const double value = 1.0;
    return value;
}
template <>
const bool& stand_in<bool>() {
    static const bool value = false;
    return value;
}
template <>
const std::string& stand_in<std::string>() {
    static const std::string value;
    return value;
}
template <>
const picojson::array& stand_in<picojson::array>() {
    static const picojson::array value(3, picojson::value(1.0));
    return value;
}
template <>
const picojson::object& stand_in<picojson::object>() {
    static const picojson::object value;
    return value;
}

// Typed access to the members of one JSON object, naming the key path in every error.
//
// A group made by `recording` reads no document: it writes every key asked of it into a map of
// group paths to keys (and the default of each optional number into another), and answers with
// stand-in values (numbers 1, flags false, empty strings), so that one pass through the reading
// code lists every key it can read, including those that a flag or a failing tolerant block
// would skip.
class JsonGroup {
public:
    JsonGroup(const picojson::object& object, std::string path)
        : object_(object), path_(std::move(path)) {}
    static JsonGroup recording(KeyPaths& keys, KeyDefaults& defaults) {
        return JsonGroup(stand_in<picojson::object>(), "", &keys, &defaults);
    }

    JsonGroup group(const std::string& key) const {
        return JsonGroup(typed<picojson::object>(key, "an object"), path_ + "\"" + key + "\" > ",
                         keys_, defaults_);
    }
    double number(const std::string& key) const { return typed<double>(key, "a number"); }
    // A number read only when `read` holds, `otherwise` else; the key belongs to the group all
    // the same.
    double number_when(bool read, const std::string& key, double otherwise) const {
        return read || keys_ ? number(key) : otherwise;
    }
    std::string text_when(bool read, const std::string& key) const {
        return read || keys_ ? text(key) : std::string();
    }
    // Numbers that would make the flight never end or go non-finite are refused here.
    double finite_number(const std::string& key) const {
        const double value = number(key);
        if (!std::isfinite(value)) refuse(key, "must be a finite number");
        return value;
    }
    double positive_number(const std::string& key) const {
        const double value = number(key);
        if (!(std::isfinite(value) && value > 0)) refuse(key, "must be a positive finite number");
        return value;
    }
    bool boolean(const std::string& key) const { return typed<bool>(key, "true or false"); }
    // An optional boolean: absent or null gives the default.
    bool optional_boolean(const std::string& key, bool default_value) const {
        if (defaults_) (*defaults_)[path_][key] = picojson::value(default_value);
        return has(key) ? boolean(key) : default_value;
    }
    // The objects of an array of objects, each a group "element <i>" of the key's; a recording
    // group gives one group, in which the keys of every element are recorded.
    std::vector<JsonGroup> elements(const std::string& key) const {
        const std::string path = path_ + "\"" + key + "\" > ";
        const auto& array = typed<picojson::array>(key, "an array");
        if (keys_) return {JsonGroup(stand_in<picojson::object>(), path, keys_, defaults_)};
        std::vector<JsonGroup> groups;
        for (std::size_t i = 0; i < array.size(); ++i) {
            if (!array[i].is<picojson::object>()) {
                throw KeyError(describe(key) + " element " + std::to_string(i) + " is " +
                                   type_name(array[i]) + ", not an object",
                               true);
            }
            groups.push_back(JsonGroup(array[i].get<picojson::object>(),
                                       path + "element " + std::to_string(i) + " > "));
        }
        return groups;
    }
    // Whether an optional key is given (not absent, not null); a recording group has them all.
    bool has(const std::string& key) const {
        const auto it = object_.find(key);
        return keys_ || (it != object_.end() && !it->second.is<picojson::null>());
    }
    const std::string& text(const std::string& key) const {
        return typed<std::string>(key, "a string");
    }

    // An "(int)" key: a JSON number truncated toward zero, which must fit an int.
    int integer(const std::string& key) const {
        const double value = number(key);
        if (!(value > std::numeric_limits<int>::min() - 1.0 &&
              value < std::numeric_limits<int>::max() + 1.0)) {
            refuse(key, "is too large for an integer");
        }
        return static_cast<int>(value);
    }

    // An optional positive finite number: absent or null gives the default.
    double positive_number_or(const std::string& key, double default_value) const {
        if (defaults_) (*defaults_)[path_][key] = picojson::value(default_value);
        return has(key) ? positive_number(key) : default_value;
    }

    // An optional number: absent or null gives the default.
    double optional_number(const std::string& key, double default_value) const {
        if (defaults_) (*defaults_)[path_][key] = picojson::value(default_value);
        return has(key) ? number(key) : default_value;
    }
    // An optional text: absent or null gives the default.
    std::string optional_text(const std::string& key, const std::string& default_value) const {
        if (defaults_) (*defaults_)[path_][key] = picojson::value(default_value);
        const std::string& given = has(key) ? text(key) : default_value;
        return keys_ ? default_value : given;  // a recording group's stand-in is no value
    }

    // Element `index` of an array of numbers.
    double element(const std::string& key, std::size_t index) const {
        const auto& array = typed<picojson::array>(key, "an array");
        if (index >= array.size()) {
            refuse(key, "has fewer than " + std::to_string(index + 1) + " elements");
        }
        if (!array[index].is<double>()) {
            throw KeyError(describe(key) + " element " + std::to_string(index) + " is " +
                               type_name(array[index]) + ", not a number",
                           true);
        }
        return array[index].get<double>();
    }

    // "key <path> must ...": the load stops on a value that no vehicle can have.
    [[noreturn]] void refuse(const std::string& key, const std::string& why) const {
        throw FileError(describe(key) + " " + why);
    }
    std::string describe(const std::string& key) const { return key_path(path_, key); }
    bool recording() const { return keys_ != nullptr; }

private:
    JsonGroup(const picojson::object& object, std::string path, KeyPaths* keys,
              KeyDefaults* defaults)
        : object_(object), path_(std::move(path)), keys_(keys), defaults_(defaults) {}

    template <class T>
    const T& typed(const std::string& key, const char* expected) const {
        if (keys_) {
            (*keys_)[path_].insert(key);
            return stand_in<T>();
        }
        const auto it = object_.find(key);
        if (it == object_.end()) throw KeyError(describe(key) + " is missing", false);
        if (!it->second.is<T>()) {
            const bool null = it->second.is<picojson::null>();
            throw KeyError(describe(key) + " is " + type_name(it->second) + ", not " + expected,
                           !null);
        }
        return it->second.get<T>();
    }
    const picojson::object& object_;
    std::string path_;
    KeyPaths* keys_ = nullptr;
    KeyDefaults* defaults_ = nullptr;
};

// Runs one tolerant block: a key or group that is absent or null ends the block with its
// message, and the returned text names it (empty when the block ran through). A value of the
// wrong type is an error like any other.
template <class Block>
std::string tolerant_block(const char* message, Block block) {
    try {
        block();
    } catch (const KeyError& error) {
        if (error.mistyped) throw;
        console() << message << std::endl;
        return error.what();
    }
    return "";
}

// The casualty keys of a stage or a dumping product are read by the range-safety tools; they are
// checked here with the rest of the file, so a slip is found when the vehicle is loaded.
void check_casualty_keys(const JsonGroup& group, const std::string& prefix) {
    const std::string area = prefix + "casualty area[m2]";
    if (group.has(area) && !(group.number(area) >= 0)) {
        throw FileError(group.describe(area) + " must not be negative (" +
                        text_of(group.number(area)) + ")");
    }
    const std::string factor = prefix + "casualty sheltering factor[-]";
    if (group.has(factor) && !(group.number(factor) >= 0 && group.number(factor) <= 1)) {
        throw FileError(group.describe(factor) + " must lie from 0 to 1 (" +
                        text_of(group.number(factor)) + ")");
    }
}

thread_local TableStore* table_store = nullptr;

std::string table_path(const std::string& file_name) {
    return (table_store ? table_store->directory() + "/" : "./") + file_name;
}

// The table with the columns its table store replaces for this flight, checked as the readers
// check a file: every value finite, the table's row count, an abscissa that increases.
// `columns` are the header names of the table's matrix columns (none for a 2-D table).
Table with_replaced_columns(Table table, const std::string& file_name,
                            const std::vector<std::string>& columns) {
    if (!table_store) return table;
    const auto found = table_store->replaced.find(file_name);
    if (found == table_store->replaced.end()) return table;
    table_store->replaced_read.insert(file_name);
    const std::string where = "table \"" + file_name + "\"";
    if (columns.empty()) {
        throw TableReplacementError(where + " is a 2-D table or an atmosphere table: its columns "
                                            "cannot be replaced");
    }
    Matrix matrix = table.get();
    for (const auto& [column, values] : found->second) {
        const auto at = std::find(columns.begin(), columns.end(), column);
        if (at == columns.end()) {
            std::string names;
            for (const std::string& name : columns) names += (names.empty() ? "" : ", ") + name;
            throw TableReplacementError(where + " has no column \"" + column + "\" (it has " +
                                        names + ")");
        }
        if (static_cast<Eigen::Index>(values.size()) != matrix.rows()) {
            throw TableReplacementError(where + " column \"" + column + "\": " +
                                        std::to_string(values.size()) + " values for " +
                                        std::to_string(matrix.rows()) + " rows");
        }
        const Eigen::Index c = at - columns.begin();
        for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
            if (!std::isfinite(values[i])) {
                throw TableReplacementError(where + " column \"" + column + "\" row " +
                                            std::to_string(i) + ": not a finite number");
            }
            matrix(i, c) = values[i];
        }
    }
    for (Eigen::Index i = 0; i + 1 < matrix.rows(); ++i) {
        if (!(matrix(i, 0) < matrix(i + 1, 0))) {
            throw TableReplacementError(where + " column \"" + columns[0] + "\" must increase: "
                                        "row " + std::to_string(i) + " " + text_of(matrix(i, 0)) +
                                        ", row " + std::to_string(i + 1) + " " +
                                        text_of(matrix(i + 1, 0)));
        }
    }
    return Table(std::move(matrix));
}

// A table file named by the key `described`; the readers' own refusals (a file that is not a
// regular file, a header table without data) name the key. A table store keeps what it read.
template <class Read>
Table table_named_by(const std::string& described, const std::string& file_name,
                     const std::vector<std::string>& columns, Read read) {
    const std::string key = described + "\n" + file_name;
    if (table_store) {
        const auto kept = table_store->tables.find(key);
        if (kept != table_store->tables.end()) {
            return with_replaced_columns(kept->second, file_name, columns);
        }
    }
    Table table;
    try {
        table = read();
    } catch (const TableError& error) {
        throw FileError(described + ": " + error.what());
    }
    if (table_store) table_store->tables.emplace(key, table);
    return with_replaced_columns(table, file_name, columns);
}

Matrix read_table_2d(const std::string& file_name) {
    return read_csv_data_15d(table_path(file_name));
}

// A latitude beyond a pole or a longitude beyond a turn either way is a slip of the user's, not
// a place: the position is not wrapped into one.
void check_launch_point(const JsonGroup& launch, const Vector3d& llh) {
    const std::string key = "position LLH[deg,deg,m]";
    if (!(std::abs(llh[0]) <= 90)) {
        launch.refuse(key, "latitude (element 0) must lie in -90 to 90 (" + text_of(llh[0]) + ")");
    }
    if (!(std::abs(llh[1]) <= 360)) {
        launch.refuse(key,
                      "longitude (element 1) must lie in -360 to 360 (" + text_of(llh[1]) + ")");
    }
}

// A flight steps through every output time up to its end time, written or not: a step so small
// that they are beyond counting would run without end.
void check_output_times(const JsonGroup& condition, double end_time, double step) {
    const std::string limit_key = "max output times[-](default=1e8)";
    const double limit = condition.positive_number_or(limit_key, 1e8);
    const double times = end_time / step;
    if (times > limit) {
        condition.refuse("time step for output[s]",
                         "(" + text_of(step) + ") gives " + text_of(times) +
                             " output times up to the end time (" + seconds(end_time) +
                             "), more than " + text_of(limit) + "; give a larger step, or raise " +
                             condition.describe(limit_key).substr(4));
    }
}

// The gravity of every flight of the run; without the key the model the stored trajectories
// were flown with.
void read_gravity_model(RocketStage& s, const JsonGroup& condition) {
    const std::string key = "gravity model(str)";
    const std::string name =
        condition.optional_text(key, gravity_model_name(GravityModel::along_vertical));
    if (const std::optional<GravityModel> model = gravity_model_named(name)) {
        s.gravity_model = *model;
        return;
    }
    condition.refuse(key, "is \"" + name + "\", not one of " + gravity_model_names());
}

// Free flight mode 2 (ballistic) divides the dynamic pressure by the ballistic coefficient; a
// jettisoned product always flies in it.
constexpr int ballistic_flight_mode = 2;

}  // namespace

TableStore::TableStore(std::string directory) : directory_(std::move(directory)) {}

TableScope::TableScope(TableStore& store) : previous_(table_store) { table_store = &store; }
TableScope::~TableScope() { table_store = previous_; }

namespace {

// The optional launch-day atmosphere; without it the standard atmosphere flies.
void read_atmosphere(RocketStage& s, const JsonGroup& root) {
    if (!root.has("atmosphere")) return;
    const JsonGroup atmosphere = root.group("atmosphere");
    s.atmosphere_file_exist = atmosphere.boolean("atmosphere file exist?(bool)");
    const std::string coefficient_key = "wind speed coefficient[-]";
    const std::string offset_key = "wind direction offset[deg]";
    s.atmosphere_wind_coefficient = atmosphere.optional_number(coefficient_key, 1.0);
    s.atmosphere_wind_direction_offset = atmosphere.optional_number(offset_key, 0.0);
    if (!std::isfinite(s.atmosphere_wind_coefficient)) {
        atmosphere.refuse(coefficient_key, "must be a finite number");
    }
    if (!std::isfinite(s.atmosphere_wind_direction_offset)) {
        atmosphere.refuse(offset_key, "must be a finite number");
    }
    const std::string name_key = "atmosphere file name(str)";
    s.atmosphere_file_name = atmosphere.text_when(s.atmosphere_file_exist, name_key);
    if (!s.atmosphere_file_exist) return;
    const std::string path = table_path(s.atmosphere_file_name);
    s.atmosphere = atmosphere_profile(table_named_by(atmosphere.describe(name_key),
                                                     s.atmosphere_file_name, {}, [&] {
        return atmosphere_table(
            read_csv_columns_6d(path, {"altitude[m]", "temperature[K]", "pressure[Pa]",
                                       "density[kg/m3]", "wind_speed[m/s]", "direction[deg]"},
                                3),
            path);
    }));
    if (s.atmosphere.has_wind && (s.wind_file_exist || s.wind_const_speed != 0.0)) {
        atmosphere.refuse(name_key,
                          "gives the wind, and so does the group \"wind\" (a wind file or a "
                          "constant wind speed): give the wind in one place");
    }
}

// The optional list of parachutes of a stage or of its dumping product (`product`), in the
// order they deploy.
Parachutes read_parachutes(const JsonGroup& group, bool product) {
    const std::string key = "parachutes";
    Parachutes parachutes;
    if (!group.has(key)) return parachutes;
    using Trigger = Parachute::Trigger;
    static const std::vector<std::pair<std::string, Trigger>> triggers = {
        {"apogee", Trigger::apogee},
        {"altitude above ground", Trigger::altitude_above_ground},
        {"altitude above ellipsoid", Trigger::altitude_above_ellipsoid},
        {"separation", Trigger::separation},
        {"jettison", Trigger::jettison},
        {"burnout", Trigger::burnout},
        {"previous parachute", Trigger::previous_parachute}};
    for (const JsonGroup& element : group.elements(key)) {
        Parachute p;
        p.name = element.text("name(str)");
        p.drag_area = element.positive_number("drag area CdS[m2]");
        const std::string trigger_key = "trigger(str)";
        const std::string& trigger = element.text(trigger_key);
        const auto found = std::find_if(triggers.begin(), triggers.end(),
                                        [&](const auto& known) { return known.first == trigger; });
        if (found == triggers.end() && !element.recording()) {
            std::string names;
            for (const auto& known : triggers) {
                names += (names.empty() ? "\"" : ", \"") + known.first + "\"";
            }
            element.refuse(trigger_key, "(\"" + trigger + "\") must be one of " + names);
        }
        p.trigger = found == triggers.end() ? Trigger::apogee : found->second;
        const bool altitude = p.trigger == Trigger::altitude_above_ground ||
                              p.trigger == Trigger::altitude_above_ellipsoid;
        const std::string altitude_key = "trigger altitude[m]";
        p.trigger_altitude = element.number_when(altitude, altitude_key, 0.0);
        if (altitude && !std::isfinite(p.trigger_altitude)) {
            element.refuse(altitude_key, "must be a finite number");
        }
        const auto duration = [&](const std::string& duration_key) {
            const double value = element.optional_number(duration_key, 0.0);
            if (!(std::isfinite(value) && value >= 0)) {
                element.refuse(duration_key, "must be a finite number, 0 or more");
            }
            return value;
        };
        const std::string delay_key = "trigger delay[s]";
        p.trigger_delay = duration(delay_key);
        if (p.trigger_delay > 0 && (altitude || p.trigger == Trigger::apogee) &&
            !element.recording()) {
            element.refuse(delay_key,
                           "applies to a time after an event only; the time from an "
                           "apogee or altitude trigger to the opening is \"lag[s]\"");
        }
        p.lag = duration("lag[s]");
        p.inflation_time = duration("inflation time[s]");
        p.replaces_earlier = element.optional_boolean("replaces earlier?(bool)", false);
        p.opens = element.optional_boolean("opens?(bool)", true);
        if (p.trigger == Trigger::previous_parachute && parachutes.empty()) {
            element.refuse(trigger_key, "is \"previous parachute\", but it is the first one");
        }
        if (p.trigger == Trigger::burnout && product) {
            element.refuse(trigger_key, "is \"burnout\", but a dumping product has no engine");
        }
        parachutes.push_back(p);
    }
    return parachutes;
}

// Steps 1 to 13 of the construction from the top-level object and the stage object.
void read_stage(RocketStage& s, const JsonGroup& root, const JsonGroup& stage) {
    const JsonGroup calculate_condition = root.group("calculate condition");
    const JsonGroup launch = root.group("launch");
    const JsonGroup wind = root.group("wind");
    check_run_name(root.text("name(str)"), "key \"name(str)\"");
    s.name = root.text("name(str)");

    s.calc_end_time = calculate_condition.finite_number("end time[s]");
    if (s.calc_end_time < 0) {
        calculate_condition.refuse("end time[s]",
                                   "must not be negative (" + text_of(s.calc_end_time) + ")");
    }
    s.time_step_output = calculate_condition.positive_number("time step for output[s]");
    check_output_times(calculate_condition, s.calc_end_time, s.time_step_output);
    const std::string variation = "variation ratio of air density[%](-100to100, default=0)";
    s.air_density_variation = calculate_condition.optional_number(variation, 0.0);
    if (!(s.air_density_variation >= -100 && s.air_density_variation <= 100)) {
        calculate_condition.refuse(
            variation, "must lie in -100 to 100 (" + text_of(s.air_density_variation) + ")");
    }
    read_gravity_model(s, calculate_condition);

    for (int i = 0; i < 3; ++i) s.posLLH_init[i] = launch.element("position LLH[deg,deg,m]", i);
    check_launch_point(launch, s.posLLH_init);
    for (int i = 0; i < 3; ++i) s.vel_NED_init[i] = launch.element("velocity NED[m/s]", i);

    s.wind_file_exist = wind.boolean("wind file exist?(bool)");
    s.wind_file_name = wind.text("wind file name(str)");
    s.wind_const_speed = wind.element("const wind[m/s,deg]", 0);
    s.wind_const_direction = wind.element("const wind[m/s,deg]", 1);
    if (s.wind_file_exist) {
        s.wind_table = table_named_by(wind.describe("wind file name(str)"), s.wind_file_name,
                                      {"altitude[m]", "wind_speed[m/s]", "direction[deg]"}, [&] {
            return read_csv_data_3d(table_path(s.wind_file_name), "altitude[m]", "wind_speed[m/s]",
                                    "direction[deg]");
        });
    }

    read_atmosphere(s, root);

    s.power_flight_mode = stage.integer("power flight mode(int)");
    s.free_flight_mode = stage.integer("free flight mode(int)");
    s.mass_initial = stage.positive_number("mass initial[kg]");
    const JsonGroup thrust_group = stage.group("thrust");
    const JsonGroup aero = stage.group("aero");
    const JsonGroup attitude = stage.group("attitude");

    s.Isp_file_exist = thrust_group.boolean("Isp vac file exist?(bool)");
    s.Isp_file_name = thrust_group.text("Isp vac file name(str)");
    s.Isp_coefficient = thrust_group.optional_number("Isp coefficient[-]", 1.0);
    s.Isp_vac_const = thrust_group.number("const Isp vac[s]");
    s.thrust_file_exist = thrust_group.boolean("thrust vac file exist?(bool)");
    s.thrust_file_name = thrust_group.text("thrust vac file name(str)");
    s.thrust_coefficient = thrust_group.optional_number("thrust coefficient[-]", 1.0);
    s.thrust_vac_const = thrust_group.number("const thrust vac[N]");
    s.burn_start_time = thrust_group.number("burn start time(time of each stage)[s]");
    s.burn_end_time = thrust_group.number("burn end time(time of each stage)[s]");
    s.throat_diameter = thrust_group.number("throat diameter[m]");
    s.nozzle_expansion_ratio = thrust_group.number("nozzle expansion ratio[-]");
    s.nozzle_exhaust_pressure = thrust_group.number("nozzle exhaust pressure[Pa]");
    const std::string propellant = "propellant mass[kg]";
    if (thrust_group.has(propellant)) s.propellant_mass = thrust_group.positive_number(propellant);

    s.body_diameter = aero.number("body diameter[m]");
    s.CN_file_exist = aero.boolean("normal coefficient file exist?(bool)");
    s.CN_file_name = aero.text("normal coefficient file name(str)");
    s.CN_multiplier = aero.optional_number("normal multiplier[-]", 1.0);
    s.CN_const = aero.number("const normal coefficient[-]");
    s.CA_file_exist = aero.boolean("axial coefficient file exist?(bool)");
    s.CA_file_name = aero.text("axial coefficient file name(str)");
    s.CA_multiplier = aero.optional_number("axial multiplier[-]", 1.0);
    s.CA_const = aero.number("const axial coefficient[-]");
    const std::string ballistic = "ballistic coefficient(ballistic flight mode)[kg/m2]";
    s.ballistic_coefficient = aero.number(ballistic);
    if (s.free_flight_mode == ballistic_flight_mode && !(s.ballistic_coefficient > 0)) {
        aero.refuse(ballistic, "must be positive in free flight mode 2 (" +
                                   text_of(s.ballistic_coefficient) + ")");
    }

    s.attitude_file_exist = attitude.boolean("attitude file exist?(bool)");
    s.attitude_file_name = attitude.text("attitude file name(str)");
    s.elevation_const = attitude.number("const elevation[deg]");
    s.azimth_const = attitude.number("const azimth[deg]");
    s.elevation_offset = attitude.optional_number("elevation offset[deg]", 0.0);
    s.azimth_offset = attitude.optional_number("azimth offset[deg]", 0.0);

    const std::string dump_failure = tolerant_block("dumping product json_object not found", [&] {
        const JsonGroup dump = stage.group("dumping product");
        s.dump_exist = dump.boolean("dumping product exist?(bool)");
        s.dump_separation_time =
            dump.number_when(s.dump_exist, "dumping product separation time[s]", 1e100);
        s.dump_mass = dump.number("dumping product mass[kg]");
        s.dump_ballistic_coefficient = dump.number("dumping product ballistic coefficient[kg/m2]");
        for (int i = 0; i < 3; ++i) {
            s.dump_additional_speed_NED[i] =
                dump.element("additional speed at dumping NED[m/s,m/s,m/s]", i);
        }
        check_casualty_keys(dump, "dumping product ");
    });
    // A parachute's key missing is an error, not the end of the tolerant block.
    if (stage.has("dumping product")) {
        s.dump_parachutes = read_parachutes(stage.group("dumping product"), true);
    }
    // A product jettisoned within the flight is a body of its own, carried by the stage.
    if (s.dump_exist && s.dump_separation_time <= s.calc_end_time) {
        const std::string dump = "\"dumping product\" > ";
        // The block's defaults fit no product: the key that ended it is the one to name.
        if (!dump_failure.empty()) {
            throw FileError(dump_failure + ", and the product is jettisoned at " +
                            seconds(s.dump_separation_time));
        }
        if (!(s.dump_mass < s.mass_initial)) {
            throw FileError(key_path(dump, "dumping product mass[kg]") + " (" +
                            text_of(s.dump_mass) + ") must be below \"mass initial[kg]\" (" +
                            text_of(s.mass_initial) + ") of its stage");
        }
        if (!(s.dump_ballistic_coefficient > 0)) {
            throw FileError(key_path(dump, "dumping product ballistic coefficient[kg/m2]") +
                            " must be positive (" + text_of(s.dump_ballistic_coefficient) + ")");
        }
    }
    s.parachutes = read_parachutes(stage, false);
    tolerant_block("stage json_object not found", [&] {
        const JsonGroup separation = stage.group("stage");
        s.following_stage_exist = separation.boolean("following stage exist?(bool)");
        s.separation_time =
            separation.number_when(s.following_stage_exist, "separation time[s]", 1e100);
        check_casualty_keys(separation, "");
    });
    tolerant_block("attitude neutrality json_object not found", [&] {
        const JsonGroup neutrality = stage.group("attitude neutrality(3DoF)");
        s.consider_neutrality = neutrality.boolean("considering neutrality?(bool)");
        s.CG_controller_file_name = neutrality.text("CG, Controller position file(str)");
        s.CP_file_name = neutrality.text("CP file(str)");
    });

    s.body_area = s.body_diameter * s.body_diameter * pi * 0.25;
    s.burn_time = s.burn_end_time - s.burn_start_time;
    s.throat_area = s.throat_diameter * s.throat_diameter * pi * 0.25;
    s.nozzle_exit_area = s.throat_area * s.nozzle_expansion_ratio;

    if (s.Isp_file_exist) {
        s.Isp_table = table_named_by(
            thrust_group.describe("Isp vac file name(str)"), s.Isp_file_name,
            {"time[s]", "Isp vac[s]"}, [&] { return read_csv_data_2d(table_path(s.Isp_file_name), "time[s]", "Isp vac[s]"); });
    }
    if (s.thrust_file_exist) {
        s.thrust_table = table_named_by(
            thrust_group.describe("thrust vac file name(str)"), s.thrust_file_name,
            {"time[s]", "thrust vac[N]", "nozzle_exhaust_pressure[Pa]"}, [&] {
                return read_csv_data_3d(table_path(s.thrust_file_name), "time[s]", "thrust vac[N]",
                                        "nozzle_exhaust_pressure[Pa]");
            });
    }
    if (s.CN_file_exist) {
        s.CN_table = table_named_by(aero.describe("normal coefficient file name(str)"),
                                    s.CN_file_name, {},
                                    [&] { return read_table_2d(s.CN_file_name); });
    }
    if (s.CA_file_exist) {
        s.CA_table = table_named_by(
            aero.describe("axial coefficient file name(str)"), s.CA_file_name, {"mach[-]", "CA[-]"},
            [&] { return read_csv_data_2d(table_path(s.CA_file_name), "mach[-]", "CA[-]"); });
    }
    if (s.attitude_file_exist) {
        s.attitude_table =
            table_named_by(attitude.describe("attitude file name(str)"), s.attitude_file_name,
                           {"time[s]", "azimth[deg]", "elevation[deg]"}, [&] {
                return read_csv_data_3d(table_path(s.attitude_file_name), "time[s]", "azimth[deg]",
                                        "elevation[deg]");
            });
    }
    if (s.consider_neutrality) {
        const std::string neutrality = "\"attitude neutrality(3DoF)\" > ";
        s.CG_controller_table = table_named_by(
            key_path(neutrality, "CG, Controller position file(str)"), s.CG_controller_file_name,
            {"time[s]", "CG_pos_STA[m]", "Controller_pos_STA[m]"}, [&] {
                return read_csv_data_3d(table_path(s.CG_controller_file_name), "time[s]",
                                        "CG_pos_STA[m]", "Controller_pos_STA[m]");
            });
        s.CP_table = table_named_by(key_path(neutrality, "CP file(str)"), s.CP_file_name, {},
                                    [&] { return read_table_2d(s.CP_file_name); });
    }
}

}  // namespace

RocketStage::RocketStage(const picojson::object& stage_object,
                         const picojson::object& root_object) {
    read_stage(*this, JsonGroup(root_object, ""), JsonGroup(stage_object, ""));
}

const ParameterKeys& parameter_keys() {
    static const ParameterKeys keys = [] {
        ParameterKeys recorded;
        RocketStage scratch;
        read_stage(scratch, JsonGroup::recording(recorded.top_level, recorded.top_level_defaults),
                   JsonGroup::recording(recorded.stage, recorded.stage_defaults));
        return recorded;
    }();
    return keys;
}

const std::set<std::string>* known_keys(const std::vector<std::string>& group) {
    const ParameterKeys& known = parameter_keys();
    // A stage object: "stage" and a number as the loader reads them, "stage1" on.
    const bool in_stage = !group.empty() && group[0].size() > 5 &&
                          group[0].compare(0, 5, "stage") == 0 && group[0][5] != '0' &&
                          group[0].find_first_not_of("0123456789", 5) == std::string::npos;
    std::string path;
    for (std::size_t i = in_stage ? 1 : 0; i < group.size(); ++i) {
        path += "\"" + group[i] + "\" > ";
    }
    const KeyPaths& groups = in_stage ? known.stage : known.top_level;
    const auto found = groups.find(path);
    return found == groups.end() ? nullptr : &found->second;
}

RocketStage::RocketStage(const RocketStage& other) { deep_copy(other); }

// Tables and texts are immutable and shared; every other copied member is a value.
void RocketStage::deep_copy(const RocketStage& other) {
    name = other.name;
    stage_number = other.stage_number;
    is_powered = other.is_powered;
    is_separated = other.is_separated;

    calc_start_time = other.calc_start_time;
    calc_end_time = other.calc_end_time;
    time_step_output = other.time_step_output;
    air_density_variation = other.air_density_variation;
    gravity_model = other.gravity_model;

    power_flight_mode = other.power_flight_mode;
    free_flight_mode = other.free_flight_mode;
    mass_initial = other.mass_initial;
    ballistic_coefficient = other.ballistic_coefficient;

    wind_file_exist = other.wind_file_exist;
    wind_file_name = other.wind_file_name;
    wind_const_speed = other.wind_const_speed;
    wind_const_direction = other.wind_const_direction;
    wind_table = other.wind_table;
    atmosphere_file_exist = other.atmosphere_file_exist;
    atmosphere_file_name = other.atmosphere_file_name;
    atmosphere = other.atmosphere;
    atmosphere_wind_coefficient = other.atmosphere_wind_coefficient;
    atmosphere_wind_direction_offset = other.atmosphere_wind_direction_offset;

    posLLH_init = other.posLLH_init;
    vel_NED_init = other.vel_NED_init;
    pos_ECI_init = other.pos_ECI_init;
    vel_ECI_init = other.vel_ECI_init;

    Isp_file_exist = other.Isp_file_exist;
    Isp_file_name = other.Isp_file_name;
    Isp_table = other.Isp_table;
    Isp_coefficient = other.Isp_coefficient;
    Isp_vac_const = other.Isp_vac_const;
    thrust_file_exist = other.thrust_file_exist;
    thrust_file_name = other.thrust_file_name;
    thrust_table = other.thrust_table;
    thrust_coefficient = other.thrust_coefficient;
    thrust_vac_const = other.thrust_vac_const;
    burn_start_time = other.burn_start_time;
    burn_end_time = other.burn_end_time;
    burn_time = other.burn_time;
    throat_diameter = other.throat_diameter;
    throat_area = other.throat_area;
    nozzle_expansion_ratio = other.nozzle_expansion_ratio;
    nozzle_exhaust_pressure = other.nozzle_exhaust_pressure;
    propellant_mass = other.propellant_mass;
    propellant_depletion_time = other.propellant_depletion_time;

    body_diameter = other.body_diameter;
    body_area = other.body_area;
    CN_const = other.CN_const;
    CN_file_exist = other.CN_file_exist;
    CN_file_name = other.CN_file_name;
    CN_multiplier = other.CN_multiplier;
    CN_table = other.CN_table;
    CA_const = other.CA_const;
    CA_file_exist = other.CA_file_exist;
    CA_file_name = other.CA_file_name;
    CA_table = other.CA_table;
    CA_multiplier = other.CA_multiplier;

    attitude_file_exist = other.attitude_file_exist;
    attitude_file_name = other.attitude_file_name;
    attitude_table = other.attitude_table;
    azimth_const = other.azimth_const;
    elevation_const = other.elevation_const;
    azimth_offset = other.azimth_offset;
    elevation_offset = other.elevation_offset;

    dump_exist = other.dump_exist;
    dump_separation_time = other.dump_separation_time;
    dump_mass = other.dump_mass;
    dump_ballistic_coefficient = other.dump_ballistic_coefficient;
    dump_additional_speed_NED = other.dump_additional_speed_NED;
    dump_parachutes = other.dump_parachutes;
    parachutes = other.parachutes;

    consider_neutrality = other.consider_neutrality;
    CG_controller_file_name = other.CG_controller_file_name;
    CP_file_name = other.CP_file_name;
    CG_controller_table = other.CG_controller_table;
    CP_table = other.CP_table;

    following_stage_exist = other.following_stage_exist;
    previous_separation_time = other.previous_separation_time;
    separation_time = other.separation_time;
    g0 = other.g0;

    thrust = other.thrust;
    thrust_vac = other.thrust_vac;
    Isp = other.Isp;
    Isp_vac = other.Isp_vac;
    m_dot = other.m_dot;
    nozzle_exit_area = other.nozzle_exit_area;

    CA = other.CA;
    CN_pitch = other.CN_pitch;
    CN_yaw = other.CN_yaw;
    vel_AIR_BODYframe_abs = other.vel_AIR_BODYframe_abs;
    vel_AIR_NEDframe_abs = other.vel_AIR_NEDframe_abs;
    dynamic_pressure = other.dynamic_pressure;
    force_axial = other.force_axial;
    force_normal = other.force_normal;
    force_side = other.force_side;

    air = other.air;

    wind_speed = other.wind_speed;
    wind_direction = other.wind_direction;
    attitude_azimth = other.attitude_azimth;
    attitude_elevation = other.attitude_elevation;
    mach_number = other.mach_number;
    kinematic_energy_NED = other.kinematic_energy_NED;

    gimbal_angle_pitch = other.gimbal_angle_pitch;
    gimbal_angle_yaw = other.gimbal_angle_yaw;
    CG_pos_STA = other.CG_pos_STA;
    CP_pos_STA_pitch = other.CP_pos_STA_pitch;
    CP_pos_STA_yaw = other.CP_pos_STA_yaw;
    Controller_pos_STA = other.Controller_pos_STA;

    loss_gravity = other.loss_gravity;
    loss_aerodynamics = other.loss_aerodynamics;
    loss_thrust = other.loss_thrust;
    loss_total = other.loss_total;

    posLLH_ = other.posLLH_;
}

// The jettisoned product: an unpowered ballistic body with its own mass and ballistic
// coefficient, starting from the parent's state at the jettison.
RocketStage::RocketStage(const RocketStage& parent, Vector3d posECI_dump, Vector3d velECI_dump) {
    deep_copy(parent);
    thrust_vac_const = 0.0;
    burn_start_time = 0.0;
    burn_end_time = 0.0;
    burn_time = 0.0;
    calc_start_time = parent.dump_separation_time;
    free_flight_mode = 2;
    thrust_file_exist = false;
    mass_initial = parent.dump_mass;
    ballistic_coefficient = parent.dump_ballistic_coefficient;
    parachutes = parent.dump_parachutes;
    pos_ECI_init = posECI_dump;
    vel_ECI_init = velECI_dump;
    Isp_file_exist = false;
    CA_file_exist = false;
    CN_file_exist = false;
    attitude_file_exist = false;
}
