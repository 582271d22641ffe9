// quorvane._core: the simulator flown in process. A vehicle is loaded from parameter JSON text
// once and flown with the program's own driver, with values of its document overridden; the
// trajectory rows come back as arrays (no text formatting) or not at all, and the report as the
// summary file's content.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Orbit.hpp"
#include "command_line.hpp"
#include "impact_point.hpp"
#include "rocket.hpp"

namespace py = pybind11;

namespace {

// A JSON value as the Python objects json.loads makes of its text: a number that the text
// writes without a fraction or an exponent is an int.
py::object to_python(const picojson::value& value) {
    if (value.is<picojson::null>()) return py::none();
    if (value.is<bool>()) return py::bool_(value.get<bool>());
    if (value.is<double>()) {
        const double number = value.get<double>();
        double whole;
        if (std::modf(number, &whole) == 0.0 && std::abs(number) < 1e17) {
            return py::int_(static_cast<long long>(number));
        }
        return py::float_(number);
    }
    if (value.is<std::string>()) return py::str(value.get<std::string>());
    if (value.is<picojson::array>()) {
        py::list list;
        for (const picojson::value& item : value.get<picojson::array>()) list.append(to_python(item));
        return std::move(list);
    }
    py::dict dict;
    for (const auto& [key, item] : value.get<picojson::object>()) dict[py::str(key)] = to_python(item);
    return std::move(dict);
}

// A number of Python's or numpy's (its integer and floating scalars, which Python's own number
// types do not include); numpy's bool is a bool.
bool is_integer(const py::handle& value) {
    return PyIndex_Check(value.ptr()) && !py::isinstance<py::bool_>(value);
}
bool is_number(const py::handle& value) {
    static const py::handle floating = py::module_::import("numpy").attr("floating").cast<py::object>().release();
    return is_integer(value) || py::isinstance<py::float_>(value) ||
           py::isinstance(value, floating);
}

// A Python value put into the parameter document.
picojson::value to_json(const py::handle& value, const py::handle& path) {
    static const py::handle numpy_bool = py::module_::import("numpy").attr("bool_").cast<py::object>().release();
    const auto where = [&] {
        return "key path " + py::repr(path).cast<std::string>() + ": " +
               py::repr(value).cast<std::string>();
    };
    if (value.is_none()) return picojson::value();
    if (py::isinstance<py::bool_>(value) || py::isinstance(value, numpy_bool)) {
        return picojson::value(PyObject_IsTrue(value.ptr()) == 1);
    }
    if (is_number(value)) {
        const py::object exact =
            is_integer(value) ? py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()))
                              : py::reinterpret_borrow<py::object>(value);
        if (!exact) throw py::error_already_set();
        // An integer beyond a double fails the conversion with an OverflowError.
        const double number = PyFloat_AsDouble(exact.ptr());
        if (number == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw std::overflow_error(where() + " is too large for a double");
        }
        if (!std::isfinite(number)) throw py::value_error(where() + " is not a finite number");
        return picojson::value(number);
    }
    if (py::isinstance<py::str>(value)) return picojson::value(value.cast<std::string>());
    throw py::type_error("key path " + py::repr(path).cast<std::string>() +
                         ": a value must be a number, a string, a bool or None");
}

// Ctrl-C while a flight runs without the interpreter's lock: at most every 50 ms of the flight's
// accepted steps, the interpreter's signal handlers are run with the lock taken for a moment. A
// handler that raises (KeyboardInterrupt) stops the flight; its exception stays set for the
// caller to raise once the flight has unwound.
constexpr auto signal_check_interval = std::chrono::milliseconds(50);
thread_local std::chrono::steady_clock::time_point next_signal_check;
thread_local bool interrupted = false;

int python_signal() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_signal_check) return 0;
    next_signal_check = now + signal_check_interval;
    const py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() == 0) return 0;
    interrupted = true;
    return SIGINT;
}

// "; the keys there: ..." of an object of the document at the object keys `group`: its own and
// those the loader reads there.
std::string keys_there(const picojson::object& object, const std::vector<std::string>& group) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object) keys.insert(key);
    if (const std::set<std::string>* known = known_keys(group)) {
        keys.insert(known->begin(), known->end());
    }
    std::string text;
    for (const std::string& key : keys) text += (text.empty() ? "" : ", ") + ("\"" + key + "\"");
    return "; the keys there: " + text;
}

std::vector<std::string> with(std::vector<std::string> keys, const std::string& key) {
    keys.push_back(key);
    return keys;
}

// Replaces the scalar at a key path (object keys and array indices) of the document. A key the
// file omits is added where the loader reads it (an optional key, or one of a group the loader
// skips).
void override_value(picojson::value& document, const py::list& path, const py::handle& value) {
    auto missing = [&](const std::string& why) {
        return py::key_error("no key path " + py::repr(path).cast<std::string>() +
                             " in the parameter file" + why);
    };
    picojson::value* node = &document;
    std::vector<std::string> group;  // the object keys followed so far
    std::size_t depth = 0;
    for (const py::handle& key : path) {
        ++depth;
        if (py::isinstance<py::str>(key) && node->is<picojson::object>()) {
            picojson::object& object = node->get<picojson::object>();
            const std::string name = key.cast<std::string>();
            auto found = object.find(name);
            if (found == object.end()) {
                // A value the loader reads there, not a group of its own.
                const std::set<std::string>* known = known_keys(group);
                const bool read = known && known->count(name) && !known_keys(with(group, name));
                if (depth < path.size() || !read) throw missing(keys_there(object, group));
                found = object.emplace(name, picojson::value()).first;
            }
            group.push_back(name);
            node = &found->second;
        } else if (py::isinstance<py::int_>(key) && !py::isinstance<py::bool_>(key) &&
                   node->is<picojson::array>()) {
            picojson::array& array = node->get<picojson::array>();
            long long index = key.cast<long long>();
            if (index < 0) index += static_cast<long long>(array.size());  // as Python indexes
            if (index < 0 || index >= static_cast<long long>(array.size())) {
                throw missing("; the array there has " + std::to_string(array.size()) +
                              " elements");
            }
            node = &array[static_cast<std::size_t>(index)];
        } else {
            throw missing(node->is<picojson::object>() ? "; an object holds keys, not indices"
                          : node->is<picojson::array>() ? "; an array holds indices, not keys"
                                                         : "; the value there holds no others");
        }
    }
    if (path.empty()) throw missing("");
    if (node->is<picojson::object>() || node->is<picojson::array>()) {
        throw py::key_error("key path " + py::repr(path).cast<std::string>() +
                            " leads to a group, not a value");
    }
    *node = to_json(value, path);
}

// A vehicle: its parameter document, parsed once, and its table files, read once from one
// directory and kept for every later flight.
class Vehicle {
public:
    Vehicle(std::string directory, const std::string& text, const std::string& source)
        : tables_(std::move(directory)) {
        try {
            parameters_ = parse_parameters({text, source});
        } catch (const std::exception&) {
            load_error_ = std::current_exception();  // raised by every flight, as the program's
            parameters_.source = source;
        }
    }

    // Flies the document with each (key path, value) of `overrides` put in and the table
    // columns of `tables` ({file name: {header name: values}}) in place of the files' own, of
    // the flights of `flights` only ({name: "end" or "ascent"}; every flight when None, see
    // Rocket::wanted): (summary, [rows of each flight], error text, the load's warning lines).
    py::tuple fly(const py::list& overrides, bool keep_rows, const py::dict& tables,
                  const std::optional<std::map<std::string, std::string>>& flights) {
        const std::optional<std::map<std::string, Wanted>> wanted = how_far(flights);
        tables_.replaced = replacement_columns(tables);
        tables_.replaced_read.clear();
        std::optional<TableReplacementError> refused;
        const bool overridden = !overrides.empty() && !load_error_;
        ParameterDocument changed;
        if (overridden) {
            changed = parameters_;
            for (const py::handle& item : overrides) {
                const py::tuple entry = item.cast<py::tuple>();
                override_value(changed.document, entry[0].cast<py::list>(), entry[1]);
            }
        }
        const ParameterDocument& flown = overridden ? changed : parameters_;
        std::unique_ptr<Rocket> rocket;
        std::string unknown_flight;
        std::string warning_lines;
        ErrorReport report;
        {
            py::gil_scoped_release unlocked;
            std::ostream quiet(nullptr);  // no console text is formatted at all
            std::ostringstream load_warnings;
            const ConsoleScope console(quiet, load_warnings);
            const TableScope scope(tables_);
            interrupted = false;
            next_signal_check = std::chrono::steady_clock::now() + signal_check_interval;
            const StopScope stop(python_signal);
            try {
                if (load_error_) std::rethrow_exception(load_error_);
                rocket = std::make_unique<Rocket>(flown);
                rocket->row_sink = keep_rows ? RowSink::memory : RowSink::none;
                rocket->wanted = wanted;
                unknown_flight = not_flown(*rocket);
                if (unknown_flight.empty()) rocket->flight_simulation();
            } catch (const TableReplacementError& e) {
                refused = e;
            } catch (const std::exception& e) {
                report = error_report(e);
            }
            warning_lines = load_warnings.str();
        }
        const auto replaced = std::move(tables_.replaced);
        tables_.replaced.clear();
        if (interrupted) throw py::error_already_set();  // the handler's exception, as raised
        if (refused) throw py::value_error(refused->what());
        if (!unknown_flight.empty()) throw py::value_error(unknown_flight);
        for (const auto& [file, columns] : replaced) {
            if (!tables_.replaced_read.count(file) && !load_error_ && rocket) {
                throw py::value_error("tables: the vehicle reads no table file \"" + file +
                                      "\" (it reads " + files_read() + ")");
            }
        }
        py::object summary = py::none();
        py::list arrays;
        if (rocket) {
            summary = to_python(run_summary(*rocket, {flown.source, report.summary, 0}));
            for (FlightReport& flight : rocket->flights) arrays.append(rows_array(flight));
        }
        return py::make_tuple(summary, arrays,
                              report.line.empty() ? py::object(py::none()) : py::str(report.line),
                              py::str(warning_lines));
    }

private:
    // The columns of `tables=`, as plain numbers: keys are texts, values sequences of floats.
    static std::map<std::string, std::map<std::string, std::vector<double>>> replacement_columns(
        const py::dict& tables) {
        std::map<std::string, std::map<std::string, std::vector<double>>> replaced;
        for (const auto& [file, columns] : tables) {
            if (!py::isinstance<py::str>(file) || !py::isinstance<py::dict>(columns)) {
                throw py::type_error("tables: give {table file name: {column name: values}}");
            }
            for (const auto& [column, values] : columns.cast<py::dict>()) {
                if (!py::isinstance<py::str>(column)) {
                    throw py::type_error("tables: the column names of " +
                                         py::repr(file).cast<std::string>() + " must be texts");
                }
                try {
                    replaced[file.cast<std::string>()][column.cast<std::string>()] =
                        values.cast<std::vector<double>>();
                } catch (const py::cast_error&) {
                    throw py::type_error("tables: " + py::repr(file).cast<std::string>() +
                                         " column " + py::repr(column).cast<std::string>() +
                                         ": the values must be a sequence of numbers");
                }
            }
        }
        return replaced;
    }

    static std::optional<std::map<std::string, Wanted>> how_far(
        const std::optional<std::map<std::string, std::string>>& flights) {
        if (!flights) return std::nullopt;
        std::map<std::string, Wanted> wanted;
        for (const auto& [flight, how] : *flights) {
            if (how != "end" && how != "ascent") {
                throw py::value_error("flights: " + flight + ": \"" + how +
                                      "\" is neither \"end\" nor \"ascent\"");
            }
            wanted[flight] = how == "end" ? Wanted::end : Wanted::ascent;
        }
        return wanted;
    }

    // Why a wanted flight is none the vehicle flies, or empty when each is one.
    static std::string not_flown(const Rocket& rocket) {
        if (!rocket.wanted) return "";
        const std::vector<std::string> names = rocket.flight_names();
        for (const auto& [flight, how_far] : *rocket.wanted) {
            if (std::find(names.begin(), names.end(), flight) != names.end()) continue;
            std::string flown;
            for (const std::string& name : names) flown += (flown.empty() ? "" : ", ") + name;
            return "flights: the vehicle flies no flight \"" + flight + "\" (it flies " +
                   (flown.empty() ? "none" : flown) + ")";
        }
        return "";
    }

    // The table files the vehicle's flights have read, for messages.
    std::string files_read() const {
        std::set<std::string> files;
        for (const auto& [key, table] : tables_.tables) files.insert(key.substr(key.find('\n') + 1));
        std::string text;
        for (const std::string& file : files) text += (text.empty() ? "" : ", ") + file;
        return text.empty() ? "none" : text;
    }

    // The flight's rows as a rows x columns array that owns them.
    static py::array_t<double> rows_array(FlightReport& flight) {
        const auto count =
            static_cast<py::ssize_t>(flight.row_values.size() / trajectory_column_count);
        auto* owned = new std::vector<double>(std::move(flight.row_values));
        py::capsule free_rows(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
        return py::array_t<double>({count, static_cast<py::ssize_t>(trajectory_column_count)},
                                   owned->data(), free_rows);
    }

    TableStore tables_;
    ParameterDocument parameters_;
    std::exception_ptr load_error_;
};

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The quorvane simulator, flown in process.";
    py::class_<Vehicle>(m, "Vehicle")
        .def(py::init<std::string, std::string, std::string>(), py::arg("directory"),
             py::arg("text"), py::arg("source"))
        .def("fly", &Vehicle::fly, py::arg("overrides"), py::arg("rows"),
             py::arg("tables") = py::dict(), py::arg("flights") = py::none());
    m.def(
        "orbit",
        [](std::array<double, 3> pos, std::array<double, 3> vel) {
            const Eigen::Vector3d r_ECI(pos[0], pos[1], pos[2]), v_ECI(vel[0], vel[1], vel[2]);
            // Elements of a state beyond doubles (a product of its values overflows) would be
            // finite nonsense, and a position at the centre has none.
            if (!std::isfinite(r_ECI.squaredNorm() * v_ECI.squaredNorm()) ||
                !(r_ECI.squaredNorm() > 0)) {
                throw py::value_error(
                    "quorvane.orbit: the state must be finite, with a position away from the "
                    "Earth's centre and values whose products do not overflow (position " +
                    py::repr(py::cast(pos)).cast<std::string>() + " m, velocity " +
                    py::repr(py::cast(vel)).cast<std::string>() + " m/s)");
            }
            const OrbitReport r = orbit_report(r_ECI, v_ECI);
            const Orbit& o = r.orbit;
            py::dict d;
            d["semi_major_axis_km"] = o.semi_major_axis;
            d["eccentricity"] = o.eccentricity;
            d["inclination_deg"] = o.inclination * 180 / 3.141592653589793;
            d["raan_deg"] = positive_degrees(o.raan);
            d["argument_of_perigee_deg"] = positive_degrees(o.argument_perigee);
            d["true_anomaly_deg"] = positive_degrees(o.true_anomaly);
            d["perigee_altitude_km"] = r.perigee_altitude;
            d["apogee_altitude_km"] = r.apogee_altitude;
            d["success"] = r.success;
            return d;
        },
        py::arg("pos_ECI_m"), py::arg("vel_ECI_m_s"),
        "Osculating elements of an ECI state, as the run summary and quorvane-orbit give them.");
    m.def(
        "vacuum_impacts",
        [](py::array_t<double, py::array::c_style | py::array::forcecast> time_s,
           py::array_t<double, py::array::c_style | py::array::forcecast> pos_ECI_m,
           py::array_t<double, py::array::c_style | py::array::forcecast> vel_ECI_m_s,
           double ground_altitude_m, const std::string& gravity_model) {
            const std::optional<GravityModel> model = gravity_model_named(gravity_model);
            if (!model) {
                throw py::value_error("vacuum_impacts: gravity_model \"" + gravity_model +
                                      "\" is not one of " + gravity_model_names());
            }
            const auto n = time_s.size();
            if (time_s.ndim() != 1 || pos_ECI_m.ndim() != 2 || vel_ECI_m_s.ndim() != 2 ||
                pos_ECI_m.shape(0) != n || vel_ECI_m_s.shape(0) != n || pos_ECI_m.shape(1) != 3 ||
                vel_ECI_m_s.shape(1) != 3) {
                throw py::value_error("vacuum_impacts: time_s must be (n,), pos and vel (n, 3)");
            }
            py::array_t<double> result({n, static_cast<py::ssize_t>(5)});
            const double* t = time_s.data();
            const double* p = pos_ECI_m.data();
            const double* v = vel_ECI_m_s.data();
            double* out = result.mutable_data();
            {
                py::gil_scoped_release unlocked;
                for (py::ssize_t i = 0; i < n; ++i) {
                    const VacuumImpact impact = vacuum_impact(
                        t[i], Eigen::Vector3d(p[3 * i], p[3 * i + 1], p[3 * i + 2]),
                        Eigen::Vector3d(v[3 * i], v[3 * i + 1], v[3 * i + 2]), ground_altitude_m,
                        *model);
                    const double nan = std::nan("");
                    double* row = out + 5 * i;
                    row[0] = impact.impact ? impact.posLLH[0] : nan;
                    row[1] = impact.impact ? impact.posLLH[1] : nan;
                    row[2] = impact.impact ? impact.posLLH[2] : nan;
                    row[3] = impact.impact ? impact.fall_time : nan;
                    row[4] = impact.impact ? impact.speed_ground : nan;
                }
            }
            return result;
        },
        py::arg("time_s"), py::arg("pos_ECI_m"), py::arg("vel_ECI_m_s"),
        py::arg("ground_altitude_m"),
        py::arg("gravity_model") = gravity_model_name(GravityModel::along_vertical),
        "The vacuum impact point of each state (time, ECI position and inertial velocity) under "
        "a gravity model (the key \"gravity model(str)\" of a run): rows "
        "of latitude [deg], longitude [deg], height [m], fall time [s] and impact speed relative "
        "to the ground [m/s], NaN where the vacuum path does not come down within one "
        "revolution.");
}
