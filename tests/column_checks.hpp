// Relations between the columns of a trajectory file that hold on every row whatever the
// implementation: energies, speeds, frames, forces, engine, mass flow and losses. Each value is
// taken with the error bound of its 8-significant-digit printing, and every relation is checked
// to the bound that these errors allow. The parameter file says which flight mode, tables and
// events each file belongs to.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "coordinate_transform.hpp"
#include "fileio.hpp"

namespace column_checks {

namespace fs = std::filesystem;

// A trajectory file: its header names and its rows as numbers.
struct Trajectory {
    std::vector<std::string> names;
    std::vector<std::vector<double>> rows;
    int column(const std::string& name) const;  // -1 when the header has no such name
};
Trajectory read_trajectory(const fs::path& file);

// What the parameter file says about one flight (a stage or a jettisoned dumping product). A
// quantity that may come from a table holds the table, or an empty matrix and its constant.
struct Flight {
    int power_mode = 0;
    int free_mode = 0;
    double density_variation = 0.0;  // [%]
    Vector3d launch_LLH = Vector3d::Zero();
    double separation_time = 1e100;      // [s] of this record, for is_separated
    double ballistic_coefficient = 0.0;  // [kg/m2]

    // Aerodynamics: CA(Mach) and CN(Mach, |angle| [deg]), each times its multiplier.
    double body_area = 0.0;  // [m2]
    Matrix CA_table, CN_table;
    double CA_const = 0.0, CN_const = 0.0, CA_multiplier = 1.0, CN_multiplier = 1.0;

    // Engine: vacuum thrust and Isp on the stage clock (simulation time less `clock_origin`,
    // times the thrust coefficient). An empty thrust table burns over the window of the
    // constants.
    bool has_engine = true;
    Matrix thrust_table, Isp_table;
    double thrust_const = 0.0, Isp_const = 0.0;  // [N], [s]
    double thrust_coefficient = 1.0, Isp_coefficient = 1.0;
    double burn_start = 0.0, burn_end = 0.0;  // stage time [s]
    double clock_origin = 0.0;                // [s]
    double exit_area = 0.0;                   // [m2]

    // Attitude programme on simulation time [deg], and wind over altitude.
    Matrix attitude_table;
    double azimuth_const = 0.0, elevation_const = 0.0, azimuth_offset = 0.0, elevation_offset = 0.0;
    Matrix wind_table;
    double wind_speed = 0.0, wind_direction = 0.0;  // [m/s], [deg]

    // Attitude neutrality: CG and controller stations over time, CP station over Mach and angle.
    bool neutrality = false;
    Matrix CG_table, CP_table;

    // Masses that leave the flight at a time (the stages above at separation, a jettisoned
    // product): (time [s], mass [kg]).
    std::vector<std::pair<double, double>> mass_drops;
};

// Every flight of a run by the name of its trajectory file ("<run>_dynamics_<n>.csv" and
// "<run>_dynamics_<n>_dump.csv"); table files are read next to the parameter file.
std::map<std::string, Flight> flights_of(const fs::path& parameter_file);

// The outcome of checking one file: for each relation that failed, the number of failed
// comparisons and the first few of them; for each relation left out on some rows because those
// columns are stale by design (kept from an earlier evaluation), the number of rows.
struct Report {
    std::size_t rows = 0;
    std::map<std::string, std::size_t> failure_counts;
    std::map<std::string, std::vector<std::string>> failure_examples;
    std::map<std::string, std::size_t> stale;
    std::map<std::string, std::size_t> checked;  // comparisons made, by relation
    bool ok() const { return failure_counts.empty(); }
    bool failed(const std::string& relation) const { return failure_counts.count(relation) > 0; }
    std::string text() const;
};

Report check(const Trajectory& trajectory, const Flight& flight);

// Checks every trajectory file in `dir`/output against the parameter file `dir`/`parameters`.
// Returns the reports of the files that fail, or a missing file or flight, as text: empty when
// every relation holds on every row.
std::string check_run(const fs::path& dir, const std::string& parameters);

}  // namespace column_checks
