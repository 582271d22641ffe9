"""The largest change of each state column between two sets of flown examples (compare_states.sh).

Usage: state_changes.py REFERENCE_DIR CANDIDATE_DIR, each holding EXAMPLE/output/*.csv.
"""
import csv
import pathlib
import sys

STATE_COLUMNS = ["mass(kg)", "pos_ECI_X(m)", "pos_ECI_Y(m)", "pos_ECI_Z(m)",
                 "vel_ECI_X(m/s)", "vel_ECI_Y(m/s)", "vel_ECI_Z(m/s)"]
RELATIVE = 1e-6  # of the column's largest magnitude
ABSOLUTE = 1e-9  # the integrator's absolute tolerance


def rows_by_time(path):
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        index = {name: header.index(name) for name in ["time(s)"] + STATE_COLUMNS}
        return {row[index["time(s)"]]: [float(row[index[c]]) for c in STATE_COLUMNS]
                for row in reader if row}


def compare(reference, candidate):
    """Prints one line per state column of each file; returns whether every change is in bounds."""
    within = True
    files = sorted({p.relative_to(reference) for p in reference.glob("*/output/*.csv")} |
                   {p.relative_to(candidate) for p in candidate.glob("*/output/*.csv")})
    print(f"bound per column: {RELATIVE:g} of its largest magnitude or {ABSOLUTE:g}, "
          "whichever is larger")
    for name in files:
        if not (reference / name).is_file() or not (candidate / name).is_file():
            print(f"{name}: only on one side")
            within = False
            continue
        ref, cand = rows_by_time(reference / name), rows_by_time(candidate / name)
        common = [t for t in ref if t in cand]
        only = len(ref) + len(cand) - 2 * len(common)
        print(f"{name}: {len(common)} rows at the same times"
              + (f", {only} rows only on one side" if only else ""))
        if not common:
            within = False
            continue
        for k, column in enumerate(STATE_COLUMNS):
            largest = max(abs(ref[t][k]) for t in common)
            bound = max(RELATIVE * largest, ABSOLUTE)
            change, at = max((abs(cand[t][k] - ref[t][k]), t) for t in common)
            verdict = "ok" if change <= bound else "BEYOND BOUND"
            print(f"  {column:16s} largest change {change:.3g} at t = {at} s, "
                  f"{change / largest if largest else 0:.2e} of its largest {largest:.6g}: "
                  f"{change / bound:.3f} of the bound, {verdict}")
            within = within and change <= bound
    return within


if __name__ == "__main__":
    sys.exit(0 if compare(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])) else 1)
