"""How likely each flight of a campaign is to come down inside a zone, and requirements on it:
"stage 1 outside zone.geojson at 99.9 %, 90 % confidence".

The probability of impact inside is the fraction k / n of the n cases flown whose impact lies in
the zone (a case that did not come down is not inside), with the exact two-sided 95 % interval
of Clopper and Pearson ("The use of confidence or fiducial limits illustrated in the case of the
binomial", Biometrika 26 (1934) 404-413), by scipy.stats.binomtest. A requirement that a fraction
p of the impacts lie outside (or inside) holds with confidence c when the one-sided
Clopper-Pearson bound at c of the fraction that does not is at most 1 - p: when the m cases
against it satisfy F(m; n, 1 - p) <= 1 - c, F the binomial distribution function, the same
order-statistics test as the footprint requirements (quorvane.mc.requirement): with no case
against it, n >= ln(1 - c) / ln p cases show it, 2302 for 99.9 % at 90 %.
"""

import re
from dataclasses import dataclass

from ..mc import requirement as footprint_requirement
from ..earth.zones import ZoneError, load_zone

_NUMBER = r"(?:\d+(?:\.\d*)?|\.\d+)"
_FORM = re.compile(
    rf"\s*(?P<flight>stage\s+\d+(?:\s+dumping\s+product)?)\s+(?P<side>outside|inside)\s+"
    rf"(?P<zone>.+?)\s+at\s+(?P<probability>{_NUMBER})\s*%\s*,?\s*(?:with\s+)?"
    rf"(?P<confidence>{_NUMBER})\s*%\s*confidence\s*", re.IGNORECASE)
EXAMPLE = '"stage 1 outside zone.geojson at 99.9 %, 90 % confidence"'
CONFIDENCE = 0.95  # of the probability's interval


def is_zone_requirement(text):
    """Whether a requirement text is of this form rather than a footprint's."""
    return _FORM.fullmatch(text) is not None


@dataclass
class ZoneRequirement:
    text: str
    flight: int  # index among the campaign's flights
    zone: object  # a Zone
    outside: bool
    probability: float  # p, as a fraction
    confidence: float  # c, as a fraction


def parse(text, flights, base=None, zones=()):
    """The requirement of a text such as EXAMPLE on one of the campaign's flights; the zone is
    one of `zones` by its name, else a GeoJSON file (relative to `base`) or a circle
    "LAT,LON,RADIUS km"."""
    match = _FORM.fullmatch(text)
    if match is None:
        raise footprint_requirement.RequirementError(
            f"{text!r} is not a zone requirement of the form {EXAMPLE}")
    label = " ".join(match["flight"].lower().split())
    labels = [f.label for f in flights]
    if label not in labels:
        raise footprint_requirement.RequirementError(
            f"{text!r}: the campaign has no flight {label!r} (it has {', '.join(labels)})")
    probability, confidence = float(match["probability"]), float(match["confidence"])
    for name, value in (("probability", probability), ("confidence", confidence)):
        if not 0.0 < value < 100.0:
            raise footprint_requirement.RequirementError(
                f"{text!r}: the {name} must lie above 0 % and below 100 %")
    zone = next((z for z in zones if z.name == match["zone"]), None)
    if zone is None:
        try:
            zone = load_zone(match["zone"], base)
        except ZoneError as error:
            names = ", ".join(repr(z.name) for z in zones)
            raise ZoneError(f"{error}" + (f"; nor is it the name of a zone ({names})"
                                          if zones else "")) from None
    return ZoneRequirement(text.strip(), labels.index(label), zone,
                           match["side"].lower() == "outside", probability / 100.0,
                           confidence / 100.0)


def interval(inside, cases, confidence=CONFIDENCE):
    """The Clopper-Pearson interval of a probability seen inside times in cases."""
    from scipy.stats import binomtest
    if cases == 0:
        return None
    ci = binomtest(inside, cases).proportion_ci(confidence_level=confidence, method="exact")
    return [float(ci.low), float(ci.high)]


def insides(zones, impacts, flights):
    """(cases, [[inside count per flight] per zone]) over each case's impact points."""
    counts = [[0] * len(flights) for _ in zones]
    cases = 0
    for points in impacts:
        cases += 1
        for z, zone in enumerate(zones):
            for k, point in enumerate(points):
                counts[z][k] += point is not None and zone.contains(*point)
    return cases, counts


def zone_probabilities(zones, impacts, flights):
    """summary.json's "zones": for every zone and flight the cases, those inside, the
    probability of impact inside and its 95 % Clopper-Pearson interval."""
    cases, counts = insides(zones, impacts, flights)
    return [{"zone": zone.name, "flight": flight.label, "cases": cases,
             "inside": counts[z][k], "probability": counts[z][k] / cases if cases else None,
             "interval 95 %": interval(counts[z][k], cases),
             "interval method": "Clopper-Pearson"}
            for z, zone in enumerate(zones) for k, flight in enumerate(flights)]


def check(requirement, impacts, flights):
    """The requirement's section of summary.json's "requirements"."""
    cases, counts = insides([requirement.zone], impacts, flights)
    inside = counts[0][requirement.flight]
    against = inside if requirement.outside else cases - inside
    q = 1.0 - requirement.probability
    order = footprint_requirement.largest_order(cases, q, requirement.confidence)
    return {
        "requirement": requirement.text, "flight": flights[requirement.flight].label,
        "zone": requirement.zone.name, "side": "outside" if requirement.outside else "inside",
        "probability": requirement.probability, "confidence": requirement.confidence,
        "cases": cases, "against": against,
        "allowed against": order - 1 if order else None,
        "cases needed without one against": footprint_requirement.cases_needed(
            0, q, requirement.confidence),
        "cases needed with as many": footprint_requirement.cases_needed(
            against, q, requirement.confidence),
        "shown": order > 0 and against < order,
    }


def describe(entry):
    """A zone requirement's section of summary.json in one line."""
    against = (f"{entry['against']} of {entry['cases']} cases "
               f"{'inside' if entry['side'] == 'outside' else 'not inside'}")
    if entry["allowed against"] is None:
        verdict = f"not shown: {entry['cases']} cases are too few, even with none against"
    else:
        verdict = (f"{'shown' if entry['shown'] else 'not shown'}: {against}, at most "
                   f"{entry['allowed against']} allowed")
    needed = f"it takes {entry['cases needed without one against']} cases with none against"
    if entry["against"]:
        needed += f", {entry['cases needed with as many']} with {entry['against']}"
    return f"{entry['requirement']}: {verdict}; {needed}"


def describe_requirement(entry):
    """Any requirement's section of summary.json in one line: a zone's, a casualty
    expectation's or a footprint's."""
    from .casualty import describe_check
    if "zone" in entry:
        return describe(entry)
    return describe_check(entry) if "E_c limit" in entry else footprint_requirement.describe(entry)


def describe_probability(entry):
    """A zone probability of summary.json in one line."""
    if entry["interval 95 %"] is None:
        return f"{entry['flight']} inside {entry['zone']}: no cases"
    low, high = entry["interval 95 %"]
    return (f"{entry['flight']} inside {entry['zone']}: {entry['inside']} of {entry['cases']} "
            f"cases, probability {entry['probability']:.4g} (95 % Clopper-Pearson interval "
            f"{low:.4g} to {high:.4g})")
