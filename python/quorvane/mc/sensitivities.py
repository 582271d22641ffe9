"""Which dispersed input drives each campaign result: linear and rank regression on any campaign,
and variance-based (Sobol) indices on a Saltelli design flown for them.

Regression: the standardized regression coefficients (SRC) of a least-squares fit of the result
on every input, the share of the variance the fit explains (R2), and the same on ranks (Spearman's
rank correlation per input, and the R2 of the rank fit) for effects that are monotonic but not
linear. With independent inputs and a linear result, SRC^2 is each input's share of the variance.

Sobol indices: first-order S1 (the share of the variance an input carries alone) and total ST
(alone and in every interaction), from a Saltelli design of N base samples. Base sample j draws
2k uniform numbers from the campaign's stream of case j: the first k are row j of the matrix A
(the values of the ordinary campaign's case j), the next k row j of B. Its k + 2 cases are A_j,
B_j and AB_j^(i) (A_j with input i taken from B_j), as cases j (k + 2) + 0, 1, 2 + i. Estimators:
S1 by Saltelli et al. 2010 (mean of f(B) (f(AB_i) - f(A))), ST by Jansen 1999 (half the mean of
(f(A) - f(AB_i))^2), both over the variance of f over A and B; 95 % intervals by the percentile
bootstrap over the base samples.
"""

import functools
import math

import numpy as np

from ..earth import geo
from .runner import Setup

MIN_BASE_SAMPLES = 10  # fewer cannot tell an index from its bootstrap noise
MAX_CASES = 1_000_000  # the cases analysed: the first of a larger campaign
RESAMPLES = 1000
CONFIDENCE = 0.95
BOOTSTRAP_STREAM = 1 << 63  # the bootstrap's spawn key: beyond every case index
NONE_SHARE = 0.01  # an input whose total index lies below this, interval and all, carries none
ONE_INPUT = ("one input is dispersed: it carries the whole variance of every result by "
             "definition, so its first-order and total indices are 1")
CHUNK = 1 << 20  # bootstrap weights held at once (resamples x base samples)


class SensitivityError(Exception):
    """A design or table that cannot give indices; the message names what is wrong."""


# --- The design -------------------------------------------------------------------------------

def design_cases(base_samples, inputs):
    """The cases of a Saltelli design: N (k + 2)."""
    return base_samples * (inputs + 2)


def check_design(base_samples, inputs):
    """Refuses a design that cannot give indices."""
    if inputs < 1:
        raise SensitivityError("--sensitivity: the campaign disperses no input")
    if base_samples < MIN_BASE_SAMPLES:
        raise SensitivityError(f"--sensitivity: {base_samples} base samples are too few; give "
                               f"at least {MIN_BASE_SAMPLES} (some hundreds for intervals of a "
                               f"few per cent)")
    if design_cases(base_samples, inputs) > MAX_CASES:
        raise SensitivityError(f"--sensitivity: {base_samples} base samples of {inputs} inputs "
                               f"are {design_cases(base_samples, inputs)} cases; at most "
                               f"{MAX_CASES} are analysed, so at most "
                               f"{MAX_CASES // (inputs + 2)} base samples")


@functools.lru_cache(maxsize=64)  # a worker flies the k + 2 cases of a sample mostly in a row
def _base_pair(seed, sample, inputs):
    """Rows A_j and B_j of the uniform numbers of base sample j (not to be changed)."""
    stream = np.random.Generator(
        np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(sample,))))
    return tuple(stream.random(2 * inputs).reshape(2, inputs))


def design_uniforms(seed, case_index, inputs):
    """The k uniform numbers of case case_index of a Saltelli design."""
    sample, role = divmod(case_index, inputs + 2)
    a, b = _base_pair(seed, sample, inputs)
    if role < 2:
        return (a, b)[role].copy()
    row = a.copy()
    row[role - 2] = b[role - 2]
    return row


def design_values(seed, case_index, dispersions):
    """The values of a design case, one per dispersion. A list dispersion counts as one input
    and takes values[floor(u len)] of its uniform number u: drawn, not cycled, so that A and B
    are independent."""
    uniforms = design_uniforms(seed, case_index, len(dispersions))
    values = []
    for d, u in zip(dispersions, uniforms):
        if d.kind == "list":
            value = d.values[min(int(u * len(d.values)), len(d.values) - 1)]
            values.append(value if isinstance(value, str) else float(value))
        else:
            values.append(float(d.value(float(u), case_index)))
    return values


class DesignSetup(Setup):
    """A campaign's set-up whose cases are those of a Saltelli design."""

    def sample(self, index):
        return design_values(self.seed, index, self.dispersions)


def saltelli(base_samples, inputs, seed=0):
    """The uniform numbers of a Saltelli design in case order, (N (k + 2), k): for a function of
    one's own, whose outputs then go to sensitivity(..., base_samples=N)."""
    return np.array([design_uniforms(seed, c, inputs)
                     for c in range(design_cases(base_samples, inputs))])


# --- Indices ----------------------------------------------------------------------------------

def ranks(x):
    """Ranks 1 .. n of x, ties given their mean rank."""
    order = np.argsort(x, kind="stable")
    sorted_x = x[order]
    starts = np.flatnonzero(np.r_[True, sorted_x[1:] != sorted_x[:-1]])
    ends = np.r_[starts[1:], len(x)]
    rank = np.empty(len(x))
    rank[order] = np.repeat(0.5 * (starts + ends + 1), ends - starts)
    return rank


def _standardized(x):
    """x less its mean over its sigma; None for x whose values are all equal, decided on the
    values themselves: the sigma of equal values, a rounded sum, need not be exactly 0."""
    sigma = x.std()
    return (x - x.mean()) / sigma if x.max() > x.min() and sigma > 0.0 else None


def regression(x, y):
    """(coefficients, R2) of the least-squares fit of standardized y on the standardized
    columns of x that vary; None for a column that does not, (None, None) when the cases are too
    few for the fit. The coefficients are the standardized regression coefficients of A.
    Saltelli et al., Global Sensitivity Analysis: The Primer, Wiley 2008, section 1.2.5; on ranks
    they are the rank variant of the same section."""
    columns = [_standardized(x[:, i]) for i in range(x.shape[1])]
    varying = [i for i, c in enumerate(columns) if c is not None]
    coefficients = [None] * x.shape[1]
    if len(y) <= len(varying) + 1:
        return coefficients, None
    z = _standardized(y)
    if not varying:
        return coefficients, 0.0
    # By the normal equations of the standardized columns, whose matrix is their correlation
    # matrix: well conditioned for independent inputs, and a least-squares solution at that.
    design = np.column_stack([columns[i] for i in varying])
    fit, *_ = np.linalg.lstsq(design.T @ design, design.T @ z, rcond=None)
    residual = z - design @ fit
    for i, b in zip(varying, fit):
        coefficients[i] = float(b)
    return coefficients, float(1.0 - residual @ residual / (z @ z))


def sobol(f_a, f_b, f_ab, seed=0, resamples=RESAMPLES, confidence=CONFIDENCE):
    """First-order and total indices with their bootstrap intervals of m outputs of a design:
    f_a, f_b (N, m), f_ab (N, k, m). One dict per output: {"first order": [...], "total":
    [...], "first order interval": [[low, high], ...], "total interval": ...}.

    S1 by A. Saltelli et al., "Variance based sensitivity analysis of model output. Design and
    estimator for the total sensitivity index", Comput. Phys. Commun. 181 (2010) 259-270, table
    2 (b); ST by M. J. W. Jansen, "Analysis of variance designs for model output", Comput.
    Phys. Commun. 117 (1999) 35-43, the same table's (f); the intervals are percentile bootstrap
    intervals (B. Efron, R. J. Tibshirani, An Introduction to the Bootstrap, 1993, chapter 13)
    over the base samples. The outputs share the bootstrap's resamples. Each is centred on its
    mean over A and B first, which takes from the S1 estimate a term of zero mean that adds only
    noise, and scaled by its sigma, which changes no index and keeps the sums well conditioned.

    An index lies within [0, 1]: an estimate beyond a bound by its noise (an S1 near 1 a little
    above it, a negligible one a little below 0) is given as that bound, and so are the ends of
    its interval. Of one input (k = 1) both indices are 1 by definition, with nothing to
    estimate."""
    n, k, m = f_ab.shape
    if k == 1:
        return [{"first order": [1.0], "total": [1.0], "first order interval": [[1.0, 1.0]],
                 "total interval": [[1.0, 1.0]]} for _ in range(m)]
    both = np.concatenate([f_a, f_b])
    centre, scale = both.mean(axis=0), both.std(axis=0)
    f_a, f_b, f_ab = (f_a - centre) / scale, (f_b - centre) / scale, (f_ab - centre) / scale
    # Per base sample and output: the terms whose means give every index, and the variance's
    # two moments.
    terms = np.concatenate([f_b[:, None] * (f_ab - f_a[:, None]), 0.5 * (f_a[:, None] - f_ab) ** 2,
                            0.5 * (f_a ** 2 + f_b ** 2)[:, None], 0.5 * (f_a + f_b)[:, None]],
                           axis=1).reshape(n, -1)

    def indices(means):  # means (..., (2k + 2) m): (first, total), each (..., k, m)
        means = means.reshape(means.shape[:-1] + (2 * k + 2, m))
        variance = means[..., -2, :] - means[..., -1, :] ** 2
        return (np.clip(means[..., :k, :] / variance[..., None, :], 0.0, 1.0),
                np.clip(means[..., k:2 * k, :] / variance[..., None, :], 0.0, 1.0))

    first, total = indices(terms.mean(axis=0))
    stream = np.random.Generator(
        np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(BOOTSTRAP_STREAM,))))
    draws = []
    step = max(1, CHUNK // n)
    for start in range(0, resamples, step):
        count = min(step, resamples - start)
        picks = stream.integers(0, n, size=(count, n))
        weights = np.bincount((picks + n * np.arange(count)[:, None]).ravel(),
                              minlength=count * n).reshape(count, n)
        draws.append(weights.astype(float) @ terms / n)  # in floats: numpy's BLAS product
    boot_first, boot_total = indices(np.concatenate(draws))
    tail = 50.0 * (1.0 - confidence)
    first_bounds = np.percentile(boot_first, (tail, 100.0 - tail), axis=0)
    total_bounds = np.percentile(boot_total, (tail, 100.0 - tail), axis=0)
    return [{"first order": first[:, j].tolist(), "total": total[:, j].tolist(),
             "first order interval": first_bounds[:, :, j].T.tolist(),
             "total interval": total_bounds[:, :, j].T.tolist()} for j in range(m)]


def analyse(names, x, results, base_samples=None, seed=0, resamples=RESAMPLES):
    """Sensitivity of every result to every input. names: the k input names; x: (n, k) input
    values; results: [(result name, (n,) values, NaN where a case has none)]. With base_samples
    N the table is a Saltelli design in case order (n = N (k + 2)) and Sobol indices are given
    too. A JSON-ready list, one entry per result; nothing in it is NaN."""
    x = np.asarray(x, dtype=float)
    n, k = x.shape
    if base_samples is not None and n != design_cases(base_samples, k):
        raise SensitivityError(f"a Saltelli design of {base_samples} base samples and {k} "
                               f"inputs has {design_cases(base_samples, k)} cases, not {n}")
    input_ranks = {}  # by the cases that have a result: most results share them

    def ranks_of(ok):
        key = ok.tobytes()
        if key not in input_ranks:
            input_ranks[key] = np.column_stack([ranks(x[ok, i]) for i in range(k)])
        return input_ranks[key]

    entries = [_result(names, x, name, np.asarray(y, dtype=float), ranks_of)
               for name, y in results]
    if base_samples is not None:
        _add_sobol(entries, [np.asarray(y, dtype=float) for _, y in results], base_samples,
                   seed, resamples)
    for entry in entries:
        entry["summary"] = describe(entry)
    return entries


def _result(names, x, name, y, ranks_of):
    ok = np.isfinite(y)
    entry = {"result": name, "cases": int(ok.sum())}
    # Values all equal (peak to peak 0) are that value with a sigma of exactly 0, whatever
    # numpy's sums of them give on this machine.
    still = entry["cases"] > 0 and y[ok].min() == y[ok].max()
    if entry["cases"]:
        entry.update(mean=float(y[ok][0] if still else y[ok].mean()),
                     sigma=0.0 if still else float(y[ok].std(ddof=1)))
    inputs = [{"input": label} for label in names]
    entry["inputs"] = inputs
    if entry["cases"] < 3:
        entry["note"] = "fewer than 3 cases have this result: no sensitivity"
        return entry
    if still:
        entry["note"] = "the result does not vary over the cases: no input changes it"
        return entry
    src, r2 = regression(x[ok], y[ok])
    if r2 is None:
        entry["note"] = (f"{entry['cases']} cases are too few for a fit on {x.shape[1]} "
                         f"inputs: no sensitivity")
        return entry
    rank_x, rank_y = ranks_of(ok), ranks(y[ok])
    _, rank_r2 = regression(rank_x, rank_y)
    entry["r2"], entry["rank r2"] = r2, rank_r2
    z = _standardized(rank_y)
    for i, item in enumerate(inputs):
        item["src"] = src[i]
        column = _standardized(rank_x[:, i])
        item["spearman"] = None if column is None else float(column @ z / len(z))
    return entry


def _add_sobol(entries, outputs, base_samples, seed, resamples):
    """Sobol indices of every result that varies, on the base samples that have it in all
    their cases; results with the same such samples share one bootstrap."""
    groups = {}
    for entry, y in zip(entries, outputs):
        if "note" in entry:
            continue
        blocks = y.reshape(base_samples, len(entry["inputs"]) + 2)
        complete = np.isfinite(blocks).all(axis=1)
        entry["base samples"] = int(complete.sum())
        blocks = blocks[complete]
        if len(blocks) < MIN_BASE_SAMPLES:
            entry["sobol note"] = (f"{len(blocks)} base samples have this result in all their "
                                   f"cases, fewer than {MIN_BASE_SAMPLES}: no Sobol indices")
        elif blocks[:, :2].min() == blocks[:, :2].max():
            entry["sobol note"] = "the result does not vary over A and B: no Sobol indices"
        else:
            groups.setdefault(complete.tobytes(), []).append((entry, blocks))
    for members in groups.values():
        blocks = np.stack([b for _, b in members], axis=-1)  # (N, k + 2, m)
        found = sobol(blocks[:, 0], blocks[:, 1], blocks[:, 2:], seed, resamples)
        for (entry, _), indices in zip(members, found):
            for i, item in enumerate(entry["inputs"]):
                for key, values in indices.items():
                    item[key] = values[i]


# --- Words ------------------------------------------------------------------------------------

def short_names(labels):
    """Input names for words and pictures: the last part of each label without its unit,
    unless two inputs would share it."""
    def short(label):
        name = label.split("[", 1)[0].rsplit("/", 1)[-1].strip()
        return name or label

    def qualified(label):  # the first key too: "stage2 thrust coefficient"
        keys = label.split("[", 1)[0].split("/")
        return f"{keys[0].strip()} {keys[-1].strip()}" if len(keys) > 1 else label

    shorts = [short(label) for label in labels]
    longer = [s if shorts.count(s) == 1 else qualified(label)
              for s, label in zip(shorts, labels)]
    return [s if longer.count(s) == 1 else label for s, label in zip(longer, labels)]


def _percent(share):
    """A share in [0, 1] in per cent (an index of exactly 0 may be a -0.0)."""
    text = f"{100.0 * share:.0f}"
    return "0" if text == "-0" else text


def describe(entry):
    """In words, which inputs carry the result's variance and which carry none."""
    title = entry["result"].split("[", 1)[0].strip()
    if "note" in entry:
        return f"{title}: {entry['note']}"
    labels = short_names([item["input"] for item in entry["inputs"]])
    if "total" in entry["inputs"][0]:
        if len(labels) == 1:
            return f"{title}: {labels[0]} 100 %, by definition: the one input dispersed"
        order = sorted(range(len(labels)), key=lambda i: -entry["inputs"][i]["first order"])
        none = [labels[i] for i, item in enumerate(entry["inputs"])
                if item["total interval"][1] < NONE_SHARE]
        parts = []
        for i in order:
            item = entry["inputs"][i]
            low, high = item["first order interval"]
            if labels[i] in none:
                continue
            text = (f"{labels[i]} {_percent(item['first order'])} % "
                    f"[{_percent(low)}\u2013{_percent(high)} %]")
            if item["total"] - item["first order"] > 0.05:
                text += f" (total {_percent(item['total'])} %)"
            parts.append(text)
        words = f"{title}: " + (", ".join(parts) or "no input stands out")
        return words + (f"; none: {', '.join(none)}" if none else "")
    shares = [None if item["src"] is None else item["src"] ** 2 for item in entry["inputs"]]
    order = sorted(range(len(labels)), key=lambda i: -(shares[i] or 0.0))
    carried = [f"{labels[i]} {_percent(shares[i])} %" for i in order
               if shares[i] is not None and shares[i] >= 0.005]
    none = [labels[i] for i in range(len(labels)) if (shares[i] or 0.0) < 0.005
            and abs(entry["inputs"][i]["spearman"] or 0.0) < 0.07]
    words = (f"{title}: " + (", ".join(carried) or "no input stands out")
             + f" (linear fit R\u00b2 {entry['r2']:.2f})")
    return words + (f"; none: {', '.join(none)}" if none else "")


# --- Campaigns --------------------------------------------------------------------------------

def as_input(dispersion, value):
    """A case's value of a dispersion as a number for the analysis: a table file of a list (an
    ensemble member) by its place in the list."""
    return float(dispersion.values.index(value)) if isinstance(value, str) else value


class Collector:
    """The values and results of the cases, kept as results arrive (in any order) for the
    sensitivity analysis: k + m numbers per case, NaN where a case has none; of the first
    MAX_CASES cases only, so that memory stays bounded however many cases run."""

    EVENTS = ("apogee altitude[m]", "max-Q[Pa]")
    ORBIT = ("perigee altitude[km]", "apogee altitude[km]", "inclination[deg]")

    def __init__(self, campaign):
        self.campaign = campaign
        self.limit = min(campaign.cases, MAX_CASES)
        flights = len(campaign.flights)
        self.x = np.empty((0, len(campaign.dispersions)))
        self.impacts = np.empty((0, flights, 2))
        self.events = np.empty((0, flights, len(self.EVENTS)))
        self.orbit = np.empty((0, len(self.ORBIT) if campaign.orbit else 0))

    def _grow(self, index):
        """Room for case index: the arrays grow by doubling, filled with NaN."""
        size = min(max(2 * len(self.x), index + 1, 1024), self.limit)
        for name in ("x", "impacts", "events", "orbit"):
            old = getattr(self, name)
            new = np.full((size,) + old.shape[1:], math.nan)
            new[:len(old)] = old
            setattr(self, name, new)

    def add(self, result):
        i = result.index
        if i >= self.limit:
            return
        if i >= len(self.x):
            self._grow(i)
        self.x[i] = [as_input(d, v) for d, v in zip(self.campaign.dispersions, result.values)]
        if not result.ok:
            return
        for k, values in enumerate(result.flights):
            self.impacts[i, k] = result.impact(k) or math.nan
            self.events[i, k] = [math.nan if values[name] is None else values[name]
                                 for name in self.EVENTS]
        if result.orbit and self.orbit.shape[1]:
            self.orbit[i] = [math.nan if result.orbit[name] is None else result.orbit[name]
                             for name in self.ORBIT]

    def results(self, cases, summary):
        """[(result name, (cases,) values)] of the first cases: every flight's impact point as
        downrange and crossrange [km] in the tangent plane at its mean point (downrange away
        from the launch site, crossrange to its right), apogee and maximum dynamic pressure,
        and the last stage's perigee, apogee and inclination where the campaign has its
        orbit."""
        if len(self.x) < cases:
            self._grow(cases - 1)
        results = []
        for k, (flight, entry) in enumerate(zip(self.campaign.flights, summary["impacts"])):
            if entry["mean point"] is not None:
                down, cross = downrange_crossrange(self.campaign.launch_site,
                                                   entry["mean point"],
                                                   *self.impacts[:cases, k].T)
                results += [(f"{flight.label} downrange[km]", down),
                            (f"{flight.label} crossrange[km]", cross)]
            results += [(f"{flight.label} {name}", self.events[:cases, k, j])
                        for j, name in enumerate(self.EVENTS)]
        return results + [(f"orbit {name}", self.orbit[:cases, j])
                          for j, name in enumerate(self.ORBIT[:self.orbit.shape[1]])]


def downrange_crossrange(launch_site, mean_point, lat, lon):
    """Downrange and crossrange [km] of impact points in the tangent plane at their mean."""
    plane = geo.TangentPlane(mean_point["lat[deg]"], mean_point["lon[deg]"])
    east, north = plane.east_north(*launch_site)
    length = math.hypot(east, north)
    down = (0.0, 1.0) if length < 1e-6 else (-east / length, -north / length)
    phi, lam = np.radians(lat), np.radians(lon)  # geo.ecef_from_geodetic, for arrays
    n = geo.WGS84_A / np.sqrt(1.0 - geo.WGS84_E2 * np.sin(phi) ** 2)
    d = np.column_stack([n * np.cos(phi) * np.cos(lam), n * np.cos(phi) * np.sin(lam),
                         n * (1.0 - geo.WGS84_E2) * np.sin(phi)]) - plane.origin
    e, nn = d @ np.array(plane.east) / 1000.0, d @ np.array(plane.north) / 1000.0
    return e * down[0] + nn * down[1], e * down[1] - nn * down[0]


def of_campaign(collector, summary, base_samples=None):
    """The "sensitivity" section of a campaign's summary, from its collected cases."""
    campaign, cases = collector.campaign, min(summary["cases"], MAX_CASES)
    names, x = [d.label for d in campaign.dispersions], collector.x[:cases]
    results = collector.results(cases, summary)
    section = {"method": "standardized regression coefficients (src), R2 of the linear fit, "
                         "Spearman's rank correlation and the R2 of the fit on ranks",
               "cases analysed": cases}
    if base_samples is not None:
        section["method"] += ("; Sobol first-order (Saltelli et al. 2010) and total (Jansen "
                              "1999) indices of a Saltelli design, with "
                              f"{100 * CONFIDENCE:.0f} % percentile bootstrap intervals")
        section["design"] = {"base samples": base_samples, "inputs": len(names),
                             "cases": design_cases(base_samples, len(names)),
                             "bootstrap resamples": RESAMPLES}
        if len(names) == 1:
            section["design"]["note"] = ONE_INPUT
    section["results"] = analyse(names, x, results, base_samples, campaign.seed)
    groups = [f.label for f in campaign.flights] + ["orbit"]
    for entry in section["results"]:  # the flight of each result, the longest label that fits
        entry["group"] = max((g for g in groups if entry["result"].startswith(g + " ")),
                             key=len)
    return section


def sensitivity(inputs, outputs, base_samples=None, seed=0, resamples=RESAMPLES):
    """Sensitivity of each output to each input from a table: inputs and outputs are {name:
    sequence of n values} (NaN where a case has no value of an output). With base_samples N the
    rows are a Saltelli design in the case order of saltelli(N, k) and the entries carry
    Sobol indices with their bootstrap intervals; else regression only. One entry per output
    (see analyse); its "summary" says the same in words."""
    names = list(inputs)
    if not names:
        raise SensitivityError("no inputs")
    columns = [np.asarray(inputs[name], dtype=float) for name in names]
    for name, column in zip(names, columns):
        if column.shape != columns[0].shape or column.ndim != 1:
            raise SensitivityError(f"input {name!r}: must be {len(columns[0])} values, one per "
                                   f"case as for {names[0]!r}")
    x = np.column_stack(columns)
    for name, y in outputs.items():
        if np.shape(y) != (len(x),):
            raise SensitivityError(f"output {name!r}: must be {len(x)} values, one per case "
                                   f"as for the inputs")
    if base_samples is not None and base_samples < MIN_BASE_SAMPLES:
        raise SensitivityError(f"{base_samples} base samples are too few; give at least "
                               f"{MIN_BASE_SAMPLES}")
    return analyse(names, x, list(outputs.items()), base_samples, seed, resamples)
