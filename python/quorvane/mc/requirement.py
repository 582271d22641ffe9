"""Requirements on a footprint, checked by order statistics:
"stage 1 within 25 km of the mean at 99 %, 90 % confidence".

Such a requirement says that a fraction p of a flight's impacts lie within a distance D of a
centre (its mean impact point, or the nominal one), and asks for confidence c that this holds.
Whatever the distribution of the miss distances, the k-th largest of n of them bounds their
p-quantile from above with confidence 1 - F(k - 1; n, 1 - p), F the binomial distribution
function: the quantile lies below the k-th largest unless fewer than k of the n cases fall
beyond it, and each case does with probability 1 - p (S. S. Wilks, "Determination of sample
sizes for setting tolerance limits", Annals of Mathematical Statistics 12 (1941) 91-96). The
largest k with that confidence at least c gives the tightest bound, and the campaign shows the
requirement when that bound is within D: when at most k - 1 cases miss by more than D. With no
miss at all, n cases show it once p^n <= 1 - c: n >= ln(1 - c) / ln p, 230 cases for 99 % at 90 %
confidence.
"""

import heapq
import math
import re
from dataclasses import dataclass

from ..earth import geo

_NUMBER = r"(?:\d+(?:\.\d*)?|\.\d+)"
_FORM = re.compile(
    rf"\s*(?P<flight>stage\s+\d+(?:\s+dumping\s+product)?)\s+within\s+(?P<distance>{_NUMBER})"
    rf"\s*(?P<unit>km|m)\s+of\s+the\s+(?P<centre>mean|nominal)(?:\s+impact\s+point)?\s+at\s+"
    rf"(?P<probability>{_NUMBER})\s*%\s*,?\s*(?:with\s+)?(?P<confidence>{_NUMBER})\s*%\s*"
    rf"confidence\s*", re.IGNORECASE)
EXAMPLE = '"stage 1 within 25 km of the mean at 99 %, 90 % confidence"'


class RequirementError(ValueError):
    """A requirement that cannot be read; the message says why."""


@dataclass(frozen=True)
class Requirement:
    text: str
    flight: int  # index among the campaign's flights
    distance_km: float
    centre: str  # "mean" or "nominal"
    probability: float  # p, as a fraction
    confidence: float  # c, as a fraction


def parse(text, flights):
    """The requirement of a text such as EXAMPLE, on one of the campaign's flights."""
    match = _FORM.fullmatch(text)
    if match is None:
        raise RequirementError(f"{text!r} is not a requirement of the form {EXAMPLE} (or "
                               f"\"stage 2 dumping product within 800 m of the nominal impact "
                               f"point at 95 %, 95 % confidence\")")
    label = " ".join(match["flight"].lower().split())
    labels = [f.label for f in flights]
    if label not in labels:
        raise RequirementError(f"{text!r}: the campaign has no flight {label!r} (it has "
                               f"{', '.join(labels)})")
    distance = float(match["distance"]) / (1000.0 if match["unit"].lower() == "m" else 1.0)
    probability, confidence = float(match["probability"]), float(match["confidence"])
    for name, value in (("probability", probability), ("confidence", confidence)):
        if not 0.0 < value < 100.0:
            raise RequirementError(f"{text!r}: the {name} must lie above 0 % and below 100 %")
    return Requirement(text.strip(), labels.index(label), distance, match["centre"].lower(),
                       probability / 100.0, confidence / 100.0)


def check(requirement, impacts, summary):
    """The requirement's section of summary.json: impacts yields each case's impact points (one
    per campaign flight, None where it did not come down), summary is the campaign's."""
    entry = summary["impacts"][requirement.flight]
    centre = entry["mean point"] if requirement.centre == "mean" else entry["nominal impact"]
    cases, beyond = 0, 0
    q = 1.0 - requirement.probability
    order = largest_order(summary["cases"], q, requirement.confidence)
    largest = []  # the `order` largest miss distances [km], a heap
    plane = None if centre is None else geo.TangentPlane(centre["lat[deg]"], centre["lon[deg]"])
    for points in impacts:
        cases += 1
        point = points[requirement.flight]
        # A case that did not come down (or failed) is counted as a miss: nothing shows it close.
        miss = math.inf if point is None or plane is None else \
            math.hypot(*plane.east_north(*point))
        beyond += miss > requirement.distance_km
        if order:
            if len(largest) < order:
                heapq.heappush(largest, miss)
            elif miss > largest[0]:
                heapq.heapreplace(largest, miss)
    bound = largest[0] if order and len(largest) == order else None
    return {
        "requirement": requirement.text, "flight": entry["flight"],
        "distance[km]": requirement.distance_km,
        "centre": f"{requirement.centre} impact point",
        "probability": requirement.probability, "confidence": requirement.confidence,
        "cases": cases, "beyond": beyond,
        "allowed beyond": order - 1 if order else None,
        "bound[km]": bound if bound is not None and math.isfinite(bound) else None,
        "cases needed without a miss beyond": cases_needed(0, q, requirement.confidence),
        "cases needed with as many": cases_needed(beyond, q, requirement.confidence),
        "shown": order > 0 and beyond < order,
    }


def describe(entry):
    """What a campaign shows of a requirement (its section of summary.json), in one line."""
    beyond = f"{entry['beyond']} of {entry['cases']} cases beyond {entry['distance[km]']:g} km"
    if entry["allowed beyond"] is None:
        verdict = f"not shown: {entry['cases']} cases are too few, even with none beyond"
    else:
        verdict = (f"{'shown' if entry['shown'] else 'not shown'}: {beyond}, at most "
                   f"{entry['allowed beyond']} allowed")
    bound = "" if entry["bound[km]"] is None else \
        (f"; these cases bound the {100 * entry['probability']:g} % quantile at "
         f"{entry['bound[km]']:.4g} km")
    needed = f"it takes {entry['cases needed without a miss beyond']} cases with none beyond"
    if entry["beyond"]:
        needed += f", {entry['cases needed with as many']} with {entry['beyond']}"
    return f"{entry['requirement']}: {verdict}{bound}; {needed}"


def binomial_terms(n, q):
    """P(X = 0), P(X = 1), ... of X ~ binomial(n, q), as an iterator (in logs: (1 - q)^n
    underflows for n of some 10^5)."""
    log_term = n * math.log1p(-q)
    ratio = math.log(q) - math.log1p(-q)
    for i in range(n + 1):
        yield math.exp(log_term)
        log_term += math.log((n - i) / (i + 1)) + ratio if i < n else 0.0


def largest_order(n, q, confidence):
    """The largest k (0 if none) whose k-th largest of n values bounds the (1 - q)-quantile
    with that confidence: F(k - 1; n, q) <= 1 - confidence."""
    total, k = 0.0, 0
    for term in binomial_terms(n, q):
        total += term
        if total > 1.0 - confidence:
            return k
        k += 1
    return k


def cases_needed(misses, q, confidence):
    """The fewest cases that show a requirement with this many of them beyond it:
    F(misses; n, q) <= 1 - confidence, the smallest such n."""
    def shown(n):
        return largest_order(n, q, confidence) > misses

    high = max(misses + 1, 1)
    while not shown(high):
        high *= 2
    low = high // 2  # not shown there (or 0)
    while high - low > 1:
        middle = (low + high) // 2
        if shown(middle):
            high = middle
        else:
            low = middle
    return high
