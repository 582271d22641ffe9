"""Dispersions and the random values of each case.

Every case draws from a stream of its own, seeded by (campaign seed, case index) through numpy's
SeedSequence, and every dispersion takes exactly one uniform number of that stream, in the order of
the campaign's list. A case's values therefore depend on nothing but the seed, its index and the
dispersion list: not on the number of cases, workers or hosts, nor on the order in which cases run.
"""

from dataclasses import dataclass
from statistics import NormalDist

import numpy as np

_STANDARD_NORMAL = NormalDist()
_HALF_ULP = 2.0 ** -54  # keeps a uniform in [0, 1) strictly inside (0, 1) for the inverse CDF


@dataclass(frozen=True)
class Dispersion:
    """One numeric value of the parameter file and the distribution it is drawn from.

    kind "normal": center + sigma z, z a standard normal, redrawn by inverse transform within
    +-truncation sigma when truncation is set; "uniform": low + (high - low) u; "list": the value
    values[case index mod len(values)], the case's uniform number unused (numbers, the table
    file names of an ensemble, or true and false as 1 and 0); "probability": 1 (true) when
    u < probability, else 0 (false), for a true-or-false key (a parachute that opens).
    """

    path: tuple  # keys (str) and array indices (int) from the top of the parameter file
    label: str  # column name in cases.csv
    kind: str
    center: float = 0.0
    sigma: float = 0.0
    truncation: float = None  # [sigmas]
    low: float = 0.0
    high: float = 0.0
    values: tuple = ()
    probability: float = 0.0
    boolean: bool = False  # the key takes true or false: values 1 and 0 stand for them

    def value(self, u, case_index):
        """The value for a case, from its uniform number u in [0, 1)."""
        if self.kind == "normal":
            u = u + _HALF_ULP
            if self.truncation is not None:
                p_low = _STANDARD_NORMAL.cdf(-self.truncation)
                u = p_low + u * (1.0 - 2.0 * p_low)
            return self.center + self.sigma * _STANDARD_NORMAL.inv_cdf(u)
        if self.kind == "uniform":
            return self.low + (self.high - self.low) * u
        if self.kind == "probability":
            return 1.0 if u < self.probability else 0.0
        return self.values[case_index % len(self.values)]

    def parameter(self, value):
        """A value as the parameter file takes it: true or false for a true-or-false key."""
        return bool(value) if self.boolean else value

    def describe(self):
        """The distribution as resolved against the base file, for the summary."""
        if self.kind == "normal":
            return {"distribution": "normal", "mean": self.center, "sigma": self.sigma,
                    "truncation[sigma]": self.truncation}
        if self.kind == "uniform":
            return {"distribution": "uniform", "low": self.low, "high": self.high}
        if self.kind == "probability":
            return {"distribution": "probability", "probability": self.probability}
        return {"distribution": "list", "values": [self.parameter(v) for v in self.values]}


def case_values(seed, case_index, dispersions):
    """The sampled values of one case, one per dispersion in list order: a float, or a file
    name for a list of them."""
    stream = np.random.Generator(
        np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(case_index,))))
    uniforms = stream.random(len(dispersions))
    values = (d.value(float(u), case_index) for d, u in zip(dispersions, uniforms))
    return [v if isinstance(v, str) else float(v) for v in values]
