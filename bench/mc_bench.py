#!/usr/bin/python3
"""Campaign targets on the bundled sounding rocket, measured in one run (bench/mc_bench.sh builds
the tree and calls this):

  1. per case, Vehicle.fly(rows=False) against the equations of motion and integrator alone
     (quorvane_bench's BM_FlightPhysicsOnly), the program's driver (BM_FlightWithoutRows) and
     the binding's work without Python (BM_FlightLoadedFromText), each the best of --rounds
     rounds measured in turn;
  2. 10,000 cases at --jobs J: the program run once per case (--engine program, the earlier
     design) against the cases flown in process;
  3. 100,000 cases at --jobs J, and the largest process of the 10,000 and 100,000 case runs;
  4. the campaign's fixed cost (start-up, base run, figures, map): the intercept of the wall time
     over the number of cases, and the wall time of a campaign of one case;
  5. quorvane.fly(path) returning the rows against running the program and reading its
     trajectory files back with numpy, for both examples;
  6. parallel efficiency from 1 to J jobs: the case rate at J jobs over J times that at 1, beside
     the machine's own (J copies of the physics alone at once against one copy), and the first
     as a part of the second; --efficiency measures this alone;
  7. a Saltelli design of --sensitivity N base samples (N (k + 2) cases for the campaign's k
     dispersions, with its Sobol indices) against an ordinary campaign of as many cases, each
     the better of two runs in turn.

Usage: bench/mc_bench.py BUILD_DIR [--jobs J] [--cases N] [--big N] [--one N] [--rounds R]
                         [--sensitivity N] [--efficiency]
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
CAMPAIGN = EXAMPLES / "sounding" / "campaign.json"
CLOSING = re.compile(r"(\d+) cases \((\d+) failed\) in ([0-9.]+) s on .*?([0-9.]+) cases/s; "
                     r"simulator's own time ([0-9.]+|unknown)")


def load():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def campaign(build, work, cases, jobs, *options):
    """(wall [s], case phase [s], cases/s, largest process [MB]) of one quorvane-mc run."""
    output = work / "out"
    shutil.rmtree(output, ignore_errors=True)
    command = ["/usr/bin/time", "-f", "rss %M", "/usr/bin/python3", str(build / "bin" /
               "quorvane-mc"), str(CAMPAIGN), "-o", str(output), "--jobs", str(jobs), *options]
    if cases is not None:  # None: the options set the cases
        command += ["--cases", str(cases)]
    start = time.perf_counter()
    run = subprocess.run(command, capture_output=True, text=True, env=environment(build))
    wall = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"ERROR: {' '.join(command)} failed:\n{run.stderr}")
    closing = CLOSING.search(run.stderr)
    rss = int(re.search(r"rss (\d+)", run.stderr).group(1))
    return wall, float(closing.group(3)), float(closing.group(4)), rss / 1024.0


def environment(build):
    return dict(os.environ, PYTHONPATH=str(build / "python"),
                QUORVANE_EXE=str(build / "quorvane"))


def physics(build):
    """Median times [ms] of the C++ benchmarks, by name."""
    bench = build / "bench" / "quorvane_bench"
    run = subprocess.run([str(bench), "--benchmark_filter=Flight(PhysicsOnly|WithoutRows|LoadedFromText)",
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True)
    times = {}
    for entry in json.loads(run.stdout)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[entry["time_unit"]]
            times[entry["run_name"]] = entry["real_time"] * scale
    return times


def best_of_rounds(build, rounds):
    """The C++ benchmarks and the in-process flights measured in turn, `rounds` times, and the
    best round of each figure: a machine shared with other work slows some rounds, never speeds
    one up, and both sides are measured alike."""
    best = {}
    for _ in range(rounds):
        for figures in (physics(build), in_process(build)):
            for key, value in figures.items():
                best[key] = min(best[key], value) if key in best else value
    return best


def machine_scaling(build, jobs):
    """The machine's own parallel efficiency: the physics alone (BM_FlightPhysicsOnly of the
    sounding rocket) in one process, and in `jobs` processes at once; the best of three each."""
    bench = [str(build / "bench" / "quorvane_bench"),
             "--benchmark_filter=FlightPhysicsOnly/sounding", "--benchmark_min_time=1",
             "--benchmark_format=json"]

    def per_flight(copies):
        runs = [subprocess.Popen(bench, stdout=subprocess.PIPE, text=True)
                for _ in range(copies)]
        times = [json.loads(run.communicate()[0])["benchmarks"][0]["real_time"] for run in runs]
        return statistics.mean(times)

    alone = min(per_flight(1) for _ in range(3))
    together = min(per_flight(jobs) for _ in range(3))
    return alone / together


def median_time(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def in_process(build):
    """Per flight [ms]: Vehicle.fly(rows=False) of the base file, with and without overrides
    (the campaign's way), and quorvane.fly(path) with rows against the program and numpy."""
    if str(build / "python") not in sys.path:
        sys.path.insert(0, str(build / "python"))
    import numpy as np
    import quorvane

    figures = {}
    for name in ("sounding", "launcher"):
        example = EXAMPLES / name
        vehicle = quorvane.Vehicle("param_sample.json", workdir=example)
        repeats = 200 if name == "sounding" else 30
        median_time(vehicle.fly, repeats // 2)  # warmed up, as the C++ benchmarks are
        figures[f"fly {name}"] = 1e3 * median_time(vehicle.fly, repeats)
        thrust = ("stage1", "thrust", "thrust coefficient[-]")
        figures[f"fly overrides {name}"] = 1e3 * median_time(
            lambda: vehicle.fly({thrust: 1.001}), repeats)

        rows = 1e3 * median_time(lambda: quorvane.fly("param_sample.json", workdir=example), 20)
        with tempfile.TemporaryDirectory() as run_dir:
            for table in example.glob("*.csv"):
                os.symlink(table, os.path.join(run_dir, table.name))

            def program():
                subprocess.run([str(build / "quorvane"), str(example / "param_sample.json")],
                               cwd=run_dir, stdout=subprocess.DEVNULL, check=True)
                for path in sorted(pathlib.Path(run_dir, "output").glob("*_dynamics_*.csv")):
                    np.loadtxt(path, delimiter=",", skiprows=1, usecols=range(58))
            by_program = 1e3 * median_time(program, 20)
        figures[f"rows {name}"] = rows
        figures[f"program rows {name}"] = by_program
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--cases", type=int, default=10000)
    parser.add_argument("--big", type=int, default=100000)
    parser.add_argument("--one", type=int, default=1500, help="cases at --jobs 1")
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds of the per-flight figures, of which the best counts")
    parser.add_argument("--sensitivity", type=int, default=4096, metavar="N",
                        help="base samples of the Saltelli design (0: not measured)")
    parser.add_argument("--efficiency", action="store_true",
                        help="measure the parallel efficiency (6.) alone")
    args = parser.parse_args()
    build, jobs = args.build.resolve(), args.jobs
    print(f"load average before: {load()} ({os.cpu_count()} cores, {jobs} jobs)")
    if args.efficiency:
        with tempfile.TemporaryDirectory() as scratch:
            work = pathlib.Path(scratch)
            efficiency(build, work, args, campaign(build, work, args.cases, jobs))
        print(f"load average after: {load()}")
        return

    best = best_of_rounds(build, args.rounds)
    for name in ("sounding", "launcher"):
        bare, driver = best[f"BM_FlightPhysicsOnly/{name}"], best[f"BM_FlightWithoutRows/{name}"]
        loaded = best[f"BM_FlightLoadedFromText/{name}"]
        base, override = best[f"fly {name}"], best[f"fly overrides {name}"]
        print(f"{name}: Vehicle.fly(rows=False) {base:.2f} ms ({override:.2f} ms with a value "
              f"overridden), the physics alone {bare:.2f} ms, the program's driver without "
              f"rows {driver:.2f} ms, and loading, flying and the summary in C++ {loaded:.2f} "
              f"ms: fly/physics {base / bare:.2f}x (target <= 1.2x; {override / bare:.2f}x "
              f"overridden), driver/physics {driver / bare:.2f}x, fly/driver "
              f"{base / driver:.2f}x")
    for name in ("sounding", "launcher"):
        rows, by_program = best[f"rows {name}"], best[f"program rows {name}"]
        print(f"{name}: quorvane.fly(path) with rows {rows:.1f} ms, the program and numpy's "
              f"loadtxt {by_program:.1f} ms: {by_program / rows:.1f}x faster (target >= 3x)")

    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        old = campaign(build, work, args.cases, jobs, "--engine", "program")
        new = campaign(build, work, args.cases, jobs)
        print(f"{args.cases} cases at --jobs {jobs}: the program per case {old[0]:.2f} s, in "
              f"process {new[0]:.2f} s: {old[0] / new[0]:.1f}x faster (target >= 5x); "
              f"{new[2]:.0f} cases/s while flying")
        big = campaign(build, work, args.big, jobs)
        print(f"{args.big} cases at --jobs {jobs}: {big[0]:.1f} s (target < 30 s), "
              f"{big[2]:.0f} cases/s while flying")
        print(f"largest process: {new[3]:.0f} MB for {args.cases} cases, {big[3]:.0f} MB for "
              f"{args.big} (flat)")
        small = campaign(build, work, args.one, jobs)
        slope = (new[0] - small[0]) / (args.cases - args.one)
        fixed = small[0] - args.one * slope
        single = campaign(build, work, 1, 1)
        print(f"fixed cost: {fixed:.2f} s (target < 0.3 s), the intercept of {small[0]:.2f} s "
              f"for {args.one} cases and {new[0]:.2f} s for {args.cases}; outside the flying "
              f"{small[0] - small[1]:.2f} s at {args.one} cases; a campaign of 1 case "
              f"{single[0]:.2f} s")
        efficiency(build, work, args, new)
        if args.sensitivity:
            inputs = len(json.loads(CAMPAIGN.read_text())["dispersions"])
            cases = args.sensitivity * (inputs + 2)
            plain, design = [], []
            for _ in range(2):
                plain.append(campaign(build, work, cases, jobs))
                design.append(campaign(build, work, None, jobs, "--sensitivity",
                                       str(args.sensitivity)))
            plain, design = min(plain), min(design)
            print(f"Saltelli design of {args.sensitivity} base samples and {inputs} inputs, "
                  f"{cases} cases at --jobs {jobs}: {design[0]:.2f} s against {plain[0]:.2f} s "
                  f"for an ordinary campaign of as many cases: {design[0] / plain[0]:.2f}x "
                  f"(target <= 1.1x); {design[2]:.0f} and {plain[2]:.0f} cases/s while flying")
    print(f"load average after: {load()}")


def efficiency(build, work, args, many):
    """Prints the case rate at 1 job against `many` (a campaign at --jobs), beside the machine's
    own scaling, and the campaign's efficiency as a part of the machine's."""
    jobs = args.jobs
    one = campaign(build, work, args.one, 1)
    machine = machine_scaling(build, jobs)
    campaign_efficiency = many[2] / (jobs * one[2])
    print(f"parallel efficiency 1 -> {jobs} jobs: {one[2]:.0f} cases/s at 1 job, "
          f"{many[2]:.0f} at {jobs}: {100 * campaign_efficiency:.0f}% (target >= 85%); "
          f"the machine's own, {jobs} copies of the physics alone against one: "
          f"{100 * machine:.0f}%; the campaign's {100 * campaign_efficiency / machine:.0f}% of "
          f"the machine's")


if __name__ == "__main__":
    main()
