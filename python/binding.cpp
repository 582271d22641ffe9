// quorvane._core: the simulator flown in process. One call loads a vehicle from parameter JSON
// text and flies it with the program's own driver; the trajectory rows come back as arrays
// (no text formatting) or not at all, and the report as the summary file's JSON text.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <ostream>
#include <sstream>
#include <string>

#include "Orbit.hpp"
#include "command_line.hpp"
#include "rocket.hpp"

namespace py = pybind11;

namespace {

// A vehicle's table files, read once from one directory and kept for every later flight.
class Vehicle {
public:
    explicit Vehicle(std::string directory) : tables_(std::move(directory)) {}

    // Flies the parameter document: (summary JSON text, [rows of each flight], error text, the
    // load's warning lines).
    py::tuple fly(const std::string& parameters, const std::string& source, bool keep_rows) {
        std::string summary, warning_lines;
        ErrorReport report;
        std::vector<std::vector<double>> rows;
        {
            py::gil_scoped_release unlocked;
            std::ostream quiet(nullptr);  // no console text is formatted at all
            std::ostringstream load_warnings;
            const ConsoleScope console(quiet, load_warnings);
            const TableScope scope(tables_);
            std::unique_ptr<Rocket> rocket;
            try {
                rocket = std::make_unique<Rocket>(ParameterText{parameters, source});
                rocket->row_sink = keep_rows ? RowSink::memory : RowSink::none;
                rocket->flight_simulation();
            } catch (const std::exception& e) {
                report = error_report(e);
            }
            warning_lines = load_warnings.str();
            if (rocket) {
                summary = summary_json(*rocket, {source, report.summary, 0});
                for (FlightReport& flight : rocket->flights)
                    rows.push_back(std::move(flight.row_values));
            }
        }
        py::list arrays;
        for (std::vector<double>& values : rows) {
            const auto count = static_cast<py::ssize_t>(values.size() / trajectory_column_count);
            auto* owned = new std::vector<double>(std::move(values));
            py::capsule free_rows(owned,
                                  [](void* p) { delete static_cast<std::vector<double>*>(p); });
            arrays.append(
                py::array_t<double>({count, static_cast<py::ssize_t>(trajectory_column_count)},
                                    owned->data(), free_rows));
        }
        return py::make_tuple(summary.empty() ? py::object(py::none()) : py::str(summary), arrays,
                              report.err.empty() && report.out.empty()
                                  ? py::object(py::none())
                                  : py::str(report.text()),
                              py::str(warning_lines));
    }

private:
    TableStore tables_;
};

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The quorvane simulator, flown in process.";
    py::class_<Vehicle>(m, "Vehicle")
        .def(py::init<std::string>(), py::arg("directory"))
        .def("fly", &Vehicle::fly, py::arg("parameters"), py::arg("source"), py::arg("rows"));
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
