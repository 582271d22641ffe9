"""cases.csv, written in case order as results arrive in any order, and summary.json.

Results that arrive ahead of their turn wait in a buffer that holds at most the cases in flight;
every row is summarised as it is written, so memory stays flat however many cases run, and the
summary, like the rows, does not depend on the order in which cases finished. Rows reach the file
whole, so that a campaign stopped at any moment leaves a file of complete rows.
"""

import contextlib
import csv
import io
import json
import os
import time

from .. import files
from . import stats
from .folder import naming
from .outcome import ORBIT_ELEMENTS, flight_columns

ORBIT_ANGLES = ("raan[deg]", "argument of perigee[deg]")  # summarised on the circle
IMPACT_COLUMNS = ("impact lat[deg]", "impact lon[deg]")


def header(campaign):
    columns = ["case"] + [d.label for d in campaign.dispersions] + ["exit status"]
    for flight in campaign.flights:
        columns += [f"{flight.label} {name}" for name in IMPACT_COLUMNS]
    for flight in campaign.flights:
        columns += [f"{flight.label} {name}" for name in event_columns(flight)]
    columns += ["max altitude[m]", "max downrange[m]"]
    if campaign.orbit:
        columns += [f"orbit {name}" for name, _ in ORBIT_ELEMENTS]
    return columns + ["message"]


def event_columns(flight):
    """A flight's columns after its impact point."""
    return [name for name in flight_columns(flight) if name not in IMPACT_COLUMNS]


def number(value):
    """A number as cases.csv writes it: the shortest text that reads back as the same double."""
    return "" if value is None else repr(float(value))


def printed(value):
    """A maximum as the simulator prints it, in whole metres."""
    return "" if value is None else f"{value:.0f}"


class CaseTable:
    """Writes the rows of cases.csv in case order and accumulates the campaign's statistics.
    With a precision.Precision, the table ends after the batch at which it is reached."""

    FLUSH_BYTES = 1 << 16
    FLUSH_SECONDS = 1.0

    def __init__(self, path, campaign, precision=None):
        self.campaign = campaign
        self.precision = precision
        self.end = campaign.cases  # the cases to fly: 0 to end - 1
        # Unbuffered: rows are handed to the system whole, from a buffer of rows of its own.
        self.path = path
        self.file = files.OutputFile(path)
        self.length = 0  # [bytes] in the file, all of them whole rows
        self.rows = io.StringIO()
        self.writer = csv.writer(self.rows, lineterminator="\n")
        self.writer.writerow(header(campaign))
        self._flush()
        self.file.place()  # at its path from its header on
        self.next_index = 0
        self.waiting = {}
        self.done = 0
        self.failed = 0
        self.impacts = [stats.ImpactAccumulator() for _ in campaign.flights]
        self.events = [{name: stats.ScalarAccumulator() for name in event_columns(f)}
                       for f in campaign.flights]
        self.max_altitude = stats.ScalarAccumulator()
        self.max_downrange = stats.ScalarAccumulator()
        self.orbit = {name: stats.AngleAccumulator() if name in ORBIT_ANGLES
                      else stats.ScalarAccumulator() for name, _ in ORBIT_ELEMENTS}
        self.orbits = 0
        self.orbits_reached = 0

    @property
    def written(self):
        """The number of rows written: cases 0 to written - 1."""
        return self.next_index

    def add(self, result):
        if result.index >= self.end:  # flown ahead of a decision to stop before it
            return
        self.done += 1
        self.failed += not result.ok
        self.waiting[result.index] = result
        while self.next_index in self.waiting:
            result = self.waiting.pop(self.next_index)
            self._write(result)
            self.next_index += 1
            if self.precision is not None and self.precision.add(result):
                self.end = self.next_index
                for ahead in self.waiting.values():
                    self.done -= 1
                    self.failed -= not ahead.ok
                self.waiting.clear()
        if self.rows.tell() >= self.FLUSH_BYTES:
            self._flush()
        else:
            self.tick()

    def tick(self):
        """Hands the rows written to the system once a second, also while no result comes."""
        if self.rows.tell() and time.monotonic() - self.flushed >= self.FLUSH_SECONDS:
            self._flush()

    def close(self):
        if not self.file.closed:
            self._flush()
            self.file.close()

    def _flush(self):
        data = memoryview(self.rows.getvalue().encode("utf-8"))
        self.rows.seek(0)
        self.rows.truncate()  # rows that cannot be written are not tried again
        with naming(self.path):
            try:
                while data:
                    data = data[self.file.write(data):]
            except OSError:
                # What was written of these rows is taken back: the file keeps whole rows.
                with contextlib.suppress(OSError):
                    os.ftruncate(self.file.fileno(), self.length)
                raise
        self.length = self.file.tell()
        self.flushed = time.monotonic()

    def _write(self, r):
        c = self.campaign
        row = ([str(r.index)] + [v if isinstance(v, str) else repr(v) for v in r.values]
               + ["" if r.status is None else str(r.status)])
        for k in range(len(c.flights)):
            impact = r.impact(k) if r.ok else None
            row += [number(v) for v in impact] if impact else ["", ""]
            if impact:
                self.impacts[k].add(*impact)
        for k, flight in enumerate(c.flights):
            for name, accumulator in self.events[k].items():
                value = r.flights[k][name] if r.ok else None
                row.append(number(value))
                if value is not None:
                    accumulator.add(value)
        row += [printed(r.max_altitude), printed(r.max_downrange)]
        if r.ok:
            for value, accumulator in ((r.max_altitude, self.max_altitude),
                                       (r.max_downrange, self.max_downrange)):
                if value is not None:
                    accumulator.add(value)
        if c.orbit:
            orbit = r.orbit if r.ok else None
            row += [number(orbit[name]) if orbit else "" for name, _ in ORBIT_ELEMENTS]
            if orbit:
                self._add_orbit(orbit)
        row.append(r.message)
        self.writer.writerow(row)

    def _add_orbit(self, orbit):
        self.orbits += 1
        perigee = orbit["perigee altitude[km]"]
        self.orbits_reached += perigee is not None and perigee > 0.0
        for name, _ in ORBIT_ELEMENTS:
            if orbit[name] is not None:
                self.orbit[name].add(orbit[name])

    def summary(self, nominal):
        """The campaign's statistics as a JSON-ready dict; nominal is the base file's own run."""
        c = self.campaign
        impacts, events = [], []
        for k, flight in enumerate(c.flights):
            nominal_impact = nominal.impact(k)
            entry = {"flight": flight.label, "stage": flight.stage,
                     "dumping product": flight.dump,
                     "nominal impact": None if nominal_impact is None else {
                         "lat[deg]": nominal_impact[0], "lon[deg]": nominal_impact[1]}}
            entry.update(self.impacts[k].summary())
            impacts.append(entry)
            events.append({"flight": flight.label, "stage": flight.stage,
                           "dumping product": flight.dump,
                           "nominal": {name: nominal.flights[k][name]
                                       for name in event_columns(flight)},
                           **{name: acc.summary() for name, acc in self.events[k].items()}})
        summary = {
            "campaign": c.path, "description": c.description, "base": c.base_path,
            "cases": self.written, "seed": c.seed, "succeeded": self.done - self.failed,
            "failed": self.failed,
            "launch site": {"lat[deg]": c.launch_site[0], "lon[deg]": c.launch_site[1]},
            "dispersions": [dict(name=d.label, path=list(d.path), **d.describe())
                            for d in c.dispersions],
            "frame": "impact covariances and ellipses in km, east and north in the tangent "
                     "plane at each flight's mean impact point; orientation is the azimuth of "
                     "the major axis from north, clockwise",
            "impacts": impacts,
            "events": events,
            "max altitude[m]": self.max_altitude.summary(),
            "max downrange[m]": self.max_downrange.summary(),
        }
        if self.precision is not None:
            summary["precision"] = dict(self.precision.summary(), **{"case limit": c.cases})
        if c.orbit:
            summary["orbit"] = {
                "flight": c.last_stage.label, "cases with an orbit": self.orbits,
                "perigee above the equatorial radius": self.orbits_reached,
                "nominal": nominal.orbit,
                "elements": {name: acc.summary() for name, acc in self.orbit.items()}}
        return summary


def write_summary(path, summary):
    with files.writing(path) as file:
        json.dump(summary, file, indent=2, ensure_ascii=False)
        file.write("\n")


def impact_rows(cases_path, campaign):
    """Each case's impact points read back from cases.csv, in case order: (case, [(lat, lon) or
    None per campaign flight])."""
    with files.open_file(cases_path, files.DATA_LIMIT, newline="") as file:
        reader = csv.reader(file)
        names = next(reader)
        columns = [(names.index(f"{f.label} impact lat[deg]"),
                    names.index(f"{f.label} impact lon[deg]")) for f in campaign.flights]
        for row in reader:
            yield int(row[0]), [(float(row[lat]), float(row[lon])) if row[lat] else None
                                for lat, lon in columns]


def read_impacts(cases_path, campaign, counts, limit):
    """Impact points per flight read back from cases.csv, at most limit per flight, taken at an
    even stride over the cases so that the picture keeps its shape: {flight label: [(lat, lon,
    case)]}. counts: the number of impact points of each flight in the file."""
    strides = [max(1, -(-n // limit)) for n in counts]
    points = {f.label: [] for f in campaign.flights}
    seen = [0] * len(campaign.flights)
    for case, impacts in impact_rows(cases_path, campaign):
        for k, impact in enumerate(impacts):
            if impact is not None:
                if seen[k] % strides[k] == 0:
                    points[campaign.flights[k].label].append((*impact, case))
                seen[k] += 1
    return points


def keep_files(output_dir, result):
    """Writes a kept case's files under trajectories/case_N/ of the output directory."""
    case_dir = os.path.join(output_dir, "trajectories", f"case_{result.index}")
    for name, data in result.kept:
        path = os.path.join(case_dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        files.write_bytes(path, data)

