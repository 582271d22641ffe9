"""Where people are: the population density [people/km²] at a point, from a gridded map in
longitude and latitude (GeoTIFF or ESRI ASCII grid, the formats of the public gridded-population
data sets, read with rasterio) or, where no map is given, from the country averages of the
Natural Earth country shapes that the coast comes from (each country's population estimate over
its area, zero at sea).

Cell areas are those of the WGS84 ellipsoid between two parallels and two meridians, in closed
form (the area of a zone of the ellipsoid, e.g. Snyder, "Map projections: a working manual",
USGS PP 1395 (1987), eq. 3-12).
"""

import math
import pathlib
from dataclasses import dataclass

import numpy as np

from .. import files
from ..earth.geo import WGS84_A, WGS84_E2

COUNTRIES = "countries"  # the name that asks for the country averages
UNITS = {"per-km2": "people per km²", "per-cell": "people per cell"}
_WGS84_B2 = WGS84_A * WGS84_A * (1.0 - WGS84_E2)  # polar radius squared [m²]
_E = math.sqrt(WGS84_E2)


class PopulationError(ValueError):
    """A population map that cannot be read or used; the message names the file."""


def _zone_q(lat_deg):
    """q of the ellipsoid's zone area at a latitude: the zone from the equator to it covers
    π b² q per 2π of longitude."""
    s = np.sin(np.radians(lat_deg))
    return (s / (1.0 - WGS84_E2 * s * s)
            + np.log((1.0 - _E * s) / (1.0 + _E * s)) / (-2.0 * _E))


def cell_area_km2(lat_south, lat_north, width_deg):
    """Area [km²] of the ellipsoid between two parallels and two meridians width_deg apart."""
    return (0.5 * _WGS84_B2 * np.radians(width_deg)
            * (_zone_q(lat_north) - _zone_q(lat_south)) / 1e6)


@dataclass
class Grid:
    """A map of cells in longitude and latitude: west and south edges ascending."""

    name: str
    lon_edges: np.ndarray  # [deg], len = columns + 1
    lat_edges: np.ndarray  # [deg], len = rows + 1
    density: np.ndarray  # [people/km²], rows south to north; no-data cells hold 0
    nodata_cells: int  # cells the file marks as no data (water in most maps), taken as 0

    @property
    def wraps(self):
        """Whether the grid goes all the way round in longitude."""
        return self.lon_edges[-1] - self.lon_edges[0] >= 360.0 - 1e-9

    def cells(self, lat, lon):
        """(row, column) of each point, -1 where the map does not cover it."""
        lat, lon = np.asarray(lat, dtype=float), np.asarray(lon, dtype=float)
        west = self.lon_edges[0]
        lon = west + np.mod(lon - west, 360.0)  # the grid's own longitudes
        row = np.searchsorted(self.lat_edges, lat, side="right") - 1
        column = np.searchsorted(self.lon_edges, lon, side="right") - 1
        # A point on the north edge or the east edge belongs to the last cell.
        row = np.where(lat == self.lat_edges[-1], len(self.lat_edges) - 2, row)
        column = np.where(lon == self.lon_edges[-1], len(self.lon_edges) - 2, column)
        outside = ((row < 0) | (row >= len(self.lat_edges) - 1) | (column < 0)
                   | (column >= len(self.lon_edges) - 1))
        return np.where(outside, -1, row), np.where(outside, -1, column)

    def density_at(self, lat, lon):
        """(density [people/km²], covered) at each point: 0 where the map does not cover it."""
        row, column = self.cells(lat, lon)
        covered = row >= 0
        density = np.where(covered, self.density[np.maximum(row, 0), np.maximum(column, 0)],
                           0.0)
        return density, covered

    def place(self, lat, lon):
        """A name for the cell of a point: its centre."""
        row, column = (int(i) for i in self.cells(lat, lon))
        if row < 0:
            return "outside the map"
        centre_lat = 0.5 * (self.lat_edges[row] + self.lat_edges[row + 1])
        centre_lon = 0.5 * (self.lon_edges[column] + self.lon_edges[column + 1])
        return f"cell at {centre_lat:.4f} deg, {centre_lon:.4f} deg"

    def key(self, lat, lon):
        """The cell of each point as one integer, -1 outside: the risk is summed by it."""
        row, column = self.cells(lat, lon)
        return np.where(row >= 0, row * (len(self.lon_edges) - 1) + column, -1)

    def max_density(self):
        return float(self.density.max()) if self.density.size else 0.0


def read_grid(path, units):
    """The map of a GeoTIFF or ESRI ASCII grid file in longitude and latitude; units "per-km2"
    (people per km²) or "per-cell" (people in each cell)."""
    if units not in UNITS:
        raise PopulationError(f"population units {units!r}: must be one of "
                              + ", ".join(UNITS) + f" ({', '.join(UNITS.values())})")
    path = pathlib.Path(path)
    try:
        files.check(path)
    except OSError as error:
        raise PopulationError(f"population map {path}: {error.strerror}") from None
    import rasterio
    import rasterio.errors
    try:
        with rasterio.open(path) as source:
            if source.count < 1:
                raise PopulationError(f"population map {path}: holds no band of values")
            transform, crs = source.transform, source.crs
            values = source.read(1, masked=True)
    except rasterio.errors.RasterioError as error:
        raise PopulationError(f"population map {path}: cannot read it as a grid: {error}") \
            from None
    if crs is not None and not crs.is_geographic:
        raise PopulationError(f"population map {path}: its coordinates are projected "
                              f"({crs.to_string()}); reproject it to longitude and latitude "
                              "(EPSG:4326) first")
    if transform.b != 0.0 or transform.d != 0.0:
        raise PopulationError(f"population map {path}: its grid is rotated; only grids along "
                              "meridians and parallels are read")
    width, height = transform.a, transform.e  # [deg] of a cell; height < 0 for north up
    rows, columns = values.shape
    lon_edges = transform.c + width * np.arange(columns + 1)
    lat_edges = transform.f + height * np.arange(rows + 1)
    if not (width > 0.0 and height != 0.0):
        raise PopulationError(f"population map {path}: its cells have no size")
    if height < 0.0:  # rows from north to south: turn them round
        lat_edges, values = lat_edges[::-1], values[::-1]
    if lat_edges[0] < -90.0 - 1e-9 or lat_edges[-1] > 90.0 + 1e-9:
        raise PopulationError(
            f"population map {path}: its latitudes run from {lat_edges[0]:g} to "
            f"{lat_edges[-1]:g} deg, beyond +-90: it is not in longitude and latitude")
    if lon_edges[0] < -180.0 - 1e-9 or lon_edges[-1] > 360.0 + 1e-9 or \
            lon_edges[-1] - lon_edges[0] > 360.0 + 1e-9:
        raise PopulationError(
            f"population map {path}: its longitudes run from {lon_edges[0]:g} to "
            f"{lon_edges[-1]:g} deg, which is not a range of longitudes")
    mask = np.ma.getmaskarray(values)
    data = np.ma.getdata(values).astype(float)
    bad = ~mask & ~(np.isfinite(data) & (data >= 0.0))
    if bad.any():
        row, column = (int(i) for i in np.argwhere(bad)[0])
        file_row = rows - 1 - row if height < 0.0 else row
        raise PopulationError(
            f"population map {path}: the cell in row {file_row + 1}, column {column + 1} holds "
            f"{data[row, column]:g}, not a count of people (mark cells without data with the "
            "file's no-data value)")
    data = np.where(mask, 0.0, data)
    if units == "per-cell":
        areas = cell_area_km2(lat_edges[:-1], lat_edges[1:], width)
        data = data / areas[:, None]
    return Grid(path.name, lon_edges, lat_edges, data, int(mask.sum()))


class Countries:
    """The country averages: each Natural Earth country's population estimate over its area on
    the ellipsoid, zero outside every country (at sea). The shapes are the low-resolution ones
    (1:110 million) that Debian's python3-geopandas ships: a coast whose vertices lie some
    60 km apart, and one density for a whole country, so cities, deserts and small islands are
    not seen."""

    name = "Natural Earth country averages"

    def __init__(self):
        import shapefile
        from shapely.geometry import shape
        from pyproj import Geod
        from ..earth.coast import natural_earth_path
        path = natural_earth_path()
        if path is None:
            raise PopulationError("no population map given, and the country shapes of the "
                                  "default (python3-geopandas, python3-pyshp) are not installed")
        geod = Geod(ellps="WGS84")
        self.countries = []
        with shapefile.Reader(str(path), encoding="latin-1") as shapes:
            fields = [f[0] for f in shapes.fields[1:]]
            for record, outline in zip(shapes.iterRecords(), shapes.iterShapes()):
                entry = dict(zip(fields, record))
                polygon = shape(outline.__geo_interface__)
                area = abs(geod.geometry_area_perimeter(polygon)[0])  # [m²] on WGS84
                density = entry["pop_est"] / (area / 1e6) if area > 0.0 else 0.0
                self.countries.append((entry["name"], density, polygon.bounds, polygon))

    def _which(self, lat, lon):
        """Index of the country of each point, -1 at sea."""
        from shapely import vectorized
        lat, lon = np.asarray(lat, dtype=float), np.asarray(lon, dtype=float)
        lon = np.mod(lon + 180.0, 360.0) - 180.0
        which = np.full(lat.shape, -1)
        for k, (_, _, (west, south, east, north), polygon) in enumerate(self.countries):
            near = ((which < 0) & (lat >= south) & (lat <= north) & (lon >= west)
                    & (lon <= east))
            if near.any():
                inside = vectorized.contains(polygon, lon[near], lat[near])
                which[np.flatnonzero(near)[inside]] = k
        return which

    def density_at(self, lat, lon):
        which = self._which(lat, lon)
        densities = np.array([c[1] for c in self.countries] + [0.0])
        return densities[which], np.ones(which.shape, dtype=bool)

    def place(self, lat, lon):
        k = int(self._which(np.array([lat]), np.array([lon]))[0])
        return "at sea" if k < 0 else self.countries[k][0]

    def key(self, lat, lon):
        return self._which(lat, lon)

    def max_density(self):
        return max(c[1] for c in self.countries)


def load(map_name, units=None):
    """The population of a map file (with its units), or the country averages for COUNTRIES."""
    if map_name == COUNTRIES:
        if units is not None:
            raise PopulationError(f"population units: the {COUNTRIES!r} default is in people "
                                  "per km² already: give no units with it")
        return Countries()
    if units is None:
        raise PopulationError(f"population map {map_name}: say whether its cells hold people "
                              f"per km² or people per cell (units {' or '.join(UNITS)})")
    return read_grid(map_name, units)
