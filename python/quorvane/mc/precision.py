"""Knowing when to stop: how well a campaign knows each footprint, by the method of batch means.

The cases are taken in batches of BATCH in case order (0 to 49, 50 to 99, ...). Every batch gives
each flight's footprint statistics of its own: the mean impact point, the 3-sigma semi-axes and
the CEP. For m batches of equal size, the sample standard deviation of a statistic over the
batches divided by sqrt(m) estimates the standard error of that statistic over all m x BATCH
cases (A. M. Law, Simulation Modeling and Analysis, 5th ed., McGraw-Hill 2015, chapter 9;
B. Schmeiser, "Batch size effects in the analysis of simulation output", Operations Research 30
(1982) 556-568, who finds 10 to 30 batches the best choice). Each standard error is taken
relative to the statistic (the mean of its batch values); the mean point's, which has no scale of
its own, relative to the 1-sigma semi-major axis: how well the centre is known against the
spread.

The decision is taken at the end of a batch, from MIN_BATCHES batches on, and depends on the
cases before it alone: the campaign flies the same cases whatever the number of jobs or ranks.
"""

import math
import statistics

from ..earth import geo
from . import stats

BATCH = 50  # cases per batch
MIN_BATCHES = 10  # before the first decision
# What a flight's precision is made of, as summary.json names them.
MEASURES = ("mean point", "3-sigma semi-major axis", "3-sigma semi-minor axis", "cep")
# The CEP of a batch to about 1e-7 of itself: plenty for its spread.
BATCH_CEP_ITERATIONS = 24


class Precision:
    """Batch statistics of every flight, taken case by case in case order."""

    def __init__(self, target, flights):
        self.target = target  # the relative standard error to reach
        self.flights = flights
        self.batch = [stats.ImpactAccumulator() for _ in flights]
        # Per flight, per batch: (lat, lon, 1-sigma semi-major, semi-minor, CEP), or None for a
        # batch with fewer than two of its impacts.
        self.batches = [[] for _ in flights]
        self.cases = 0
        self.errors = None  # per flight: {measure: relative standard error}, at the last batch
        self.reached = False

    def add(self, result):
        """Takes the next case in order; whether the precision is reached, with it."""
        for k, accumulator in enumerate(self.batch):
            impact = result.impact(k) if result.ok else None
            if impact:
                accumulator.add(*impact)
        self.cases += 1
        if self.cases % BATCH:
            return False
        for k, accumulator in enumerate(self.batch):
            self.batches[k].append(_batch_statistics(accumulator))
        self.batch = [stats.ImpactAccumulator() for _ in self.flights]
        if len(self.batches[0]) < MIN_BATCHES:
            return False
        self.errors = [_relative_errors(batches) for batches in self.batches]
        self.reached = all(e is None or all(v is not None and v < self.target
                                            for v in e.values()) for e in self.errors)
        return self.reached

    def summary(self):
        """The precision section of summary.json."""
        batches = len(self.batches[0])
        errors = self.errors
        if errors is None and batches >= 2:  # fewer batches than a decision needs
            errors = [_relative_errors(b) for b in self.batches]
        return {
            "target relative standard error": self.target,
            "method": "batch means", "batch size": BATCH, "batches": batches,
            "reached": self.reached,
            "flights": [dict(flight=f.label, **e) for f, e in zip(self.flights, errors or ())
                        if e is not None]}


def describe(section, cases):
    """What the precision section of summary.json came to, in one line."""
    errors = [(value, f"{entry['flight']} {measure}") for entry in section["flights"]
              for measure, value in entry.items() if measure != "flight"]
    unknown = [where for value, where in errors if value is None]
    verdict = "reached" if section["reached"] else "not reached"
    line = (f"relative standard error below {section['target relative standard error']:g} "
            f"{verdict} with {cases} cases ({section['batches']} batches of "
            f"{section['batch size']})")
    if unknown:
        return f"{line}; unknown for {', '.join(unknown)}"
    if errors:
        value, where = max(errors)
        return f"{line}; the largest, {value:.3g}, is the {where}'s"
    return f"{line}; no flight came down"


def _batch_statistics(accumulator):
    if accumulator.count < 2:
        return None
    lat, lon = accumulator.mean_point()
    major, minor, _ = stats.ellipse(accumulator.covariance_east_north())
    return lat, lon, major, minor, stats.cep(major, minor, BATCH_CEP_ITERATIONS)


def _relative_errors(batches):
    """{measure: relative standard error} of a flight's batches; None for a flight that came
    down in none of them, None per measure while a batch lacks it."""
    if all(b is None for b in batches):
        return None
    if any(b is None for b in batches):
        return dict.fromkeys(MEASURES)
    plane = geo.TangentPlane(batches[0][0], batches[0][1])
    east, north = zip(*(plane.east_north(lat, lon) for lat, lon, *_ in batches))
    major = [3.0 * b[2] for b in batches]
    minor = [3.0 * b[3] for b in batches]
    cep = [b[4] for b in batches]
    m = len(batches)
    centre = math.hypot(statistics.stdev(east), statistics.stdev(north)) / math.sqrt(m)
    return {"mean point": _ratio(centre, statistics.fmean(major) / 3.0),
            "3-sigma semi-major axis": _relative(major),
            "3-sigma semi-minor axis": _relative(minor),
            "cep": _relative(cep)}


def _relative(values):
    return _ratio(statistics.stdev(values) / math.sqrt(len(values)), statistics.fmean(values))


def _ratio(error, scale):
    """error / scale, where a spread of nothing is known exactly; None where it is unknown."""
    if scale > 0.0:
        return error / scale
    return 0.0 if error == 0.0 else None
