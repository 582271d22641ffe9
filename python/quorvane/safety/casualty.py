"""Casualty expectation: the expected number of people a launch hurts, E_c, from where each spent
stage, jettisoned part and failed vehicle may come down, the area each can hurt and the
population under it, and requirements on it: "E_c below 1e-4 at 90 % confidence".

For one body, E_c = sum over cells of P(impact in cell) x density x casualty area x sheltering
factor. Two estimates of P are given, from a campaign's impacts:
- the counts: each case's impact takes the density of its cell (the mean over the cases of
  density x area), unbiased, but blind to cells the sample does not reach;
- the normal fit: a bivariate normal fitted to the impacts (in east and north [km] at their
  mean) and integrated over the map by a product midpoint rule over +-6 sigma of its principal
  axes, which reaches the tails the sample does not; biased where the footprint is not normal,
  so it is checked against the counts.
Their 95 % intervals are percentiles of a bootstrap over the cases (the same fixed draws on every
run). A requirement holds with confidence c when the c-quantile of the bootstrap of either
estimate lies below its limit.

The casualty area of a body defaults to (sqrt(A_debris) + sqrt(A_person))^2, A_person = 0.36 m^2
(a standing person seen from above) and A_debris its frontal area (a stage's body cross-section,
a dumping product's mass over its ballistic coefficient, that is C_D = 1): a first estimate only.
"""

import math
import re
from dataclasses import dataclass

import numpy as np

from ..mc import requirement as footprint_requirement
from ..earth.geo import WGS84_A, WGS84_E2

PERSON_AREA_M2 = 0.36
SIGMAS = 6.0  # half-width of the normal fit's integration, in its standard deviations
NODES = 61  # midpoints per axis of that integration
BOOTSTRAP = 400  # resamples of the cases for the intervals
BOOTSTRAP_SEED = 20270104
CONFIDENCE = 0.95  # of the intervals
SOURCES = 5  # places that carry most of the risk, in the report

_NUMBER = r"(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?"
_FORM = re.compile(
    rf"\s*(?:(?P<flight>stage\s+\d+(?:\s+dumping\s+product)?)\s+)?E_?c\s+below\s+"
    rf"(?P<limit>{_NUMBER})\s+(?:at|with)\s+(?P<confidence>{_NUMBER})\s*%\s*confidence\s*",
    re.IGNORECASE)
EXAMPLE = '"E_c below 1e-4 at 90 % confidence" (or "stage 1 E_c below 1e-5 at 90 % confidence")'


class CasualtyError(ValueError):
    """A casualty area or a requirement that cannot be used; the message says which."""


@dataclass(frozen=True)
class Body:
    """What one flight can hurt when it comes down."""

    label: str
    area_m2: float  # casualty area
    sheltering: float  # the fraction of E_c left by shelter: 1 for people in the open
    rule: str  # where the area comes from


def _group(base, stage, name):
    group = base.get(f"stage{stage}", {}).get(name, {})
    return group if isinstance(group, dict) else {}


def _given(group, key, where, low, high):
    value = group.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not low <= value <= high:
        raise CasualtyError(f"{where} > \"{key}\": must be a number from {low:g} to {high:g}")
    return float(value)


def bodies(base, flights):
    """The Body of each flight (quorvane.mc.campaign.Flight) of a parameter document."""
    out = []
    for flight in flights:
        if flight.dump:
            group = _group(base, flight.stage, "dumping product")
            where = f"\"stage{flight.stage}\" > \"dumping product\""
            area_key = "dumping product casualty area[m2]"
            shelter_key = "dumping product casualty sheltering factor[-]"
        else:
            group = _group(base, flight.stage, "stage")
            where = f"\"stage{flight.stage}\" > \"stage\""
            area_key, shelter_key = "casualty area[m2]", "casualty sheltering factor[-]"
        area = _given(group, area_key, where, 0.0, math.inf)
        sheltering = _given(group, shelter_key, where, 0.0, 1.0)
        rule = f"{where} > \"{area_key}\""
        if area is None:
            if flight.dump:
                mass = group.get("dumping product mass[kg]", 0.0)
                beta = group.get("dumping product ballistic coefficient[kg/m2]", 0.0)
                debris = mass / beta if beta else 0.0
                rule = "mass / ballistic coefficient, widened by a person"
            else:
                diameter = _group(base, flight.stage, "aero").get("body diameter[m]", 0.0)
                debris = math.pi * 0.25 * diameter * diameter
                rule = "body cross-section, widened by a person"
            area = (math.sqrt(debris) + math.sqrt(PERSON_AREA_M2)) ** 2
        out.append(Body(flight.label, area, 1.0 if sheltering is None else sheltering, rule))
    return out


# The normal fit's integration: standard normal midpoints and weights on the square.
_U = (np.arange(NODES) + 0.5) / NODES * 2.0 * SIGMAS - SIGMAS
_W1 = np.exp(-0.5 * _U * _U)
_W1 /= _W1.sum()
_NODES_U, _NODES_V = (a.ravel() for a in np.meshgrid(_U, _U))
_WEIGHTS = np.outer(_W1, _W1).ravel()


class _Plane:
    """East and north [km] about a reference point, as the linear map of latitude and
    longitude there (radii of curvature of the ellipsoid): a footprint is small beside the
    Earth."""

    def __init__(self, lat_deg, lon_deg):
        s = math.sin(math.radians(lat_deg))
        w = math.sqrt(1.0 - WGS84_E2 * s * s)
        self.lat, self.lon = lat_deg, lon_deg
        self.km_per_deg_north = math.radians(1.0) * WGS84_A * (1.0 - WGS84_E2) / w ** 3 / 1e3
        self.km_per_deg_east = (math.radians(1.0) * WGS84_A / w / 1e3
                                * math.cos(math.radians(lat_deg)))

    def east_north(self, lat, lon):
        dlon = np.mod(lon - self.lon + 180.0, 360.0) - 180.0
        return dlon * self.km_per_deg_east, (lat - self.lat) * self.km_per_deg_north

    def lat_lon(self, east, north):
        east_scale = self.km_per_deg_east if self.km_per_deg_east > 0.0 else math.inf
        return self.lat + north / self.km_per_deg_north, self.lon + east / east_scale


def _normal_nodes(east, north):
    """(east, north) [km] of the integration nodes of the normal fitted to points (the nodes'
    weights are _WEIGHTS); all at the mean when the points do not spread."""
    mean_e, mean_n = east.mean(), north.mean()
    if len(east) < 3:
        return np.full(_WEIGHTS.shape, mean_e), np.full(_WEIGHTS.shape, mean_n)
    de, dn = east - mean_e, north - mean_n
    see, snn, sen = ((a * b).sum() / (len(east) - 1) for a, b in ((de, de), (dn, dn), (de, dn)))
    # Principal axes of the 2 x 2 covariance, in closed form.
    half_trace, gap = 0.5 * (see + snn), math.hypot(0.5 * (see - snn), sen)
    major, minor = half_trace + gap, max(half_trace - gap, 0.0)
    angle = 0.5 * math.atan2(2.0 * sen, see - snn)
    c, s = math.cos(angle), math.sin(angle)
    u, v = _NODES_U * math.sqrt(major), _NODES_V * math.sqrt(minor)
    return mean_e + c * u - s * v, mean_n + s * u + c * v


def _estimates(population, lat, lon, down, scale):
    """(counts estimate, normal-fit estimate, nodes' lat, lon and density) for the cases whose
    impact is (lat, lon) where down; scale: casualty area x sheltering / 1e6 [km²]."""
    n = len(down)
    density, _ = population.density_at(lat[down], lon[down])
    counts = scale * density.sum() / n
    if not down.any():
        return counts, 0.0, None
    plane = _Plane(lat[down][0], lon[down][0])
    east, north = plane.east_north(lat[down], lon[down])
    node_lat, node_lon = plane.lat_lon(*_normal_nodes(east, north))
    node_density, _ = population.density_at(node_lat, node_lon)
    normal = scale * down.sum() / n * (_WEIGHTS * node_density).sum()
    return counts, normal, (node_lat, node_lon, node_density)


def _sources(population, nodes, total):
    """The places that carry most of the normal fit's risk, with their share."""
    if nodes is None or total <= 0.0:
        return []
    node_lat, node_lon, node_density = nodes
    risk = _WEIGHTS * node_density
    keys = population.key(node_lat, node_lon)
    shares = {}
    for key in np.unique(keys[risk > 0.0]):
        at = keys == key
        shares[int(key)] = (risk[at].sum(), int(np.flatnonzero(at)[np.argmax(risk[at])]))
    ranked = sorted(shares.values(), key=lambda item: -item[0])[:SOURCES]
    whole = risk.sum()
    return [{"place": population.place(node_lat[k], node_lon[k]),
             "latitude_deg": float(node_lat[k]), "longitude_deg": float(node_lon[k]),
             "share": float(part / whole)} for part, k in ranked]


def _interval(samples):
    low, high = np.quantile(samples, [(1.0 - CONFIDENCE) / 2.0, (1.0 + CONFIDENCE) / 2.0])
    return [float(low), float(high)]


def expectation(population, bodies_, impacts):
    """summary.json's "casualty expectation": E_c per flight and in total, by the counts and
    by the normal fit, with bootstrap intervals, and its bootstrap samples for requirements.
    impacts: per case a list of (lat, lon) or None per flight."""
    rows = [list(points) for points in impacts]
    n = len(rows)
    if n == 0:
        raise CasualtyError("no case came back: there is no impact to take E_c from")
    cases = []
    for k, body in enumerate(bodies_):
        down = np.array([row[k] is not None for row in rows])
        lat = np.array([row[k][0] if row[k] is not None else math.nan for row in rows])
        lon = np.array([row[k][1] if row[k] is not None else math.nan for row in rows])
        cases.append((lat, lon, down, body.area_m2 * body.sheltering / 1e6))
    # One resample of the cases serves every flight, so that the total's spread is right.
    rng = np.random.default_rng(BOOTSTRAP_SEED)
    boots = np.zeros((len(cases), BOOTSTRAP, 2))
    for b in range(BOOTSTRAP):
        d = rng.integers(0, n, size=n)
        for k, (lat, lon, down, scale) in enumerate(cases):
            if scale > 0.0:
                boots[k, b] = _estimates(population, lat[d], lon[d], down[d], scale)[:2]
    flights = []
    sums = [0.0, 0.0]
    for body, (lat, lon, down, scale), boot in zip(bodies_, cases, boots):
        counts, normal, nodes = _estimates(population, lat, lon, down, scale)
        sums[0] += counts
        sums[1] += normal
        _, covered = population.density_at(lat[down], lon[down])
        entry = {"flight": body.label, "casualty_area_m2": body.area_m2,
                 "sheltering_factor": body.sheltering, "casualty_area_from": body.rule,
                 "cases": n, "impacts": int(down.sum()),
                 "impacts_outside_map": int((~covered).sum()),
                 "E_c": normal, "interval 95 %": _interval(boot[:, 1]),
                 "E_c_counts": counts, "counts interval 95 %": _interval(boot[:, 0]),
                 "sources": _sources(population, nodes, normal)}
        entry["normal fit agrees"] = _agree(entry)
        flights.append((entry, boot))
    total_counts, total_normal = boots[:, :, 0].sum(axis=0), boots[:, :, 1].sum(axis=0)
    total = {"flight": "total", "cases": n, "E_c": sums[1],
             "interval 95 %": _interval(total_normal), "E_c_counts": sums[0],
             "counts interval 95 %": _interval(total_counts)}
    total["normal fit agrees"] = _agree(total)
    result = {"population": population.name, "method": (
        f"normal fit integrated over +-{SIGMAS:g} sigma by {NODES} x {NODES} midpoints, and the "
        f"counts per cell; {BOOTSTRAP} bootstrap resamples of the cases"),
        "flights": [entry for entry, _ in flights], "total": total}
    samples = {entry["flight"]: boot for entry, boot in flights}
    samples["total"] = np.column_stack([total_counts, total_normal])
    return result, samples


def _agree(entry):
    """Whether each estimate lies within the other's interval: a normal fit that misses the
    counts says the footprint is not normal."""
    low, high = entry["interval 95 %"]
    counts_low, counts_high = entry["counts interval 95 %"]
    return bool(low <= entry["E_c_counts"] <= high or counts_low <= entry["E_c"] <= counts_high)


@dataclass
class CasualtyRequirement:
    text: str
    flight: str  # a flight's label, or "total"
    limit: float
    confidence: float  # as a fraction


def is_casualty_requirement(text):
    return _FORM.fullmatch(text) is not None


def parse(text, flights):
    """The requirement of a text such as EXAMPLE."""
    match = _FORM.fullmatch(text)
    if match is None:
        raise footprint_requirement.RequirementError(
            f"{text!r} is not a casualty requirement of the form {EXAMPLE}")
    label = "total"
    if match["flight"]:
        label = " ".join(match["flight"].lower().split())
        labels = [f.label for f in flights]
        if label not in labels:
            raise footprint_requirement.RequirementError(
                f"{text!r}: the campaign has no flight {label!r} (it has {', '.join(labels)})")
    limit, confidence = float(match["limit"]), float(match["confidence"])
    if not limit > 0.0:
        raise footprint_requirement.RequirementError(f"{text!r}: the limit must be above 0")
    if not 0.0 < confidence < 100.0:
        raise footprint_requirement.RequirementError(
            f"{text!r}: the confidence must lie above 0 % and below 100 %")
    return CasualtyRequirement(text.strip(), label, limit, confidence / 100.0)


def check(requirement, samples):
    """The requirement's section of summary.json's "requirements"."""
    boot = samples[requirement.flight]
    bound = float(max(np.quantile(boot[:, 0], requirement.confidence),
                      np.quantile(boot[:, 1], requirement.confidence)))
    return {"requirement": requirement.text, "flight": requirement.flight,
            "E_c limit": requirement.limit, "confidence": requirement.confidence,
            "upper bound": bound, "shown": bound < requirement.limit}


def describe_check(entry):
    verdict = "shown" if entry["shown"] else "not shown"
    return (f"{entry['requirement']}: {verdict}: E_c is below {entry['upper bound']:.3g} with "
            f"{100 * entry['confidence']:g} % confidence (the larger bound of the normal fit "
            f"and the counts), limit {entry['E_c limit']:.3g}")


def describe(entry):
    """One flight's (or the total's) E_c in one line."""
    low, high = entry["interval 95 %"]
    counts_low, counts_high = entry["counts interval 95 %"]
    line = (f"{entry['flight']} E_c {entry['E_c']:.3g} (95 % interval {low:.3g} to "
            f"{high:.3g}); counts {entry['E_c_counts']:.3g} ({counts_low:.3g} to "
            f"{counts_high:.3g})")
    if not entry["normal fit agrees"]:
        line += "; the normal fit and the counts disagree: the footprint is not normal"
    if entry.get("impacts_outside_map"):
        line += (f"; {entry['impacts_outside_map']} impacts lie outside the population map "
                 "and count as no one")
    if entry.get("sources"):
        line += "; mostly from " + ", ".join(f"{s['place']} {100 * s['share']:.0f} %"
                                              for s in entry["sources"][:3])
    return line


def trace_expectation(population, body, trace, failure_probability):
    """E_c of one powered flight's IIP trace (quorvane.safety.iip): the density under the IIP
    averaged over the trace's time (a failure equally likely at any time), times the body's
    casualty area, and times the failure probability."""
    time = np.asarray(trace.time_s, dtype=float)
    density, _ = population.density_at(np.asarray(trace.latitude_deg),
                                       np.asarray(trace.longitude_deg))
    span = time[-1] - time[0]
    mean = (float(np.trapz(density, time) / span) if span > 0.0 else float(density[0]))
    conditional = mean * body.area_m2 * body.sheltering / 1e6
    return {"flight": body.label, "casualty_area_m2": body.area_m2,
            "E_c_if_failing": conditional, "failure_probability": failure_probability,
            "E_c": conditional * failure_probability}
