#!/usr/bin/python3
"""What a descent under parachutes costs per second of flight, against a ballistic one: the
payload of examples/sounding/recovery.json (150 kg, ballistic coefficient 800 kg/m2) released at
rest 30 km above the launch site and flown to the ground, ballistically, under its drogue and
main, and under the main alone from the release, each the median of --rounds flights without
rows, in process (quorvane.Vehicle). The time per second of flight is that median over the
flight's duration.

Usage: bench/recovery_bench.py BUILD_DIR [--rounds R]
"""

import argparse
import copy
import json
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def payload(parachutes):
    """The recovery example's payload as a vehicle of its own, released at rest 30 km up."""
    doc = json.loads((ROOT / "examples" / "sounding" / "recovery.json").read_text())
    stage = copy.deepcopy(doc["stage2"])
    stage["parachutes"] = parachutes
    doc["stage1"] = stage
    del doc["stage2"]
    doc["launch"]["position LLH[deg,deg,m]"][2] = 30000.0
    doc["calculate condition"]["end time[s]"] = 5000.0
    for parachute in parachutes:
        if parachute["trigger(str)"] == "altitude above ground":
            parachute["trigger(str)"] = "altitude above ellipsoid"  # the ground is at sea level
    return doc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()
    sys.path.insert(0, str(args.build / "python"))
    import quorvane

    canopies = json.loads((ROOT / "examples" / "sounding" / "recovery.json").read_text())[
        "stage2"]["parachutes"]
    main_alone = [dict(canopies[1], **{"trigger(str)": "apogee", "replaces earlier?(bool)": False})]
    cases = [("ballistic", []), ("drogue and main", canopies),
             ("main from the release", main_alone)]
    print(f"{'flight':<24}{'flight time [s]':>16}{'landing [m/s]':>15}{'time [ms]':>11}"
          f"{'per second of flight [us]':>27}")
    for name, parachutes in cases:
        vehicle = quorvane.Vehicle(payload(parachutes), workdir=ROOT / "examples" / "sounding")
        end = vehicle.fly(rows=False).flights[0].end
        times = []
        for _ in range(args.rounds):
            start = time.perf_counter()
            vehicle.fly(rows=False)
            times.append(time.perf_counter() - start)
        median = statistics.median(times)
        print(f"{name:<24}{end['time_s']:>16.1f}{end['speed_ground_m_s']:>15.1f}"
              f"{median * 1e3:>11.2f}{median / end['time_s'] * 1e6:>27.2f}")


if __name__ == "__main__":
    main()
