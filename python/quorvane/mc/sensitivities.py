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

import math

import numpy as np

from . import geo
from .results import IMPACT_COLUMNS
from .runner import Setup
from .sampling import case_values

MIN_BASE_SAMPLES = 10  # fewer cannot tell an index from its bootstrap noise
RESAMPLES = 1000
CONFIDENCE = 0.95
BOOTSTRAP_STREAM = 1 << 63  # the bootstrap's spawn key: beyond every case index
NONE_SHARE = 0.01  # an input whose total index lies below this, interval and all, carries none
CHUNK = 1 << 21  # bootstrap weights held at once (resamples x base samples)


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


def _base_sample(seed, sample, inputs):
    """The k + 2 rows of uniform numbers of one base sample: A_j, B_j, AB_j^(1 .. k)."""
    stream = np.random.Generator(
        np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(sample,))))
    a, b = np.split(stream.random(2 * inputs), 2)
    rows = np.vstack([a, b] + [a] * inputs)
    rows[2 + np.arange(inputs), np.arange(inputs)] = b
    return rows


def design_uniforms(seed, case_index, inputs):
    """The k uniform numbers of case case_index of a Saltelli design."""
    sample, role = divmod(case_index, inputs + 2)
    return _base_sample(seed, sample, inputs)[role]


def design_values(seed, case_index, dispersions):
    """The values of a design case, one per dispersion. A list dispersion counts as one input
    and takes values[floor(u len)] of its uniform number u: drawn, not cycled, so that A and B
    are independent."""
    uniforms = design_uniforms(seed, case_index, len(dispersions))
    values = []
    for d, u in zip(dispersions, uniforms):
        if d.kind == "list":
            values.append(float(d.values[min(int(u * len(d.values)), len(d.values) - 1)]))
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
    return np.vstack([_base_sample(seed, j, inputs) for j in range(base_samples)])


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
    sigma = x.std()
    return (x - x.mean()) / sigma if sigma > 0.0 else None


def regression(x, y):
    """(coefficients, R2) of the least-squares fit of standardized y on the standardized
    columns of x that vary; None for a column that does not, (None, None) when the cases are too
    few for the fit."""
    columns = [_standardized(x[:, i]) for i in range(x.shape[1])]
    varying = [i for i, c in enumerate(columns) if c is not None]
    coefficients = [None] * x.shape[1]
    if len(y) <= len(varying) + 1:
        return coefficients, None
    z = _standardized(y)
    if not varying:
        return coefficients, 0.0
    fit, *_ = np.linalg.lstsq(np.column_stack([columns[i] for i in varying]), z, rcond=None)
    residual = z - np.column_stack([columns[i] for i in varying]) @ fit
    for i, b in zip(varying, fit):
        coefficients[i] = float(b)
    return coefficients, float(1.0 - residual @ residual / (z @ z))


def sobol(f_a, f_b, f_ab, seed=0, resamples=RESAMPLES, confidence=CONFIDENCE):
    """First-order and total indices with their bootstrap intervals from a design's outputs:
    f_a, f_b (N,), f_ab (N, k). Returns {"first order": [...], "total": [...], "first order
    interval": [[low, high], ...], "total interval": ...}. The outputs are centred and scaled
    first, which changes no index and keeps the sums well conditioned."""
    n, k = f_ab.shape
    both = np.concatenate([f_a, f_b])
    centre, scale = both.mean(), both.std()
    f_a, f_b, f_ab = (f_a - centre) / scale, (f_b - centre) / scale, (f_ab - centre) / scale
    # Per base sample: the terms whose means give every index, and the variance's two moments.
    terms = np.column_stack([f_b[:, None] * (f_ab - f_a[:, None]),
                             0.5 * (f_a[:, None] - f_ab) ** 2,
                             0.5 * (f_a ** 2 + f_b ** 2), 0.5 * (f_a + f_b)])

    def indices(means):
        variance = means[..., -2] - means[..., -1] ** 2
        return (means[..., :k] / variance[..., None],
                means[..., k:2 * k] / variance[..., None])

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
        draws.append(weights @ terms / n)
    boot_first, boot_total = indices(np.concatenate(draws))
    tail = 50.0 * (1.0 - confidence)
    bounds = (tail, 100.0 - tail)
    return {"first order": first.tolist(), "total": total.tolist(),
            "first order interval": np.percentile(boot_first, bounds, axis=0).T.tolist(),
            "total interval": np.percentile(boot_total, bounds, axis=0).T.tolist()}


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
    entries = [_result(names, x, name, np.asarray(y, dtype=float), base_samples, seed,
                       resamples) for name, y in results]
    for entry in entries:
        entry["summary"] = describe(entry)
    return entries


def _result(names, x, name, y, base_samples, seed, resamples):
    ok = np.isfinite(y)
    entry = {"result": name, "cases": int(ok.sum())}
    if entry["cases"]:
        entry.update(mean=float(y[ok].mean()), sigma=float(y[ok].std(ddof=1))
                     if entry["cases"] > 1 else 0.0)
    inputs = [{"input": label} for label in names]
    entry["inputs"] = inputs
    if entry["cases"] < 3:
        entry["note"] = "fewer than 3 cases have this result: no sensitivity"
        return entry
    if y[ok].min() == y[ok].max():
        entry["note"] = "the result does not vary over the cases: no input changes it"
        return entry
    src, r2 = regression(x[ok], y[ok])
    if r2 is None:
        entry["note"] = (f"{entry['cases']} cases are too few for a fit on {x.shape[1]} "
                         f"inputs: no sensitivity")
        return entry
    rank_x = np.column_stack([ranks(x[ok, i]) for i in range(x.shape[1])])
    rank_y = ranks(y[ok])
    _, rank_r2 = regression(rank_x, rank_y)
    entry["r2"], entry["rank r2"] = r2, rank_r2
    for i, item in enumerate(inputs):
        item["src"] = src[i]
        column = _standardized(rank_x[:, i])
        item["spearman"] = None if column is None else float(
            column @ _standardized(rank_y) / len(rank_y))
    if base_samples is not None:
        _add_sobol(entry, inputs, y, base_samples, seed, resamples)
    return entry


def _add_sobol(entry, inputs, y, base_samples, seed, resamples):
    k = len(inputs)
    blocks = y.reshape(base_samples, k + 2)
    complete = np.isfinite(blocks).all(axis=1)
    entry["base samples"] = int(complete.sum())
    blocks = blocks[complete]
    if len(blocks) < MIN_BASE_SAMPLES:
        entry["sobol note"] = (f"{len(blocks)} base samples have this result in all their "
                               f"cases, fewer than {MIN_BASE_SAMPLES}: no Sobol indices")
        return
    if blocks[:, :2].min() == blocks[:, :2].max():
        entry["sobol note"] = "the result does not vary over A and B: no Sobol indices"
        return
    indices = sobol(blocks[:, 0], blocks[:, 1], blocks[:, 2:], seed, resamples)
    for i, item in enumerate(inputs):
        for key, values in indices.items():
            item[key] = values[i]


# --- Words ------------------------------------------------------------------------------------

def short_names(labels):
    """Input names for words and pictures: the last part of each label without its unit,
    unless two inputs would share it."""
    def short(label):
        name = label.split("[", 1)[0].rsplit("/", 1)[-1].strip()
        return name or label

    shorts = [short(label) for label in labels]
    return [s if shorts.count(s) == 1 else label.split("[", 1)[0].strip() or label
            for s, label in zip(shorts, labels)]


def _percent(value):
    text = f"{100.0 * value:.0f}"
    return "0" if text == "-0" else text.replace("-", "\u2212")


def describe(entry):
    """In words, which inputs carry the result's variance and which carry none."""
    title = entry["result"].split("[", 1)[0].strip()
    if "note" in entry:
        return f"{title}: {entry['note']}"
    labels = short_names([item["input"] for item in entry["inputs"]])
    if "total" in entry["inputs"][0]:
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

def campaign_results(cases_path, campaign, summary):
    """The dispersion values and the results of every case, read back from cases.csv: (input
    names, (n, k) values, [(result name, (n,) values)]), NaN where a case has no value. Impact
    points are given as downrange and crossrange [km] in the tangent plane at the flight's mean
    point: downrange away from the launch site, crossrange to its right."""
    import csv

    names = [d.label for d in campaign.dispersions]
    wanted = {}  # result name: column
    for flight in campaign.flights:
        for column in IMPACT_COLUMNS + ("apogee altitude[m]", "max-Q[Pa]"):
            wanted[f"{flight.label} {column}"] = f"{flight.label} {column}"
    if campaign.orbit:
        for column in ("perigee altitude[km]", "apogee altitude[km]", "inclination[deg]"):
            wanted[f"orbit {column}"] = f"orbit {column}"
    with open(cases_path, newline="", encoding="utf-8") as file:
        reader = csv.reader(file)
        header = next(reader)
        where = [header.index(name) for name in names] + [header.index(c)
                                                          for c in wanted.values()]
        table = np.array([[float(row[i]) if row[i] else math.nan for i in where]
                          for row in reader]).reshape(-1, len(where))
    x, columns = table[:, :len(names)], dict(zip(wanted, table[:, len(names):].T))
    results = []
    for flight, entry in zip(campaign.flights, summary["impacts"]):
        lat = columns.pop(f"{flight.label} impact lat[deg]")
        lon = columns.pop(f"{flight.label} impact lon[deg]")
        if entry["mean point"] is not None:
            down, cross = downrange_crossrange(campaign.launch_site, entry["mean point"], lat, lon)
            results += [(f"{flight.label} downrange[km]", down),
                        (f"{flight.label} crossrange[km]", cross)]
        results += [(f"{flight.label} {column}", columns.pop(f"{flight.label} {column}"))
                    for column in ("apogee altitude[m]", "max-Q[Pa]")]
    return names, x, results + list(columns.items())


def downrange_crossrange(launch_site, mean_point, lat, lon):
    """Downrange and crossrange [km] of impact points in the tangent plane at their mean."""
    plane = geo.TangentPlane(mean_point["lat[deg]"], mean_point["lon[deg]"])
    east, north = plane.east_north(*launch_site)
    length = math.hypot(east, north)
    down = (0.0, 1.0) if length < 1e-6 else (-east / length, -north / length)
    phi, lam = np.radians(lat), np.radians(lon)
    n = geo.WGS84_A / np.sqrt(1.0 - geo.WGS84_E2 * np.sin(phi) ** 2)
    d = np.column_stack([n * np.cos(phi) * np.cos(lam), n * np.cos(phi) * np.sin(lam),
                         n * (1.0 - geo.WGS84_E2) * np.sin(phi)]) - plane.origin
    e, nn = d @ np.array(plane.east) / 1000.0, d @ np.array(plane.north) / 1000.0
    return e * down[0] + nn * down[1], e * down[1] - nn * down[0]


def of_campaign(cases_path, campaign, summary, base_samples=None):
    """The "sensitivity" section of a campaign's summary."""
    names, x, results = campaign_results(cases_path, campaign, summary)
    if base_samples is not None and len(x) != design_cases(base_samples, len(names)):
        base_samples = None  # a design cut short (it never is when the campaign ran whole)
    section = {"method": "standardized regression coefficients (src), R2 of the linear fit, "
                         "Spearman's rank correlation and the R2 of the fit on ranks"}
    if base_samples is not None:
        section["method"] += ("; Sobol first-order (Saltelli et al. 2010) and total (Jansen "
                              "1999) indices of a Saltelli design, with "
                              f"{100 * CONFIDENCE:.0f} % percentile bootstrap intervals")
        section["design"] = {"base samples": base_samples, "inputs": len(names),
                             "cases": design_cases(base_samples, len(names)),
                             "bootstrap resamples": RESAMPLES}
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
    x = np.column_stack([np.asarray(inputs[name], dtype=float) for name in names])
    for name, y in outputs.items():
        if np.shape(y) != (len(x),):
            raise SensitivityError(f"output {name!r}: must be {len(x)} values, one per case "
                                   f"as for the inputs")
    if base_samples is not None and base_samples < MIN_BASE_SAMPLES:
        raise SensitivityError(f"{base_samples} base samples are too few; give at least "
                               f"{MIN_BASE_SAMPLES}")
    return analyse(names, x, list(outputs.items()), base_samples, seed, resamples)
