// The run summary: what every flight of a run did, as the JSON file the tools read.
#include <cmath>

#include "command_line.hpp"
#include "rocket.hpp"

namespace {

// A maximum exactly as the console prints it in fixed notation without decimals, which rounds
// the exact value to a whole number as nearbyint does (to nearest, ties to even).
double as_printed(double value) { return std::nearbyint(value); }

// A default-constructed picojson value is null, so an empty text keeps its key in the JSON with
// null instead of "".
picojson::value text_or_null(const std::string& text) {
    return text.empty() ? picojson::value() : picojson::value(text);
}

}  // namespace

// The document is built by moves: a brace list would copy every value once more, the events of
// every flight included.
picojson::value run_summary(const Rocket& rocket, const RunStatus& status) {
    picojson::array flights, files;
    for (const FlightReport& f : rocket.flights) {
        picojson::object flight{
            {"name", picojson::value(f.name)},
            {"kind", picojson::value(f.dumping_product ? "dumping product" : "stage")},
            {"stage", picojson::value(static_cast<double>(f.stage))},
            {"trajectory_file", text_or_null(f.trajectory_file)},
            {"rows", picojson::value(static_cast<double>(f.rows))}};
        flight.emplace("start", f.start);
        flight.emplace("events", f.events);
        flight.emplace("end", f.end.empty() ? picojson::value() : picojson::value(f.end));
        flights.emplace_back(std::move(flight));
        if (!f.trajectory_file.empty()) files.emplace_back(f.trajectory_file);
    }
    const std::string name = rocket.stages.empty() ? "" : rocket.stages.front().name.get();
    picojson::object summary{
        {"version", picojson::value(current_version)},
        {"parameter_file", picojson::value(status.parameter_file)},
        {"name", picojson::value(name)},
        {"status", picojson::value(status.error.empty() ? "ok" : "error")},
        {"error", text_or_null(status.error)},
        {"processing_time_ms", picojson::value(static_cast<double>(status.processing_time_ms))},
        {"max_altitude_m", picojson::value(as_printed(max_alt_g))},
        {"max_downrange_m", picojson::value(as_printed(max_downrange_g))}};
    summary.emplace("flights", std::move(flights));
    summary.emplace("files", std::move(files));
    // Named only when not the default, so that a run without the key writes what it wrote.
    if (!rocket.stages.empty() &&
        rocket.stages.front().gravity_model != GravityModel::along_vertical) {
        summary["gravity_model"] =
            picojson::value(gravity_model_name(rocket.stages.front().gravity_model));
    }
    // A run of some flights only: its maxima are those of the flights flown.
    if (rocket.wanted) {
        picojson::object wanted;
        for (const auto& [flight, how_far] : *rocket.wanted) {
            wanted[flight] = picojson::value(how_far == Wanted::ascent ? "ascent" : "end");
        }
        summary["flights_wanted"] = picojson::value(std::move(wanted));
    }
    return picojson::value(std::move(summary));
}

std::string summary_json(const Rocket& rocket, const RunStatus& status) {
    // The argument true asks picojson for indented, multi-line text.
    return run_summary(rocket, status).serialize(true);
}

void write_summary(const Rocket& rocket, const RunStatus& status) {
    // The file is named after the first stage, so without stages nothing is written and no error
    // is raised.
    if (rocket.stages.empty()) return;
    OutputFile file(rocket.output.file(rocket.stages.front().name.get() + "_summary.json"),
                    "run summary");
    file.write(summary_json(rocket, status));
    file.close();
}
