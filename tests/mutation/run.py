#!/usr/bin/python3
"""Mutation score of the test suite (not run in CI).

Applies one-line physics faults to the simulator's sources one at a time, rebuilds
incrementally, runs the tests and reports which faults they catch. The faults are applied to a
copy of the tree under the work directory, never to the working tree itself.

Each fault is first run against every test but the golden-output test; a fault that survives
those is run against the golden test alone. The summary gives both scores: caught at all, and
caught by the physics tests without the golden files.

Usage: /usr/bin/python3 tests/mutation/run.py [--work DIR] [--jobs N] [--only TEXT] [--list]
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
    ("scr/rocket_dynamics.cpp", "gravity(altitude, posLLH_[0] / 180 * pi)",
     "gravity(altitude, posLLH_[0])", "gravity at the latitude in degrees taken as radians"),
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
     "acc_air_vector_NEDframe = -drag * vel_AIR_NEDframe_ballistic / V;",
     "acc_air_vector_NEDframe = drag * vel_AIR_NEDframe_ballistic / V;",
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
    ("scr/rocket_properties.cpp", "wind_direction = interp_matrix(altitude, wind_table, 2);",
     "wind_direction = interp_matrix(altitude, wind_table, 2) * 1.01;",
     "wind direction from the table 1 % off"),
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
     "std::sqrt(1.41 * air.temperature * 287.0531)", "speed of sound with gamma 1.41"),
    ("scr/air.cpp", "(altitude0 - altitude) * 0.03416284304193196 / temperature0",
     "(altitude0 - altitude) * 0.0345 / temperature0",
     "isothermal layers' pressure decay 1 % fast"),
    ("scr/air.cpp", "(9.80655 / (-lapse)) / 287.0531", "(9.80655 / (-lapse)) / 287.0531 * 1.01",
     "pressure exponent of the gradient layers 1 % high"),
    ("scr/air.cpp", "air.density = air.pressure / air.R / air.temperature;",
     "air.density = air.pressure / (1.01 * air.R) / air.temperature;", "density 1 % low"),
    ("scr/air.cpp", "return deviation / 100 * std::abs(input_coef) / 100;",
     "return deviation / 100 * std::abs(input_coef) / 90;", "density variation 11 % too strong"),
    ("scr/gravity.cpp", "gravitational_parameter = 3.986004e14;",
     "gravitational_parameter = 4.025864e14;", "gravitational parameter 1 % high"),
    ("scr/gravity.cpp", "(1 - k * (3 * sin2_lat - 1))", "(1 + k * (3 * sin2_lat - 1))",
     "J2 term sign flipped"),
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
    # Separation and jettison
    ("scr/rocket_driver.cpp", "x[0] -= stages[i + 1].mass_initial;",
     "x[0] -= 1.01 * stages[i + 1].mass_initial;", "separation drops 1 % too much mass"),
    ("scr/rocket_driver.cpp", "x[0] -= stage.dump_mass;", "x[0] -= 0.0;",
     "jettison drops no mass"),
]

TIMEOUT = 600  # [s] per test run; a fault that hangs the tests counts as caught


def run(command, cwd, timeout=None):
    """Runs a command in its own process group, killing the group on a timeout."""
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE,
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


def failed_tests(output):
    return re.findall(r"^\[  FAILED  \] (\S+\.\S+)", output, re.M)


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", default=os.path.join(root, "build-mutation"),
                        help="work directory for the copy and its build (default build-mutation)")
    parser.add_argument("--jobs", type=int, default=6, help="parallel compile jobs (default 6)")
    parser.add_argument("--only", help="run only the faults whose description contains this")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    args = parser.parse_args()

    mutants = [m for m in MUTANTS if not args.only or args.only in m[3]]
    if args.list:
        for i, m in enumerate(mutants, 1):
            print(f"{i:3} {m[0]}: {m[3]}")
        return 0

    source, build = os.path.join(args.work, "source"), os.path.join(args.work, "build")
    sync_tree(root, source)
    subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    make = ["cmake", "--build", build, "-j", str(args.jobs), "--target", "quorvane",
            "quorvane_tests"]
    tests = os.path.join(build, "tests", "quorvane_tests")
    physics = [tests, "--gtest_brief=1", "--gtest_filter=-Golden.*"]
    golden = [tests, "--gtest_brief=1", "--gtest_filter=Golden.*"]

    status, out = run(make, source)
    if status != 0:
        print(out)
        print("the unmutated tree does not build")
        return 2
    for command in (physics, golden):
        status, out = run(command, os.path.dirname(tests), TIMEOUT)
        if status != 0:
            print(out)
            print("the tests fail without any fault: fix them first")
            return 2

    results = []  # (mutant, outcome, failing tests)
    started = time.time()
    for i, mutant in enumerate(mutants, 1):
        file, original, faulty, what = mutant[:4]
        occurrence = mutant[4] if len(mutant) > 4 else None
        path = os.path.join(source, file)
        with open(path) as f:
            text = f.read()
        parts = text.split(original)
        if (occurrence is None and len(parts) != 2) or len(parts) - 1 < (occurrence or 1):
            print(f"{i:3} DOES NOT APPLY   {file}: {what}")
            results.append((mutant, "does not apply", []))
            continue
        k = occurrence or 1
        mutated = original.join(parts[:k]) + faulty + original.join(parts[k:])
        try:
            with open(path, "w") as f:
                f.write(mutated)
            status, out = run(make, source)
            if status != 0:
                outcome, failing = "does not compile", []
            else:
                status, out = run(physics, os.path.dirname(tests), TIMEOUT)
                if status is None:
                    outcome, failing = "caught", ["(timeout)"]
                elif status != 0:
                    outcome, failing = "caught", failed_tests(out)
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
        results.append((mutant, outcome, failing))
    run(make, source)  # leave the build unmutated

    valid = [r for r in results if r[1] in ("caught", "caught by golden only", "SURVIVED")]
    caught = [r for r in valid if r[1] != "SURVIVED"]
    by_physics = [r for r in valid if r[1] == "caught"]
    survivors = [r for r in valid if r[1] == "SURVIVED"]
    percent = lambda n: 100.0 * n / len(valid) if valid else 0.0
    print()
    print(f"caught {len(caught)} of {len(valid)} faults ({percent(len(caught)):.1f} %); "
          f"without the golden files {len(by_physics)} ({percent(len(by_physics)):.1f} %); "
          f"{time.time() - started:.0f} s")
    for mutant, _, _ in survivors:
        print(f"  survivor: {mutant[0]}: {mutant[3]}")
    for mutant, outcome, _ in results:
        if outcome in ("does not apply", "does not compile"):
            print(f"  {outcome}: {mutant[0]}: {mutant[3]}")
    return 0 if not survivors else 1


if __name__ == "__main__":
    sys.exit(main())
