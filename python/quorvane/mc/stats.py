"""Footprint statistics: mean impact point, covariance, sigma ellipses and CEP, and scalar spreads.

Everything accumulates one case at a time in constant memory, so a campaign of any size is
summarised while its rows stream out. The impact moments are kept in ECEF, where a mean and a
covariance need no reference point; the covariance is then turned into the tangent plane at the
mean point, which the ECEF centroid defines (the centroid lies on that point's normal).
"""

import math

from ..earth import geo

# Probability that a two-dimensional normal falls inside its k-sigma ellipse: 1 - exp(-k^2 / 2).
ELLIPSE_PROBABILITY = {1: 1.0 - math.exp(-0.5), 3: 1.0 - math.exp(-4.5)}


class ImpactAccumulator:
    """Impact points of one flight over the cases, as sums of ECEF offsets [km] from the first."""

    def __init__(self):
        self.count = 0
        self.first = None
        self.sum = [0.0] * 3
        self.sum_sq = [[0.0] * 3 for _ in range(3)]

    def add(self, lat_deg, lon_deg):
        x = [c / 1000.0 for c in geo.ecef_from_geodetic(lat_deg, lon_deg)]
        if self.first is None:
            self.first = x
        d = [a - b for a, b in zip(x, self.first)]
        self.count += 1
        for i in range(3):
            self.sum[i] += d[i]
            for j in range(3):
                self.sum_sq[i][j] += d[i] * d[j]

    def mean_point(self):
        """(latitude, longitude) [deg] of the mean impact point, or None before any point."""
        if self.count == 0:
            return None
        c = [(f + s / self.count) * 1000.0 for f, s in zip(self.first, self.sum)]
        lat, lon, _ = geo.geodetic_from_ecef(*c)
        return lat, lon

    def covariance_east_north(self):
        """2x2 sample covariance [km2] of (east, north) at the mean point, None below 2 points."""
        if self.count < 2:
            return None
        n = self.count
        m = [s / n for s in self.sum]
        cov = [[(self.sum_sq[i][j] - n * m[i] * m[j]) / (n - 1) for j in range(3)]
               for i in range(3)]
        east, north = geo.east_north_axes(*self.mean_point())
        axes = (east, north)
        return [[sum(axes[a][i] * cov[i][j] * axes[b][j] for i in range(3) for j in range(3))
                 for b in range(2)] for a in range(2)]

    def summary(self):
        mean = self.mean_point()
        result = {"impacts": self.count,
                  "mean point": None if mean is None else {"lat[deg]": mean[0],
                                                           "lon[deg]": mean[1]}}
        cov = self.covariance_east_north()
        if cov is None:
            return result
        result.update(footprint(cov))
        return result


def footprint(cov):
    """Covariance, sigma ellipses and CEP of an east-north covariance [km2]."""
    semi_major, semi_minor, orientation = ellipse(cov)
    result = {"covariance east-north[km2]": cov,
              "sigma east[km]": math.sqrt(max(cov[0][0], 0.0)),
              "sigma north[km]": math.sqrt(max(cov[1][1], 0.0))}
    for k in (1, 3):
        result[f"ellipse {k}-sigma"] = {"semi-major axis[km]": k * semi_major,
                                        "semi-minor axis[km]": k * semi_minor,
                                        "orientation[deg]": orientation,
                                        "probability[-]": ELLIPSE_PROBABILITY[k]}
    result["cep[km]"] = cep(semi_major, semi_minor)
    return result


def ellipse(cov):
    """(semi-major, semi-minor, orientation) of the 1-sigma ellipse of an east-north covariance:
    the square roots of its eigenvalues [km], and the azimuth of the major axis [deg] clockwise
    from north in [0, 180)."""
    a, b, c = cov[0][0], cov[0][1], cov[1][1]
    half_trace = 0.5 * (a + c)
    radius = math.hypot(0.5 * (a - c), b)
    major, minor = half_trace + radius, max(half_trace - radius, 0.0)
    # The major axis makes the angle 0.5 atan2(2b, a - c) with east; azimuth is 90 deg minus it.
    angle_from_east = 0.5 * math.degrees(math.atan2(2.0 * b, a - c))
    orientation = (90.0 - angle_from_east) % 180.0
    return math.sqrt(major), math.sqrt(minor), orientation


def cep(sigma_major, sigma_minor, iterations=60):
    """Circular error probable [km] of a two-dimensional normal with these principal sigmas: the
    radius about the mean that holds half of it, to 3 sigma_major / 2^iterations (60: to the
    last digit).

    With x = s1 z1 and y = s2 z2, the probability within radius r is the integral over z1 of
    phi(z1) erf(sqrt(r^2 - s1^2 z1^2) / (s2 sqrt 2)); the substitution z1 = (r / s1) sin u makes
    the integrand smooth on [0, pi / 2], where the midpoint rule converges fast, for any ratio of
    the sigmas down to a footprint without width. r follows by bisection.
    """
    if sigma_major <= 0.0:
        return 0.0
    steps = 400
    du = 0.5 * math.pi / steps
    nodes = [(math.sin((k + 0.5) * du), math.cos((k + 0.5) * du)) for k in range(steps)]

    def probability(r):
        total = 0.0
        for sin_u, cos_u in nodes:
            z = r / sigma_major * sin_u
            width = r * cos_u / (sigma_minor * math.sqrt(2.0)) if sigma_minor > 0.0 else math.inf
            total += math.exp(-0.5 * z * z) * math.erf(width) * cos_u
        return 2.0 * total * du * r / sigma_major / math.sqrt(2.0 * math.pi)

    # The circle of radius 3 s1 holds the whole 3-sigma ellipse, so more than half.
    low, high = 0.0, 3.0 * sigma_major
    for _ in range(iterations):
        mid = 0.5 * (low + high)
        if probability(mid) < 0.5:
            low = mid
        else:
            high = mid
    return 0.5 * (low + high)


class ScalarAccumulator:
    """Count, mean, sample standard deviation, minimum and maximum (Welford's update)."""

    def __init__(self):
        self.count = 0
        self.mean = 0.0
        self.m2 = 0.0
        self.min = math.inf
        self.max = -math.inf

    def add(self, x):
        self.count += 1
        d = x - self.mean
        self.mean += d / self.count
        self.m2 += d * (x - self.mean)
        self.min = min(self.min, x)
        self.max = max(self.max, x)

    def summary(self):
        if self.count == 0:
            return {"count": 0}
        return {"count": self.count, "mean": self.mean,
                "sigma": math.sqrt(self.m2 / (self.count - 1)) if self.count > 1 else None,
                "min": self.min, "max": self.max}


class AngleAccumulator:
    """Count, circular mean and circular standard deviation of angles [deg]: an orbit's node or
    perigee may lie on either side of 0 deg, where an ordinary mean fails."""

    def __init__(self):
        self.count = 0
        self.sum_cos = 0.0
        self.sum_sin = 0.0

    def add(self, angle_deg):
        self.count += 1
        self.sum_cos += math.cos(math.radians(angle_deg))
        self.sum_sin += math.sin(math.radians(angle_deg))

    def summary(self):
        if self.count == 0:
            return {"count": 0}
        length = min(math.hypot(self.sum_cos, self.sum_sin) / self.count, 1.0)
        sigma = math.degrees(math.sqrt(-2.0 * math.log(length))) if length > 0.0 else None
        return {"count": self.count,
                "mean": math.degrees(math.atan2(self.sum_sin, self.sum_cos)) % 360.0,
                "circular sigma": sigma}
