#!/usr/bin/python3
"""Mutation score of the test suite (not run in CI).

Applies one-line faults to the simulator's sources and to the Python package one at a time,
rebuilds incrementally, runs the tests and reports which faults they catch. The faults are
applied to a copy of the tree under the work directory, never to the working tree itself.

Each fault in the simulator is first run against every C++ test but the golden-output test (and
the Python suites of its capability, if it has any); a fault that survives those is run against
the golden test alone. A fault in the Python package is run against the Python suites of its
capability, which read no golden file. The summary gives both scores, caught at all and caught
without the golden files, overall and per capability.

Usage: /usr/bin/python3 tests/mutation/run.py [--work DIR] [--jobs N] [--only TEXT]
       [--part simulator|python] [--list]
"""
import argparse
import filecmp
import os
import re
import shutil
import signal
import subprocess
import sys
import time

# (file, original text, faulty text, what the fault does[, which occurrence, from 1]). The
# original text must occur in the file exactly once, or at least `occurrence` times.
MUTANTS = [
    # Equations of motion and flight modes
    ("scr/rocket_dynamics.cpp",
     "const double q = 0.5 * air.density * vel_AIR_BODYframe_abs * vel_AIR_BODYframe_abs;",
     "const double q = 0.5 * air.density * vel_AIR_BODYframe_abs * vel_AIR_BODYframe_abs * 0.98;",
     "dynamic pressure 2 % low in powered (and 3-DoF free) flight"),
    ("scr/rocket_dynamics.cpp", "const double drag = q / ballistic_coefficient;",
     "const double drag = q / ballistic_coefficient * 1.05;", "ballistic drag 5 % high"),
    ("scr/rocket_dynamics.cpp", "gimbal_angle_pitch = std::asin(sin_gimbal_angle_pitch);",
     "gimbal_angle_pitch = 0.9 * std::asin(sin_gimbal_angle_pitch);",
     "neutrality pitch gimbal angle 10 % low"),
    ("scr/rocket_dynamics.cpp", "force_axial = CA * q * body_area;",
     "force_axial = CA * q * body_area * 1.03;", "axial force 3 % high on the programmed attitude"),
    ("scr/rocket_dynamics.cpp", "force_normal = CN_pitch * q * body_area;",
     "force_normal = -CN_pitch * q * body_area;", "pitch-plane normal force sign flipped"),
    ("scr/rocket_dynamics.cpp", "force_side = CN_yaw * q * body_area;", "force_side = 0.0;",
     "side force dropped"),
    ("scr/rocket_dynamics.cpp", "gravity_vector_NEDframe << 0.0, 0.0, -g;",
     "gravity_vector_NEDframe << 0.0, 0.0, g;", "gravity pointing up"),
    ("scr/rocket_dynamics.cpp", "gravity_at_sine(altitude, local_sines_.sin_lat)",
     "gravity_at_sine(altitude, local_sines_.cos_lat)", "gravity at the latitude's cosine"),
    ("scr/rocket_dynamics.cpp", "!same_bits(wind_direction, wind_made_direction_)",
     "false", "wind vector kept while only its direction changes"),
    ("scr/rocket_dynamics.cpp", "&&\n        same_bits(elevation_rad, body_made_elevation_)", "",
     "body frame kept while only its elevation changes"),
    ("scr/rocket_dynamics.cpp", "} else if (CN_file_exist) {", "} else if (false) {",
     "the integrator's record reads the normal-force table with stale angles of attack"),
    ("scr/rocket_dynamics.cpp",
     "(force_thrust_vector_BODYframe + force_air_vector_BODYframe) / mass +",
     "(force_thrust_vector_BODYframe + force_air_vector_BODYframe) / (1.01 * mass) +",
     "body forces over 1.01 times the mass"),
    ("scr/rocket_dynamics.cpp",
     "(force_thrust_vector_BODYframe + force_air_vector_BODYframe) / mass +",
     "force_thrust_vector_BODYframe / mass +", "aerodynamic force dropped from the acceleration"),
    ("scr/rocket_dynamics.cpp",
     "sin_gimbal_angle_yaw = (Fy / T) * (CP_pos_STA_yaw - xg) / (xc - xg);",
     "sin_gimbal_angle_yaw = 1.1 * (Fy / T) * (CP_pos_STA_yaw - xg) / (xc - xg);",
     "neutrality yaw gimbal sine 10 % high"),
    ("scr/rocket_dynamics.cpp",
     "-T * std::cos(gimbal_angle_yaw) * std::sin(gimbal_angle_pitch);",
     "T * std::cos(gimbal_angle_yaw) * std::sin(gimbal_angle_pitch);",
     "gimbaled thrust's pitch component sign flipped"),
    ("scr/rocket_dynamics.cpp", "mach_number = vel_AIR_BODYframe_abs / air.sound_speed;",
     "mach_number = vel_AIR_BODYframe_abs / air.sound_speed * 1.02;",
     "Mach number 2 % high on the programmed attitude", 1),
    ("scr/rocket_dynamics.cpp", "mach_number = vel_AIR_BODYframe_abs / air.sound_speed;",
     "mach_number = vel_AIR_BODYframe_abs / air.sound_speed * 1.02;",
     "aero-stable Mach number 2 % high", 2),
    ("scr/rocket_dynamics.cpp", "const double q = 0.5 * air.density * V * V;",
     "const double q = 0.5 * air.density * V * V * 1.02;", "aero-stable dynamic pressure 2 % high",
     1),
    ("scr/rocket_dynamics.cpp", "const double q = 0.5 * air.density * V * V;",
     "const double q = 0.5 * air.density * V * V * 1.02;", "ballistic dynamic pressure 2 % high",
     2),
    ("scr/rocket_dynamics.cpp", "force_axial = q * CA * body_area;",
     "force_axial = q * CA * body_area * 1.05;", "aero-stable axial force 5 % high"),
    ("scr/rocket_dynamics.cpp",
     "vel_AIR_NEDframe_aero_stable = vel_ECEF_NEDframe_ - vel_wind_NEDframe_;",
     "vel_AIR_NEDframe_aero_stable = vel_ECEF_NEDframe_ + vel_wind_NEDframe_;",
     "aero-stable air velocity with the wind added"),
    ("scr/rocket_dynamics.cpp",
     "vel_AIR_NEDframe_ballistic = vel_ECEF_NEDframe_ - vel_wind_NEDframe_;",
     "vel_AIR_NEDframe_ballistic = vel_ECEF_NEDframe_ + vel_wind_NEDframe_;",
     "ballistic air velocity with the wind added"),
    ("scr/rocket_dynamics.cpp",
     "acc_air_vector_NEDframe = -force_axial * vel_AIR_NEDframe_ballistic / V;",
     "acc_air_vector_NEDframe = force_axial * vel_AIR_NEDframe_ballistic / V;",
     "ballistic drag along the velocity"),
    ("scr/rocket_dynamics.cpp", "vel_ECI + dcmNED2ECI_ * dump_additional_speed_NED;",
     "vel_ECI - dcmNED2ECI_ * dump_additional_speed_NED;", "jettison impulse reversed"),
    ("scr/rocket_dynamics.cpp", "attitude_elevation = azimuth_elevation[1];",
     "attitude_elevation = azimuth_elevation[1] * 1.01;",
     "aero-stable nose 1 % off the air velocity's elevation"),
    # Engine, attitude programme, wind and coefficients
    ("scr/rocket_properties.cpp", "m_dot = thrust_vac / Isp_vac / g0;",
     "m_dot = thrust_vac / Isp_vac / (1.02 * g0);", "mass flow 2 % low"),
    ("scr/rocket_properties.cpp", "thrust = thrust_vac - nozzle_exit_area * pressure_ambient;",
     "thrust = thrust_vac + nozzle_exit_area * pressure_ambient;", "back pressure adds thrust"),
    ("scr/rocket_properties.cpp", "Isp = m_dot > 0.0001 ? thrust / m_dot / g0 : 0.0;",
     "Isp = m_dot > 0.0001 ? thrust / m_dot / g0 * 1.01 : 0.0;", "Isp column 1 % high"),
    ("scr/rocket_properties.cpp",
     "thrust_vac = thrust_vac_raw * (thrust_coefficient * Isp_coefficient);",
     "thrust_vac = thrust_vac_raw * (thrust_coefficient * Isp_coefficient) * 1.01;",
     "vacuum thrust 1 % high"),
    ("scr/rocket_properties.cpp",
     "attitude_elevation = (elevation + elevation_offset) / 180 * pi;",
     "attitude_elevation = (elevation + elevation_offset) / 180 * pi * 1.01;",
     "programmed elevation 1 % high"),
    ("scr/rocket_properties.cpp", "attitude_azimth = (azimuth + azimth_offset) / 180 * pi;",
     "attitude_azimth = (azimuth - azimth_offset) / 180 * pi;", "azimuth offset sign flipped"),
    ("scr/rocket_properties.cpp", "CA = axial * CA_multiplier;",
     "CA = axial * CA_multiplier * 1.05;", "axial coefficient 5 % high"),
    ("scr/rocket_properties.cpp",
     "CN_pitch = lookup_2d(mach_number, std::abs(alpha_deg), CN_table, CN_file_name) * sign_alpha;",
     "CN_pitch = lookup_2d(mach_number, std::abs(alpha_deg), CN_table, CN_file_name);",
     "pitch normal coefficient loses the sign of alpha"),
    ("scr/rocket_properties.cpp", "CN_yaw = CN_yaw * CN_multiplier;", "CN_yaw = CN_yaw;",
     "normal multiplier dropped in the yaw plane"),
    ("scr/rocket_properties.cpp",
     "const double stage_time = (t - previous_separation_time) * thrust_coefficient;",
     "const double stage_time = t - previous_separation_time;",
     "stage clock not scaled by the thrust coefficient"),
    ("scr/rocket_properties.cpp",
     "interp_matrix(altitude, wind_table, 1, 2, &table_rows_.wind);",
     "interp_matrix(altitude, wind_table, 1, 2, &table_rows_.wind);"
     " wind_direction *= 1.01;", "wind direction from the table 1 % off"),
    # Trajectory output
    ("scr/rocket_output.cpp", "kinematic_energy_NED = 0.5 * m * v * v;",
     "kinematic_energy_NED = 0.505 * m * v * v;", "kinetic energy 1 % high"),
    ("scr/rocket_output.cpp",
     "acc_Body = dcmECI2BODY_ * (acc_ECI - dcmNED2ECI_ * gravity_vector_NEDframe);",
     "acc_Body = dcmECI2BODY_ * (acc_ECI + dcmNED2ECI_ * gravity_vector_NEDframe);",
     "body acceleration with gravity added instead of removed"),
    ("scr/rocket_output.cpp", "loss_gravity = std::sin(path_angle) * gravity_vector_NEDframe[2];",
     "loss_gravity = std::sin(path_angle) * gravity_vector_NEDframe[2] * 1.05;",
     "gravity loss 5 % high"),
    ("scr/rocket_output.cpp", "air.pressure * nozzle_exit_area / m : 0.0;",
     "air.pressure * nozzle_exit_area * 1.1 / m : 0.0;", "thrust loss 10 % high"),
    ("scr/rocket_output.cpp", "loss_aerodynamics = force_axial / m;",
     "loss_aerodynamics = force_axial / m * 1.02;", "aerodynamic loss 2 % high"),
    ("scr/rocket_output.cpp", "-vel_ECEF_NEDframe_[2], std::sqrt(",
     "vel_ECEF_NEDframe_[2], std::sqrt(", "flight-path angle of the gravity loss sign flipped"),
    ("scr/rocket_output.cpp", "\"inertial velocity(m/s)\", s.vel_ECI.norm()),",
     "\"inertial velocity(m/s)\", s.vel_ECI.norm() * 1.001),", "inertial speed column 0.1 % high"),
    ("scr/rocket_output.cpp", "double degrees(double radians) { return radians * 180 / pi; }",
     "double degrees(double radians) { return radians * 180.5 / pi; }",
     "angle columns converted with 180.5 deg per pi"),
    # Atmosphere and gravity
    ("scr/air.cpp", "std::sqrt(1.4 * air.temperature * 287.0531)",
     "std::sqrt(1.41 * air.temperature * 287.0531)", "speed of sound with gamma 1.41", 1),
    ("scr/air.cpp", "(altitude0 - altitude) * 0.03416284304193196 / temperature0",
     "(altitude0 - altitude) * 0.0345 / temperature0",
     "isothermal layers' pressure decay 1 % fast"),
    ("scr/air.cpp", "(9.80655 / (-lapse)) / 287.0531", "(9.80655 / (-lapse)) / 287.0531 * 1.01",
     "pressure exponent of the gradient layers 1 % high"),
    ("scr/air.cpp", "air.density = air.pressure / air.R / air.temperature;",
     "air.density = air.pressure / (1.01 * air.R) / air.temperature;", "density 1 % low"),
    ("scr/air.cpp", "return deviation / 100 * std::abs(input_coef) / 100;",
     "return deviation / 100 * std::abs(input_coef) / 90;", "density variation 11 % too strong"),
    ("scr/gravity.hpp", "gravitational_parameter = 3.986004e14;",
     "gravitational_parameter = 4.025864e14;", "gravitational parameter 1 % high"),
    ("scr/gravity.cpp", "(1 - k * (3 * sin2_lat - 1))", "(1 + k * (3 * sin2_lat - 1))",
     "J2 term sign flipped"),
    ("scr/gravity.cpp", "-mu_over_r3 * (1 - k * (5 * z2_over_r2 - 3)) * pos[2]",
     "-mu_over_r3 * (1 - k * (5 * z2_over_r2 - 1)) * pos[2]",
     "gravitation's axial component with the equatorial components' J2 term"),
    ("scr/rocket_dynamics.cpp", "gravity_vector_NEDframe = dcmECI2NED_ * gravitation(pos_ECI);",
     "gravity_vector_NEDframe = dcmECEF2NED_ * gravitation(pos_ECI);",
     "gravitation turned into NED as if it were in ECEF axes"),
    ("scr/impact_point.cpp", "if (model == GravityModel::gravitation) {",
     "if (model != GravityModel::gravitation) {", "vacuum fall under the other gravity model"),
    ("scr/rocket_stage.cpp", "gravity_model = other.gravity_model;", "",
     "copies and jettisoned products fly the default gravity"),
    # Frames, wind, impact point and downrange
    ("scr/coordinate_transform.cpp", "earth_rotation_rate = 7.2921159e-05;",
     "earth_rotation_rate = 7.3650371e-05;", "Earth rotation rate 1 % high"),
    ("scr/coordinate_transform.cpp",
     "return Vector3d(-wind_speed * std::cos(direction), -wind_speed * std::sin(direction), 0.0);",
     "return Vector3d(wind_speed * std::cos(direction), wind_speed * std::sin(direction), 0.0);",
     "wind blowing towards the direction it comes from"),
    ("scr/coordinate_transform.cpp", "constexpr double iip_gravity = 9.80665;",
     "constexpr double iip_gravity = 9.9;", "impact-point fall under 9.9 m/s2"),
    ("scr/coordinate_transform.cpp", "return std::acos(std::clamp(c, -1.0, 1.0)) * wgs84_a;",
     "return std::acos(std::clamp(c, -1.0, 1.0)) * wgs84_a * 1.01;", "downrange 1 % long"),
    ("scr/coordinate_transform.cpp", "return Vector3d(std::atan2(w, u), std::atan2(v, u),",
     "return Vector3d(std::atan2(-w, u), std::atan2(v, u),", "angle of attack sign flipped"),
    ("scr/fileio.cpp", "values[k] = segment_value(x, matrix, i, columns[k]);",
     "values[k] = segment_value(x, matrix, i, columns[0]);",
     "a two-column lookup gives its first column twice"),
    # Separation and jettison
    ("scr/rocket_driver.cpp", "x[0] -= stages[i + 1].mass_initial;",
     "x[0] -= 1.01 * stages[i + 1].mass_initial;", "separation drops 1 % too much mass"),
    ("scr/rocket_driver.cpp", "x[0] -= stage.dump_mass;", "x[0] -= 0.0;",
     "jettison drops no mass"),
    # The report's maxima and the load's lift-off check
    ("scr/rocket_driver_path.cpp", "constexpr double turn_share = 0.9;",
     "constexpr double turn_share = 1e9;",
     "maxima at the step ends: no turn of their samples searched on the dense output"),
    ("scr/rocket.hpp", "constexpr double sink_room = 1.0;  // [m]",
     "constexpr double sink_room = 100.0;  // [m]",
     "a vehicle may sink 100 m through its pad before the lift-off warning"),
    # Faults that change the outputs by little more than their last digits
    ("scr/rocket_driver.cpp", "error_checker_type(1.0e-9, 1.0e-9, 1.0, 1.0)",
     "error_checker_type(1.0e-8, 1.0e-9, 1.0, 1.0)",
     "integrator's absolute tolerance loosened tenfold"),
    ("scr/rocket_driver_internal.hpp", "while (b - a > 1e-9) {", "while (b - a > 1e-3) {",
     "event times bisected to 1 ms"),
    ("scr/rocket_driver.cpp", "posECI_dump_init_g,\n" + " " * 58 + "velECI_dump_init_g);",
     "posECI_dump_init_g,\n" + " " * 58 + "velECI_init_g);",
     "a later stage's product starts with the stage's separation velocity"),
    ("scr/rocket_output.cpp", "posLLH_IIP_ = posLLH_IIP(t, pos_ECI",
     "posLLH_IIP_ = posLLH_IIP(0, pos_ECI", "impact-point column with the rotation angle of t = 0"),
]

MC = "python/quorvane/mc/"
EARTH = "python/quorvane/earth/"
# The suites that use the campaign tool, targeting and the readers, the fastest first.
PY_SUITES = ("test_mc_statistics.py", "test_mc.py", "test_target.py", "test_tools.py")
# Faults in the Python package: the campaign tool (sampling, statistics, footprint, precision,
# requirement, results), targeting and the readers of run summaries and trajectory files.
PY_MUTANTS = [
    (MC + "campaign.py", "center = base_value + _number(item.get(\"offset\", 0.0)",
     "center = _number(item.get(\"offset\", 0.0)", "normal offset centred on the offset alone"),
    (MC + "campaign.py", "if not low < high:", "if not low <= high:",
     "a uniform of no width accepted"),
    (MC + "sampling.py", "u = p_low + u * (1.0 - 2.0 * p_low)", "u = p_low + u * (1.0 - p_low)",
     "truncated normal cut on one side only"),
    (MC + "sampling.py", "return self.center + self.sigma * _STANDARD_NORMAL.inv_cdf(u)",
     "return self.center + 1.05 * self.sigma * _STANDARD_NORMAL.inv_cdf(u)",
     "normal draws 5 % wide"),
    (MC + "sampling.py", "return self.low + (self.high - self.low) * u",
     "return self.low + (self.high - self.low) * u * u", "uniform draws squared"),
    (MC + "sampling.py", "return self.values[case_index % len(self.values)]",
     "return self.values[(case_index + 1) % len(self.values)]", "list values shifted by a case"),
    (MC + "sampling.py", "spawn_key=(case_index,)", "spawn_key=(case_index + 1,)",
     "case streams shifted by one index"),
    (MC + "stats.py", "\"sigma east[km]\": math.sqrt(max(cov[0][0], 0.0))",
     "\"sigma east[km]\": math.sqrt(max(cov[1][1], 0.0))",
     "east sigma from the north variance"),
    (MC + "stats.py", "self.m2 += d * (x - self.mean)", "self.m2 += d * d",
     "Welford update squares the wrong difference"),
    (MC + "stats.py", "math.sqrt(-2.0 * math.log(length))", "math.sqrt(-math.log(length))",
     "circular sigma without its factor 2"),
    (MC + "stats.py", "math.sqrt(self.m2 / (self.count - 1))", "math.sqrt(self.m2 / self.count)",
     "scalar sigma over n instead of n - 1"),
    (MC + "stats.py", "/ (n - 1) for j in range(3)]", "/ n for j in range(3)]",
     "impact covariance over n instead of n - 1"),
    (MC + "stats.py", "orientation = (90.0 - angle_from_east) % 180.0",
     "orientation = angle_from_east % 180.0", "ellipse orientation from east, not north"),
    (MC + "stats.py", "radius = math.hypot(0.5 * (a - c), b)", "radius = math.hypot(a - c, b)",
     "eigenvalue radius without its half"),
    (MC + "stats.py", "{1: 1.0 - math.exp(-0.5), 3: 1.0 - math.exp(-4.5)}",
     "{1: 1.0 - math.exp(-0.5), 3: 1.0 - math.exp(-3.0)}", "3-sigma ellipse probability"),
    (MC + "stats.py", "result[f\"ellipse {k}-sigma\"] = {\"semi-major axis[km]\": k * semi_major,",
     "result[f\"ellipse {k}-sigma\"] = {\"semi-major axis[km]\": semi_major,",
     "3-sigma semi-major axis not scaled"),
    (MC + "stats.py", "width = r * cos_u / (sigma_minor * math.sqrt(2.0))",
     "width = r * cos_u / sigma_minor", "CEP integrand without sqrt 2"),
    (MC + "stats.py", "if probability(mid) < 0.5:", "if probability(mid) < 0.45:",
     "CEP at 45 %"),
    (MC + "stats.py", "c = [(f + s / self.count) * 1000.0",
     "c = [(f + s / (self.count + 1)) * 1000.0",
     "mean point over n + 1"),
    (MC + "stats.py", "math.degrees(math.atan2(self.sum_sin, self.sum_cos)) % 360.0",
     "math.degrees(math.atan2(self.sum_cos, self.sum_sin)) % 360.0",
     "circular mean with sine and cosine swapped"),
    (MC + "precision.py",
     "centre = math.hypot(statistics.stdev(east), statistics.stdev(north)) / math.sqrt(m)",
     "centre = math.hypot(statistics.stdev(east), statistics.stdev(north))",
     "mean point's standard error not over sqrt(m)"),
    (MC + "precision.py", "return _ratio(statistics.stdev(values) / math.sqrt(len(values)), ",
     "return _ratio(statistics.stdev(values), ", "batch standard error not over sqrt(m)"),
    (MC + "precision.py", "MIN_BATCHES = 10", "MIN_BATCHES = 5", "decisions from 5 batches"),
    (MC + "requirement.py", "q = 1.0 - requirement.probability", "q = requirement.probability",
     "requirement's miss probability taken as p"),
    (MC + "requirement.py", "(1000.0 if match[\"unit\"].lower() == \"m\" else 1.0)",
     "(1.0 if match[\"unit\"].lower() == \"m\" else 1000.0)",
     "requirement distance units swapped"),
    (MC + "requirement.py", "if total > 1.0 - confidence:", "if total > confidence:",
     "order statistic at the complement of the confidence"),
    (MC + "outcome.py",
     "(\"burnout speed[m/s]\", \"burnout\", \"speed_inertial_m_s\", \"stages\"),",
     "(\"burnout speed[m/s]\", \"burnout\", \"speed_ground_m_s\", \"stages\"),",
     "burnout speed from the ground-relative speed"),
    (MC + "outcome.py", "(\"apogee altitude[m]\", \"apogee\", \"altitude_m\", \"all\"),",
     "(\"apogee altitude[m]\", \"max dynamic pressure\", \"altitude_m\", \"all\"),",
     "apogee altitude from the max-Q event"),
    (MC + "results.py", "return \"\" if value is None else repr(float(value))",
     "return \"\" if value is None else f\"{float(value):.8g}\"",
     "cases.csv numbers to 8 digits"),
    (EARTH + "geo.py", "WGS84_F = 1.0 / 298.257223563", "WGS84_F = 1.0 / 297.0",
     "footprint ellipsoid's flattening of 1/297"),
    ("python/quorvane/targeting/problem.py",
     "return self.lower + scaled * (self.upper - self.lower)",
     "return self.lower + scaled * (self.upper - self.lower) * 1.01",
     "targeting variable scaled 1 % wide"),
    ("python/quorvane/targeting/flights.py",
     "trial.errors.append((trial.achieved[-1] - goal.target) / goal.tolerance)",
     "trial.errors.append((trial.achieved[-1] - goal.target) / goal.tolerance / 2)",
     "targeting goal error half size"),
    ("python/quorvane/summary.py", "return [e for e in flight[\"events\"] if e[\"event\"] == name]",
     "return [e for e in flight[\"events\"] if e[\"event\"] != name]",
     "summary reader returns the other events"),
    ("python/quorvane/trajectory.py", "return {name: data[:, k] for k, name in enumerate(names)}",
     "return {name: data[:, max(k - 1, 0)] for k, name in enumerate(names)}",
     "trajectory reader's columns shifted by one"),
]

AT = "python/quorvane/atmosphere/"
SAFETY = "python/quorvane/safety/"
TG = "python/quorvane/targeting/"
# Faults in the capabilities built since, by capability: (capability, the Python suites that
# check it, faults as above). A fault in scr/ runs against the test binary, then those suites if
# any, then the golden test; a fault in the package runs against the suites alone.
CAPABILITIES = [
    ("propellant and depletion", (), [
        ("scr/rocket.hpp", "return t - previous_separation_time >= propellant_depletion_time;",
         "return t >= propellant_depletion_time;", "depletion timed on the flight's clock"),
        ("scr/rocket_properties.cpp", "powered = powered && !propellant_burned(t);",
         "powered = powered && !propellant_burned(t + 0.01);", "engine stops 10 ms early"),
        ("scr/rocket_properties.cpp", "(before + burned(u, mid) >= limit ? high : low) = mid;",
         "(burned(u, mid) >= limit ? high : low) = mid;",
         "depletion bisected without what earlier pieces burned"),
        ("scr/rocket_properties.cpp", "add(stage.burn_start_time + stage.burn_time / rate);",
         "add(stage.burn_start_time + stage.burn_time);",
         "schedule's burn end not on the scaled clock"),
        ("scr/rocket_loading.cpp", "if (schedule.propellant > propellant * (1 + 1e-9)) {",
         "if (schedule.propellant > propellant * (1 + 1e-3)) {",
         "a schedule 0.1 % over its load flown through"),
        ("scr/rocket_loading.cpp", "stage.propellant_depletion_time = schedule.depletion_time;",
         "", "load warned of but the engine not stopped"),
        ("scr/rocket_loading.cpp", "seconds(start + schedule.depletion_time));",
         "seconds(schedule.depletion_time));", "depletion warning's time on the stage's clock"),
        ("scr/rocket_loading.cpp",
         "const double start = i == 0 ? 0.0 : stages[i - 1].separation_time;",
         "const double start = 0.0;", "later stages' schedules from lift-off", 2),
        ("scr/rocket_loading.cpp", "} else if (last && schedule.propellant > 0.95 * own.kg) {",
         "} else if (last && schedule.propellant > 0.99 * own.kg) {",
         "last stage warned above 99 % of its own mass"),
        ("scr/rocket_loading.cpp",
         "if (stage.following_stage_exist && i + 1 < stages.size()) carried += stages[i + "
         "1].mass_initial;",
         "", "a stage's own mass includes the stages it carries"),
    ]),
    ("table checks", (), [
        ("scr/fileio.cpp", "if (table(i, 0) < table(i - 1, 0)) {",
         "if (table(i, 0) < table(i - 1, 0) && i > 1) {", "rows out of order at line 3 accepted"),
        ("scr/fileio.cpp", "if (!(table(i, 0) > table(i - 1, 0))) {",
         "if (table(i, 0) < table(i - 1, 0)) {", "2-D table's equal first-axis rows accepted"),
        ("scr/fileio.cpp", "if (!(table(0, j) > table(0, j - 1))) {",
         "if (table(0, j) < table(0, j - 1)) {", "2-D table's equal breakpoints accepted"),
        ("scr/fileio.cpp", "while (end > 0 && is_blank(text[end - 1])) --end;",
         "while (end > 1 && text[end - 1] == '\\n') --end;",
         "trailing blank lines of spaces end the table"),
        ("scr/fileio.cpp",
         "if (semicolons > 0 && semicolons >= std::count(first.begin(), first.end(), ','))",
         "if (semicolons > 1 && semicolons >= std::count(first.begin(), first.end(), ','))",
         "a two-column table separated by ';' not named so"),
        ("scr/air.cpp", "constexpr double thickness_tolerance = 0.25;",
         "constexpr double thickness_tolerance = 0.35;", "hydrostatic check 35 % wide"),
        ("scr/air.cpp", "return Air::R * mean * std::log(p1 / p2) / g0_geopotential;",
         "return Air::R * t1 * std::log(p1 / p2) / g0_geopotential;",
         "layer thickness at the lower row's temperature"),
        ("scr/air.cpp", "return geopotential_1976(altitude[i]) - geopotential_1976(altitude[0]);",
         "return altitude[i] - altitude[0];", "heights compared as geometric"),
        ("scr/air.cpp", "constexpr double scale_height = 7000.0;",
         "constexpr double scale_height = 8400.0;", "usual pressure of a scale height of 8.4 km"),
        ("scr/air.cpp", "altitude[i] < pressure_check_top &&",
         "altitude[i] < 0.5 * pressure_check_top &&", "pressure checked below 15 km only"),
        ("scr/air.cpp",
         "return altitude > temperature_range_top ? temperature_max_high : temperature_max;",
         "return temperature_max_high;", "3000 K allowed at every altitude"),
        ("scr/air.cpp", "if (!(std::abs(columns(i, 3) / gas_law - 1.0) <= density_tolerance)) {",
         "if (!(std::abs(columns(i, 3) / gas_law - 1.0) <= 2 * density_tolerance)) {",
         "density against the gas law to 20 %"),
    ]),
    ("the output writer", (), [
        ("scr/fileio.cpp", "if (!placed_) ::unlink(temporary_.c_str());",
         "", "a failed file's temporary left behind"),
        ("scr/fileio.cpp",
         "if (::lstat(path_.c_str(), &standing) == 0 && !S_ISREG(standing.st_mode)) {",
         "if (::lstat(path_.c_str(), &standing) == 0 && S_ISDIR(standing.st_mode)) {",
         "a link or FIFO at the output path replaced"),
        ("scr/fileio.cpp",
         "if (length_ != whole && ::ftruncate(descriptor_, whole) == 0) length_ = whole;",
         "", "a piece cut short by a full disk kept"),
        ("scr/fileio.cpp", "if (errno != EEXIST) fail(\"cannot create\");",
         "if (errno != EEXIST) return;", "a temporary that cannot be created ignored"),
        ("scr/rocket_output.cpp", "    file_->place();\n",
         "", "a trajectory file placed only when it is closed"),
        ("scr/rocket_report.cpp", "file.close();", "", "the run summary never placed"),
    ]),
    ("the atmosphere table model", (), [
        ("scr/air.cpp",
         "profile.has_density ? std::exp(t(top, 3)) : top_pressure / standard_top.R / t(top, 1);",
         "profile.has_density ? std::exp(t(top, 3)) : top_pressure / standard_top.R / "
         "standard_top.temperature;",
         "density above a table without density over the model's temperature"),
        ("scr/air.cpp", "profile.temperature_scale = t(top, 1) / standard_top.temperature;",
         "profile.temperature_scale = 1.0;", "the model's temperature above the top unscaled"),
        ("scr/air.cpp", "profile.pressure_scale = top_pressure / standard_top.pressure;",
         "profile.pressure_scale = top_pressure / Air().altitude(0.0).pressure;",
         "pressure above the top scaled by the model's sea level"),
        ("scr/air.cpp",
         "const double ln_ratio = -air.g0 * (altitude - t(0, 0)) / (air.R * air.temperature);",
         "const double ln_ratio = -air.g0 * (altitude - t(0, 0)) / (air.R * 288.15);",
         "below the bottom the scale height of 288.15 K"),
        ("scr/air.cpp", "air.density = profile.has_density ? std::exp(t(0, 3) + ln_ratio)",
         "air.density = profile.has_density ? std::exp(t(0, 3))", "density below the bottom held"),
        ("scr/air.cpp", "air.pressure = std::exp(interp_matrix(altitude, profile.table, 2));",
         "air.pressure = std::exp(interp_matrix(altitude, profile.table, 2)) * 1.001;",
         "pressure inside the table 0.1 % high"),
        ("scr/air.cpp",
         "air.density = profile.has_density ? std::exp(interp_matrix(altitude, profile.table, 3))",
         "air.density = profile.has_density ? interp_matrix(altitude, profile.table, 3)",
         "density inside the table from its logarithm"),
        ("scr/air.cpp",
         "air.density = air.density * (1 + air.coef_density_variance(altitude, variation));",
         "", "density variation not applied to a table"),
        ("scr/air.cpp", "if (altitude > profile.top_altitude) {",
         "if (altitude > 1.01 * profile.top_altitude) {", "the table held 1 % above its top"),
    ]),
    ("the atmosphere importers", ("test_atmosphere.py",), [
        (AT + "readers.py", "east = -speed[have] * np.sin(np.radians(direction[have]))",
         "east = speed[have] * np.sin(np.radians(direction[have]))",
         "sounding's missing winds bridged with the east component reversed"),
        (AT + "readers.py", "table[\"SKNT\"][level] * KNOT",
         "table[\"SKNT\"][level]", "sounding's knots read as m/s"),
        (AT + "readers.py", "table[\"TEMP\"][level] + ZERO_CELSIUS",
         "table[\"TEMP\"][level] + 273.0", "sounding's Celsius at 273 K"),
        (AT + "readers.py", "table[\"PRES\"][level] * 100.0",
         "table[\"PRES\"][level] * 1000.0", "sounding's hPa as kPa"),
        (AT + "readers.py", "width = 7", "width = 8", "sounding's columns 8 characters wide"),
        (AT + "readers.py", "(\"pressure\", \"hPa\"): (\"pressure\", 100.0, 0.0),",
         "(\"pressure\", \"hPa\"): (\"pressure\", 10.0, 0.0),", "CSV hPa as 10 Pa"),
        (AT + "readers.py", "(\"wind speed\", \"kt\"): (\"wind_speed\", KNOT, 0.0),",
         "(\"wind speed\", \"kt\"): (\"wind_speed\", 1.0, 0.0),", "CSV knots as m/s"),
        (AT + "readers.py", "(\"temperature\", \"C\"): (\"temperature\", 1.0, ZERO_CELSIUS),",
         "(\"temperature\", \"C\"): (\"temperature\", 1.0, 273.0),", "CSV Celsius at 273 K"),
        (AT + "readers.py", "values[\"altitude\"] = geometric_from_geopotential(heights, latitude)",
         "values[\"altitude\"] = geometric_from_geopotential(heights, 45.0)",
         "CSV geopotential heights converted at 45 deg"),
        (AT + "readers.py", "return [(len(grid) - 1, 1.0 - w), (0, w)]",
         "return [(len(grid) - 1, w), (0, 1.0 - w)]", "netCDF weights across the wrap swapped"),
        (AT + "readers.py", "pairs = [(k, 1.0 - w), (k + 1, w)]",
         "pairs = [(k, w), (k + 1, 1.0 - w)]", "netCDF interpolation weights swapped"),
        (AT + "readers.py", "x = grid[0] + (x - grid[0]) % 360.0",
         "x = x % 360.0", "netCDF site longitude taken in 0 to 360 whatever the grid"),
        (AT + "readers.py", "seconds = [(t - times[0]).total_seconds() for t in times]",
         "seconds = [(t - times[0]).seconds for t in times]", "netCDF times' whole days dropped"),
        (AT + "readers.py", "seconds, (time - times[0]).total_seconds(), path, \"launch time\",",
         "seconds, float((time - times[0]).seconds), path, \"launch time\",",
         "netCDF launch time's whole days dropped"),
        (AT + "readers.py", "ascending = grid[-1] > grid[0]",
         "ascending = True", "netCDF descending grid read as ascending"),
        (AT + "readers.py",
         "profile = Profile(geometric_from_geopotential(heights[m], latitude), t[m],",
         "profile = Profile(geometric_from_geopotential(heights[m], 45.0), t[m],",
         "netCDF heights converted at 45 deg"),
        (AT + "readers.py", "speed, direction = wind_from_components(u[m], v[m])",
         "speed, direction = wind_from_components(v[m], u[m])", "netCDF u and v swapped"),
    ]),
    ("the true IIP", ("test_safety.py",), [
        ("scr/impact_point.cpp",
         "Geodetic geodetic(const FallState& s) { return ::geodetic(position_of(s)); }",
         "Geodetic geodetic(const FallState& s) { Geodetic g = ::geodetic(position_of(s)); "
         "g.height = position_of(s).norm() - equatorial_radius_wgs84; return g; }",
         "fall height above a sphere"),
        ("scr/impact_point.cpp", "const double down = -gravity_at_sine(g.height, l.sin_lat);",
         "const double down = -gravity_at_sine(0.0, l.sin_lat);",
         "fall under the ground's gravity"),
        ("scr/impact_point.cpp", "dsdt[5] = -l.sin_lat * down;",
         "dsdt[5] = -l.cos_lat * down;", "fall's north gravity from the latitude's cosine"),
        ("scr/impact_point.cpp",
         "const Eigen::Vector3d omega_cross_r(-earth_rotation * r[1], earth_rotation * r[0], 0.0);",
         "const Eigen::Vector3d omega_cross_r(earth_rotation * r[1], -earth_rotation * r[0], 0.0);",
         "impact speed against a ground turning west"),
        ("scr/impact_point.cpp", "if (fc < 0.001) break;",
         "if (fc < 10.0) break;", "ground crossing located to 10 m"),
        ("scr/impact_point.cpp",
         "if (perigee > equatorial_radius_wgs84 + clear_perigee_height) return {};",
         "if (perigee > equatorial_radius_wgs84) return {};",
         "perigee clear from the equatorial radius up"),
        ("scr/impact_point.cpp", "impact.posLLH = llh_of(s, t);",
         "impact.posLLH = llh_of(s, t_start);", "impact point at the Earth's angle of the start"),
    ]),
    ("zones and their probabilities", ("test_safety.py",), [
        (EARTH + "zones.py", "x = (lon + 180.0) % 360.0 - 180.0",
         "x = lon % 360.0", "polygon test in 0 to 360"),
        (EARTH + "zones.py", "return self._from_centre_km(lat, lon) <= self.radius_km",
         "return self._from_centre_km(lat, lon) < 0.99 * self.radius_km",
         "circle 1 % small inside"),
        (EARTH + "zones.py", "return -edge if self.contains(lat, lon) else edge",
         "return edge", "signed distance never negative"),
        (EARTH + "zones.py",
         "north = geo.WGS84_A * (1.0 - geo.WGS84_E2) / w ** 1.5 * np.radians(step[:, 1])",
         "north = geo.WGS84_A / np.sqrt(w) * np.radians(step[:, 1])",
         "edge's north step on the prime vertical's radius"),
        (EARTH + "zones.py", "ITERATIONS = 12",
         "ITERATIONS = 2", "nearest point of a piece by 2 iterations"),
        (EARTH + "zones.py", "PIECE_DEG = 0.25",
         "PIECE_DEG = 5.0", "edges cut in pieces of 5 deg"),
        (SAFETY + "probability.py", "counts[z][k] += point is not None and zone.contains(*point)",
         "counts[z][k] += point is None or zone.contains(*point)",
         "a case that did not come down counted inside"),
        (SAFETY + "probability.py",
         "ci = binomtest(inside, cases).proportion_ci(confidence_level=confidence, "
         "method=\"exact\")",
         "ci = binomtest(inside, cases).proportion_ci(confidence_level=confidence, "
         "method=\"wilson\")",
         "Wilson's interval for Clopper-Pearson's"),
        (SAFETY + "probability.py", "against = inside if requirement.outside else cases - inside",
         "against = inside", "an inside requirement counts the cases inside against it"),
        (SAFETY + "probability.py", "\"shown\": order > 0 and against < order,",
         "\"shown\": order > 0 and against <= order,", "shown with one case too many against"),
        (SAFETY + "probability.py", "match[\"side\"].lower() == \"outside\", probability / 100.0,",
         "match[\"side\"].lower() == \"outside\", probability / 1000.0,",
         "requirement's percent read per mille"),
    ]),
    # The estimators' tests; the design tests fly campaigns of the sounding rocket.
    ("sensitivity estimators and their intervals", ("test_sensitivity.py::IndicesTest",), [
        (MC + "sensitivities.py", "picks = stream.integers(0, n, size=(count, n))",
         "picks = stream.integers(0, n - 1, size=(count, n))",
         "bootstrap never draws the last sample"),
        (MC + "sensitivities.py", "picks = stream.integers(0, n, size=(count, n))",
         "picks = stream.integers(1, n, size=(count, n))",
         "bootstrap never draws the first sample"),
        (MC + "sensitivities.py",
         "terms = np.concatenate([f_b[:, None] * (f_ab - f_a[:, None]), 0.5 * (f_a[:, None] - "
         "f_ab) ** 2,",
         "terms = np.concatenate([f_a[:, None] * (f_ab - f_b[:, None]), 0.5 * (f_a[:, None] - "
         "f_ab) ** 2,",
         "first-order term with A and B swapped"),
        (MC + "sensitivities.py",
         "terms = np.concatenate([f_b[:, None] * (f_ab - f_a[:, None]), 0.5 * (f_a[:, None] - "
         "f_ab) ** 2,",
         "terms = np.concatenate([f_b[:, None] * (f_ab - f_a[:, None]), (f_a[:, None] - f_ab) ** "
         "2,",
         "total term without its half"),
        (MC + "sensitivities.py", "variance = means[..., -2, :] - means[..., -1, :] ** 2",
         "variance = means[..., -2, :]", "variance without the square of the mean"),
        (MC + "sensitivities.py", "tail = 50.0 * (1.0 - confidence)",
         "tail = 100.0 * (1.0 - confidence)", "90 % intervals called 95 %"),
        (MC + "sensitivities.py", "draws.append(weights.astype(float) @ terms / n)",
         "draws.append(weights.astype(float) @ terms / (n - 1))", "resample means over n - 1"),
        (MC + "sensitivities.py",
         "rank[order] = np.repeat(0.5 * (starts + ends + 1), ends - starts)",
         "rank[order] = np.repeat(starts + 1, ends - starts)", "ties given their lowest rank"),
        (MC + "sensitivities.py", "z = _standardized(y)",
         "z = y - y.mean()", "regression on the result not scaled by its sigma"),
        (MC + "sensitivities.py", "centre, scale = both.mean(axis=0), both.std(axis=0)",
         "centre, scale = f_a.mean(axis=0), both.std(axis=0)", "outputs centred on A's mean alone"),
    ]),
    ("targeting and optimisation", ("test_optimise.py", "test_target.py"), [
        (TG + "optimise.py",
         "free = [i for i, u in enumerate(best.point) if AT_BOUND < u < 1 - AT_BOUND]",
         "free = list(range(len(best.point)))", "price over every variable, not the free ones"),
        (TG + "problem.py", "return (value - self.lower) / (self.upper - self.lower)",
         "return (value - self.lower) / (abs(self.upper) - abs(self.lower))",
         "scaled by the bounds' sizes, not their difference"),
        (TG + "problem.py", "return self.lower + scaled * (self.upper - self.lower)",
         "return self.lower + scaled * (abs(self.upper) - self.lower)",
         "value from scaled with the upper bound's size"),
        (TG + "problem.py", "base = changed.get(path, follow(self.parameters, path)[0])",
         "base = follow(self.parameters, path)[0]",
         "a second link on a key starts from the base value"),
        (TG + "problem.py",
         "changed[path] = base + value if variable.link == \"add\" else base * value",
         "changed[path] = base * value if variable.link == \"add\" else base + value",
         "links add and scale swapped"),
        (TG + "problem.py",
         "share = (abscissa[a + 1:b] - abscissa[a]) / (abscissa[b] - abscissa[a])",
         "share = (np.arange(a + 1, b) - a) / (b - a)", "knots interpolated by row number"),
        (TG + "problem.py", "curve[a + 1:b] = value_a + share * (value_b - value_a)",
         "curve[a + 1:b] = value_a + share * (value_b - value_a) * (b - a - 1) / (b - a)",
         "rows between knots short of the later knot"),
        (TG + "problem.py", "scale = abs(self.bound) if self.bound != 0 else 1.0",
         "scale = self.bound if self.bound != 0 else 1.0",
         "a limit's margin over its signed bound"),
        (TG + "optimise.py", "if not 0.0 <= u <= 1.0:", "if not -CHECK_STEP <= u <= 1.0:",
         "the check moves a variable below its lower bound"),
        (TG + "optimise.py", "abs(trial.objective - best.objective) > threshold",
         "abs(trial.objective - best.objective) > 0.0",
         "a neighbour better by the noise counts as better"),
        (TG + "optimise.py",
         "return self.checked and not any(n.better for n in self.neighbours)",
         "return not any(n.better for n in self.neighbours)",
         "optimal without the check flown to its end"),
        (TG + "optimise.py",
         "prices.append(Price(lim.name, \"limit\", v, lim.bound, abs(m) <= ACTIVE))",
         "prices.append(Price(lim.name, \"limit\", v, lim.bound, abs(m) <= 10 * ACTIVE))",
         "a limit 5 % inside its bound counted as active"),
        (TG + "flights.py",
         "steps = [s if point[i] + s <= 1.0 else -s for i, s in enumerate(steps)]",
         "steps = list(steps)", "finite difference at the upper bound steps out of the range"),
        (TG + "optimise.py", "return a > b if problem.objective.maximise else a < b",
         "return a < b if problem.objective.maximise else a > b",
         "better taken the other way round"),
    ]),
    ("ascent extremes", (), [
        ("scr/rocket_driver_path.cpp",
         "if (has_previous_) search(k, previous_, previous_.current_time());",
         "", "a peak in the step before the turn not searched"),
        ("scr/rocket_driver_path.cpp", "if (step) search(k, *step, t);", "",
         "a peak in the step after the turn not searched"),
        ("scr/rocket_driver_path.cpp", "std::numeric_limits<double>::digits / 2, iterations);",
         "std::numeric_limits<double>::digits / 8, iterations);",
         "peaks located to 6 bits"),
        ("scr/rocket_driver_path.cpp", "if (!(best.value > k.flight.value)) return;", "",
         "a search's smaller value replaces the peak"),
        ("scr/rocket_driver_path.cpp",
         "return (at.acc_ECI - at.dcmNED2ECI_ * at.gravity_vector_NEDframe).norm();",
         "return at.acc_ECI.norm();", "acceleration peak with gravity in it"),
        ("scr/rocket_driver_path.cpp", "k.samples.now >= turn_share * k.flight.value",
         "k.samples.now >= 1.1 * k.flight.value", "no turn of the samples searched"),
        ("scr/rocket_driver_path.cpp", "        search(*k, step, t_end);", "",
         "the ascent's last step not searched up to its end"),
        ("scr/rocket_driver_path.cpp", "if (has_previous_ && k->samples.rising()) {",
         "if (false) {", "the step before the ascent's end not searched"),
        ("scr/rocket_driver_path.cpp", "if (!lit) end_ascent(stepper, t);", "",
         "the ascent not ended at a burnout"),
        ("scr/rocket_driver_path.cpp",
         "k.flight = {best.value, probed(x, best.t).mach_number, best.t, x};",
         "k.flight = {best.value, probed(x, best.t).mach_number, t_end, x};",
         "a searched peak timed at the step's end"),
        ("scr/rocket_driver_internal.hpp", "void mass_dropped(const StateVector& x, double t) { "
         "follow_peaks(nullptr, probed(x, t), x, t); }",
         "void mass_dropped(const StateVector&, double) {}",
         "a drop of mass not a point of the peaks"),
    ]),
]

TIMEOUT = 600  # [s] per test run; a fault that hangs the tests counts as caught


def run(command, cwd, timeout=None, env=None):
    """Runs a command in its own process group, killing the group on a timeout."""
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, env=env,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = process.communicate(timeout=timeout)
        return process.returncode, out
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None, ""


def sync_tree(root, source):
    """Copies the tracked and untracked files of the working tree, changed ones only."""
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=root,
                           check=True, capture_output=True, text=True).stdout.split("\n")
    for name in filter(None, files):
        origin, copy = os.path.join(root, name), os.path.join(source, name)
        if not os.path.isfile(origin):
            continue
        if os.path.exists(copy) and filecmp.cmp(origin, copy, shallow=False):
            continue
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copy2(origin, copy)


def is_python(mutant):
    return mutant[0].startswith("python/")


def score(label, results):
    """"LABEL 9 of 10 faults (90.0 %); without the golden files 8 (80.0 %)"."""
    caught = sum(r[2] != "SURVIVED" for r in results)
    alone = sum(r[2] == "caught" for r in results)
    share = lambda n: f"{100.0 * n / len(results):.1f} %"
    return (f"{label} {caught} of {len(results)} faults ({share(caught)}); without the golden "
            f"files {alone} ({share(alone)})")


def failed_tests(output):
    return re.findall(r"^\[  FAILED  \] (\S+\.\S+)", output, re.M)


def failed_python_tests(output):
    return re.findall(r"^(?:FAILED|ERROR) \S+::(\S+)", output, re.M)


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", default=os.path.join(root, "build-mutation"),
                        help="work directory for the copy and its build (default build-mutation)")
    parser.add_argument("--jobs", type=int, default=6, help="parallel compile jobs (default 6)")
    parser.add_argument("--only", help="run only the faults whose description or capability "
                        "contains this")
    parser.add_argument("--part", choices=("simulator", "python"),
                        help="run only the faults in the simulator or in the Python package")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    args = parser.parse_args()

    # (capability, Python suites, fault) of every fault.
    faults = [("flight physics", (), m) for m in MUTANTS] + \
        [("campaign tool, targeting and readers", PY_SUITES, m) for m in PY_MUTANTS] + \
        [(c, suites, m) for c, suites, group in CAPABILITIES for m in group]
    if args.part:
        faults = [f for f in faults if is_python(f[2]) == (args.part == "python")]
    faults = [f for f in faults if not args.only or args.only in f[2][3] or args.only in f[0]]
    if not faults:
        asked = [f"{args.only!r}" if args.only else "", f"--part {args.part}" if args.part else ""]
        print(f"no fault matches {' with '.join(filter(None, asked))} (--list lists them)")
        return 2
    if args.list:
        for i, (capability, _, m) in enumerate(faults, 1):
            print(f"{i:3} {capability}: {m[0]}: {m[3]}")
        return 0

    source, build = os.path.join(args.work, "source"), os.path.join(args.work, "build")
    sync_tree(root, source)
    subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    make = ["cmake", "--build", build, "-j", str(args.jobs), "--target", "quorvane",
            "quorvane_tests"]
    make_all = ["cmake", "--build", build, "-j", str(args.jobs)]  # the package and commands too
    make_python = ["cmake", "--build", build, "--target", "quorvane_python"]
    make_binding = ["cmake", "--build", build, "-j", str(args.jobs), "--target",
                    "quorvane_python_core"]
    tests = os.path.join(build, "tests", "quorvane_tests")
    physics = [tests, "--gtest_brief=1", "--gtest_filter=-Golden.*"]
    golden = [tests, "--gtest_brief=1", "--gtest_filter=Golden.*"]
    # The first failure ends a run of suites.
    pytest = ["/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider", "-q", "-x"]
    python_dir = os.path.join(source, "tests")
    python_env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1",
                      PYTHONPATH=os.path.join(build, "python"),
                      QUORVANE_BIN=os.path.join(build, "bin"),
                      QUORVANE_EXE=os.path.join(build, "quorvane"),
                      QUORVANE_EXAMPLES=os.path.join(source, "examples"),
                      QUORVANE_BUILD=build, CMAKE_COMMAND="cmake")

    status, out = run(make_all, source)
    if status != 0:
        print(out)
        print("the unmutated tree does not build")
        return 2
    baseline = [(physics, os.path.dirname(tests), None), (golden, os.path.dirname(tests), None)]
    for suites in sorted({f[1] for f in faults if f[1]}):
        baseline.append((pytest + list(suites), python_dir, python_env))
    for command, cwd, env in baseline:
        status, out = run(command, cwd, TIMEOUT, env)
        if status != 0:
            print(out)
            print("the tests fail without any fault: fix them first")
            return 2

    results = []  # (mutant, outcome, failing tests)
    started = time.time()
    for i, (capability, suites, mutant) in enumerate(faults, 1):
        file, original, faulty, what = mutant[:4]
        python = pytest + list(suites)
        occurrence = mutant[4] if len(mutant) > 4 else None
        path = os.path.join(source, file)
        with open(path) as f:
            text = f.read()
        parts = text.split(original)
        if (occurrence is None and len(parts) != 2) or len(parts) - 1 < (occurrence or 1):
            print(f"{i:3} DOES NOT APPLY   {file}: {what}")
            results.append((capability, mutant, "does not apply", []))
            continue
        k = occurrence or 1
        mutated = original.join(parts[:k]) + faulty + original.join(parts[k:])
        try:
            with open(path, "w") as f:
                f.write(mutated)
            if is_python(mutant):
                outcome, failing = "SURVIVED", []
                if run(make_python, source)[0] != 0:
                    outcome = "does not compile"
                else:
                    status, out = run(python, python_dir, TIMEOUT, python_env)
                    if status is None:
                        outcome, failing = "caught", ["(timeout)"]
                    elif status != 0:
                        outcome, failing = "caught", failed_python_tests(out)
            elif run(make, source)[0] != 0 or (suites and run(make_binding, source)[0] != 0):
                outcome, failing = "does not compile", []
            else:
                status, out = run(physics, os.path.dirname(tests), TIMEOUT)
                if status == 0 and suites:
                    status, out = run(python, python_dir, TIMEOUT, python_env)
                    out = "\n".join(failed_python_tests(out))
                if status is None:
                    outcome, failing = "caught", ["(timeout)"]
                elif status != 0:
                    outcome, failing = "caught", failed_tests(out) or out.split()
                else:
                    status, out = run(golden, os.path.dirname(tests), TIMEOUT)
                    if status != 0:
                        outcome, failing = "caught by golden only", failed_tests(out)
                    else:
                        outcome, failing = "SURVIVED", []
        finally:
            with open(path, "w") as f:
                f.write(text)
        shown = ", ".join(failing[:3]) + (f" and {len(failing) - 3} more" if len(failing) > 3 else "")
        print(f"{i:3} {outcome:21} {file}: {what}" + (f"  [{shown}]" if shown else ""), flush=True)
        results.append((capability, mutant, outcome, failing))
    run(make_all, source)  # leave the build unmutated

    valid = [r for r in results if r[2] in ("caught", "caught by golden only", "SURVIVED")]
    print()
    print(score("caught", valid) + f"; {time.time() - started:.0f} s")
    groups = [("in the simulator", [r for r in valid if not is_python(r[1])]),
              ("in the Python package", [r for r in valid if is_python(r[1])])]
    capabilities = dict.fromkeys(f[0] for f in faults)  # in list order
    groups += [(f"  {c}", [r for r in valid if r[0] == c]) for c in capabilities]
    for label, mine in groups:
        if mine:
            print(score(label + ": caught", mine))
    for _, mutant, outcome, _ in results:
        if outcome == "SURVIVED":
            print(f"  survivor: {mutant[0]}: {mutant[3]}")
        elif outcome in ("does not apply", "does not compile"):
            print(f"  {outcome}: {mutant[0]}: {mutant[3]}")
    return 0 if all(r[2] != "SURVIVED" for r in valid) else 1


if __name__ == "__main__":
    sys.exit(main())
