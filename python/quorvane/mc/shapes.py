"""What the footprint's map (impacts.kml) and picture (footprint.png) draw alike: a colour per
flight and the outline of its k-sigma ellipses."""

import math

from ..run import DUMP_COLOURS, STAGE_COLOURS


def colours(flights):
    """One colour per flight, as the plot and map tools colour trajectories."""
    result, stages, dumps = {}, 0, 0
    for flight in flights:
        if flight.dump:
            result[flight.label] = DUMP_COLOURS[dumps % len(DUMP_COLOURS)]
            dumps += 1
        else:
            result[flight.label] = STAGE_COLOURS[stages % len(STAGE_COLOURS)]
            stages += 1
    return result


def ellipse_outline(entry, k, steps=120):
    """The k-sigma ellipse of a flight's summary entry as east-north offsets [km] from its mean
    point."""
    shape = entry[f"ellipse {k}-sigma"]
    a, b = shape["semi-major axis[km]"], shape["semi-minor axis[km]"]
    azimuth = math.radians(shape["orientation[deg]"])
    major = (math.sin(azimuth), math.cos(azimuth))  # (east, north) of the major axis
    minor = (math.cos(azimuth), -math.sin(azimuth))
    points = []
    for i in range(steps + 1):
        t = 2.0 * math.pi * i / steps
        u, v = a * math.cos(t), b * math.sin(t)
        points.append((u * major[0] + v * minor[0], u * major[1] + v * minor[1]))
    return points
