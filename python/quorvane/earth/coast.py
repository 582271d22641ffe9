"""The coast: the Natural Earth low-resolution (1:110 million) country shapes that Debian's
python3-geopandas ships (the package itself is not loaded), read with python3-pyshp. The land
crossings of the IIP traces, the maps and the default population all come from them."""

import functools
import importlib.util
import pathlib

import numpy as np


def natural_earth_path():
    """The shapefile of the country shapes, None when python3-geopandas or python3-pyshp is
    not installed."""
    spec = importlib.util.find_spec("geopandas")
    if spec is None or spec.origin is None or importlib.util.find_spec("shapefile") is None:
        return None
    path = (pathlib.Path(spec.origin).parent / "datasets" / "naturalearth_lowres" /
            "naturalearth_lowres.shp")
    return path if path.is_file() else None


@functools.lru_cache(maxsize=1)
def land():
    """The land as polygons of (longitude, latitude) [deg], None when the shapes are not
    installed."""
    path = natural_earth_path()
    if path is None:
        return None
    import shapefile
    polygons = []
    with shapefile.Reader(str(path)) as shapes:
        for shape in shapes.iterShapes():
            points = np.asarray(shape.points, dtype=float)
            bounds = list(shape.parts) + [len(points)]
            polygons += [points[start:end] for start, end in zip(bounds, bounds[1:])]
    return polygons
