// quorvane._core: the simulator flown in process. A vehicle is loaded from parameter JSON text
// once and flown with the program's own driver, with values of its document overridden; the
// trajectory rows come back as arrays (no text formatting) or not at all, and the report as the
// summary file's content.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Orbit.hpp"
#include "command_line.hpp"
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

// A Python value put into the parameter document.
picojson::value to_json(const py::handle& value, const py::handle& path) {
    if (value.is_none()) return picojson::value();
    if (py::isinstance<py::bool_>(value)) return picojson::value(value.cast<bool>());
    if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) {
        const double number = value.cast<double>();
        if (!std::isfinite(number)) {
            throw py::value_error("key path " + py::repr(path).cast<std::string>() + ": " +
                                  py::repr(value).cast<std::string>() +
                                  " is not a finite number");
        }
        return picojson::value(number);
    }
    if (py::isinstance<py::str>(value)) return picojson::value(value.cast<std::string>());
    throw py::type_error("key path " + py::repr(path).cast<std::string>() +
                         ": a value must be a number, a string, a bool or None");
}

// Replaces the scalar at a key path (object keys and array indices) of the document.
void override_value(picojson::value& document, const py::list& path, const py::handle& value) {
    auto missing = [&] {
        return py::key_error("no key path " + py::repr(path).cast<std::string>() +
                             " in the parameter file");
    };
    picojson::value* node = &document;
    for (const py::handle& key : path) {
        if (py::isinstance<py::str>(key) && node->is<picojson::object>()) {
            picojson::object& object = node->get<picojson::object>();
            const auto found = object.find(key.cast<std::string>());
            if (found == object.end()) throw missing();
            node = &found->second;
        } else if (py::isinstance<py::int_>(key) && !py::isinstance<py::bool_>(key) &&
                   node->is<picojson::array>()) {
            picojson::array& array = node->get<picojson::array>();
            long long index = key.cast<long long>();
            if (index < 0) index += static_cast<long long>(array.size());  // as Python indexes
            if (index < 0 || index >= static_cast<long long>(array.size())) throw missing();
            node = &array[static_cast<std::size_t>(index)];
        } else {
            throw missing();
        }
    }
    if (path.empty()) throw missing();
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
    // columns of `tables` ({file name: {header name: values}}) in place of the files' own:
    // (summary, [rows of each flight], error text, the load's warning lines).
    py::tuple fly(const py::list& overrides, bool keep_rows, const py::dict& tables) {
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
        std::string warning_lines;
        ErrorReport report;
        {
            py::gil_scoped_release unlocked;
            std::ostream quiet(nullptr);  // no console text is formatted at all
            std::ostringstream load_warnings;
            const ConsoleScope console(quiet, load_warnings);
            const TableScope scope(tables_);
            try {
                if (load_error_) std::rethrow_exception(load_error_);
                rocket = std::make_unique<Rocket>(flown);
                rocket->row_sink = keep_rows ? RowSink::memory : RowSink::none;
                rocket->flight_simulation();
            } catch (const TableReplacementError& e) {
                refused = e;
            } catch (const std::exception& e) {
                report = error_report(e);
            }
            warning_lines = load_warnings.str();
        }
        const auto replaced = std::move(tables_.replaced);
        tables_.replaced.clear();
        if (refused) throw py::value_error(refused->what());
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
                              report.err.empty() && report.out.empty()
                                  ? py::object(py::none())
                                  : py::str(report.text()),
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
             py::arg("tables") = py::dict());
    m.def(
        "orbit",
        [](std::array<double, 3> pos, std::array<double, 3> vel) {
            const OrbitReport r = orbit_report(Eigen::Vector3d(pos[0], pos[1], pos[2]),
                                               Eigen::Vector3d(vel[0], vel[1], vel[2]));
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
}
