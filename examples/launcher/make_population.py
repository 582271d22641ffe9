#!/usr/bin/python3
"""Writes synthetic_population.asc beside this script: a SYNTHETIC population map for the
launcher's casualty expectation example. The sea east of the launch site is open ocean; this map
invents an island of some 600 km² at 37.97 N 149.86 E, about 25 km east of the first stage's
mean impact point, with a town on its western shore, so that the example has people to put at
risk. It is not data of any real place.

ESRI ASCII grid, 0.02 deg cells from 37.5 to 38.5 N and 149.0 to 150.5 E, people per km²; the
sea is the file's no-data value.
"""
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SOUTH, WEST, CELL, ROWS, COLUMNS = 37.5, 149.0, 0.02, 50, 75
NODATA = -9999


def density(lat, lon):
    """People per km² at a cell centre: rural land with a town, or None at sea."""
    if ((lat - 37.97) / 0.06) ** 2 + ((lon - 149.86) / 0.12) ** 2 > 1.0:
        return None
    town = 2500.0 * math.exp(-0.5 * (((lat - 37.96) / 0.02) ** 2 + ((lon - 149.80) / 0.02) ** 2))
    return round(30.0 + town)


def main():
    lines = [f"ncols {COLUMNS}", f"nrows {ROWS}", f"xllcorner {WEST}", f"yllcorner {SOUTH}",
             f"cellsize {CELL}", f"NODATA_value {NODATA}"]
    for row in range(ROWS):  # north first
        lat = SOUTH + (ROWS - row - 0.5) * CELL
        values = [density(lat, WEST + (column + 0.5) * CELL) for column in range(COLUMNS)]
        lines.append(" ".join(str(NODATA if v is None else v) for v in values))
    with open(os.path.join(HERE, "synthetic_population.asc"), "w", newline="\n") as file:
        file.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
