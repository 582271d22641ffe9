#!/usr/bin/python3
"""The fixed cost of a campaign: the wall time of `quorvane-mc CAMPAIGN -n N -j J -q` above the
time of its cases (the closing line's, from a run without -q), for one tree or several measured
in turn, run after run, so that a machine shared with other work loads each alike.

Usage: bench/mc_fixed_cost.py BUILD_DIR [BUILD_DIR ...] [--cases N] [--jobs J] [--runs R]
       [--campaign FILE]

A BUILD_DIR holds bin/quorvane-mc (a build tree, or one laid out like it). Prints, per tree, the
median over the runs of the wall time with -q, of the cases' time and of their difference.
"""

import argparse
import pathlib
import re
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
CLOSING = re.compile(r"cases \(\d+ failed\) in ([0-9.]+) s on")


def load():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def run(build, campaign, output, cases, jobs, quiet):
    command = ["/usr/bin/python3", str(build / "bin" / "quorvane-mc"), str(campaign), "-n",
               str(cases), "-j", str(jobs), "-o", str(output), "-f"] + (["-q"] if quiet else [])
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"ERROR: {' '.join(command)} failed:\n{done.stderr}")
    if quiet:
        return wall
    return float(CLOSING.search(done.stderr).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", type=pathlib.Path, nargs="+")
    parser.add_argument("--cases", type=int, default=1000)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--campaign", type=pathlib.Path,
                        default=ROOT / "examples" / "sounding" / "campaign.json")
    args = parser.parse_args()
    builds = [b.resolve() for b in args.builds]
    print(f"load average before: {load()}")
    walls = {b: [] for b in builds}
    flights = {b: [] for b in builds}
    with tempfile.TemporaryDirectory() as scratch:
        output = pathlib.Path(scratch) / "out"
        for _ in range(args.runs):
            for build in builds:
                walls[build].append(run(build, args.campaign, output, args.cases, args.jobs, True))
                flights[build].append(run(build, args.campaign, output, args.cases, args.jobs,
                                          False))
                shutil.rmtree(output, ignore_errors=True)
    for build in builds:
        wall, cases = statistics.median(walls[build]), statistics.median(flights[build])
        print(f"{build}: {args.cases} cases at --jobs {args.jobs}, median of {args.runs}: wall "
              f"with -q {wall:.3f} s (from {min(walls[build]):.3f} to {max(walls[build]):.3f}), "
              f"the cases {cases:.3f} s, fixed cost {wall - cases:.3f} s")
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
