"""quorvane-plot: figures of a quorvane run, one per topic, as PNG (and SVG with --svg).

RUN_DIR is the run's working directory (whose output/ holds the summary and trajectory files) or
that output directory itself. Figures go beside the trajectory files unless --out-dir says where.
"""

import functools
import importlib.util
import math
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")  # headless: files only, no display
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402
import numpy as np  # noqa: E402

from . import command  # noqa: E402
from . import run as runs  # noqa: E402
from . import summary as summaries  # noqa: E402
from .safety import trace as safety_trace  # noqa: E402
from .trajectory import RunError  # noqa: E402


def legend_label(flight):
    if flight.orbit is None:
        return flight.label
    return f"{flight.label} (orbit {summaries.orbit_size(flight.orbit)})"


def line_style(flight):
    return {"color": flight.colour, "linestyle": "--" if flight.is_dump else "-",
            "linewidth": 1.2 if flight.is_dump else 1.6, "label": legend_label(flight)}


def time_panels(flights, title, panels):
    """A figure of stacked panels against time; panels are (label with unit, value function)."""
    fig, axes = plt.subplots(len(panels), 1, sharex=True, figsize=(10, 2.9 * len(panels) + 0.6),
                             squeeze=False)
    axes = axes[:, 0]
    for ax, (ylabel, value) in zip(axes, panels):
        for flight in flights:
            ax.plot(flight["time(s)"], value(flight), **line_style(flight))
        ax.set_ylabel(ylabel)
        ax.grid(True, alpha=0.3)
    axes[-1].set_xlabel("time [s]")
    axes[0].legend(loc="best", fontsize="small")
    fig.suptitle(title)
    return fig


def mark_impacts(ax, flights, xy):
    """A cross at each impact point; xy gives its coordinates on the axes, or None. The crosses
    are drawn whole, also where they stand on an edge of the axes (an impact at altitude 0)."""
    for flight in flights:
        point = xy(flight.impact) if flight.impact else None
        if point is not None:
            ax.plot(*point, marker="x", markersize=9, mew=2, color=flight.colour,
                    linestyle="none", clip_on=False, zorder=3)


def folds_back(flight):
    """Whether the flight's downrange, the great-circle distance from the launch point, falls by
    more than 200 km after its largest value: a flight that goes around the Earth, whose altitude
    against downrange would fold back on itself."""
    downrange = flight["downrange(m)"]
    farthest = int(np.argmax(downrange))
    return downrange[farthest] - np.min(downrange[farthest:]) > 2e5


def profile(flights, name):
    """Altitude against downrange, or against time when a flight goes around the Earth."""
    around = any(folds_back(f) for f in flights)
    fig, ax = plt.subplots(figsize=(10, 6))
    for flight in flights:
        x = flight["time(s)"] if around else flight["downrange(m)"] / 1000
        ax.plot(x, flight["altitude(m)"] / 1000, **line_style(flight))
    if around:
        mark_impacts(ax, flights, lambda i: (i.time, i.alt / 1000))
    else:
        mark_impacts(ax, flights, lambda i: None if i.downrange is None else
                     (i.downrange / 1000, i.alt / 1000))
    ax.plot([], [], marker="x", color="black", linestyle="none", label="impact point")
    ax.set_xlabel("time [s]" if around else "downrange [km]")
    ax.set_ylabel("altitude [km]")
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize="small")
    ax.set_title(f"{name}: altitude against time (a flight goes around the Earth)" if around
                 else f"{name}: altitude against downrange")
    return fig


def broken_at_date_line(lon, lat):
    """Longitudes and latitudes [deg] with a gap where a track crosses the date line, so that no
    line is drawn across the whole map."""
    jumps = np.nonzero(np.abs(np.diff(lon)) > 180)[0] + 1
    return np.insert(lon, jumps, np.nan), np.insert(lat, jumps, np.nan)


@functools.lru_cache(maxsize=1)
def land():
    """The land as polygons of (longitude, latitude) [deg]: the Natural Earth low-resolution
    country shapes that Debian's python3-geopandas ships (the package itself is not loaded), read
    with python3-pyshp. None when either is not installed."""
    spec = importlib.util.find_spec("geopandas")
    if spec is None or spec.origin is None:
        return None
    path = (pathlib.Path(spec.origin).parent / "datasets" / "naturalearth_lowres" /
            "naturalearth_lowres.shp")
    try:
        import shapefile
    except ImportError:
        return None
    if not path.is_file():
        return None
    polygons = []
    with shapefile.Reader(str(path)) as shapes:
        for shape in shapes.iterShapes():
            points = np.asarray(shape.points, dtype=float)
            bounds = list(shape.parts) + [len(points)]
            polygons += [points[start:end] for start, end in zip(bounds, bounds[1:])]
    return polygons


def draw_iip_traces(ax, flights, traces):
    """The true IIP trace of each powered flight (quorvane.safety.iip), dash-dotted in the
    flight's colour, with a diamond where it crosses the coast."""
    colours = {getattr(f, "label", None): f.colour for f in flights}
    for trace in traces:
        colour = colours.get(trace.flight, "black")
        ax.plot(*broken_at_date_line(trace.longitude_deg, trace.latitude_deg), color=colour,
                linestyle="-.", linewidth=1.3)
        for _, lat, lon, _ in trace.land_crossings:
            ax.plot(lon, lat, marker="D", markersize=6, color=colour, markeredgecolor="black",
                    linestyle="none", zorder=3)
    ax.plot([], [], color="gray", linestyle="-.", label="IIP trace (vacuum fall)")
    if any(trace.land_crossings for trace in traces):
        ax.plot([], [], marker="D", color="gray", markeredgecolor="black", linestyle="none",
                label="IIP trace crosses the coast")


def ground_track(flights, name, traces=None):
    fig, ax = plt.subplots(figsize=(12, 6))
    polygons = land()
    if polygons is not None:
        # The coastlines are where the land meets the sea; country borders are not drawn.
        ax.set_facecolor("#eef3f8")
        ax.add_collection(PolyCollection(polygons, facecolors="#dedbd2", edgecolors="none",
                                         zorder=0), autolim=False)
    for flight in flights:
        style = line_style(flight)
        ax.plot(*broken_at_date_line(flight["lon(deg)"], flight["lat(deg)"]), **style)
        ax.plot(*broken_at_date_line(flight["IIP_lon(deg)"], flight["IIP_lat(deg)"]),
                color=style["color"], linestyle=":", linewidth=1.0, alpha=0.8)
    mark_impacts(ax, flights, lambda i: (i.lon, i.lat))
    lat, lon, _ = runs.launch_site(flights)
    ax.plot(lon, lat, marker="*", markersize=14, color="black", linestyle="none",
            label="launch site", clip_on=False, zorder=3)
    ax.plot([], [], color="gray", linestyle=":", label="IIP columns (flat ground)")
    if traces:
        draw_iip_traces(ax, flights, traces)
    ax.plot([], [], marker="x", color="black", linestyle="none", label="impact point")
    lons = np.concatenate([f["lon(deg)"] for f in flights])
    lats = np.concatenate([f["lat(deg)"] for f in flights])
    if np.nanmax(lons) - np.nanmin(lons) > 90:
        # An orbital flight: the whole map, in plate carree.
        ax.set_xlim(-180, 180)
        ax.set_ylim(-90, 90)
        ax.set_xticks(range(-180, 181, 30))
        ax.set_yticks(range(-90, 91, 30))
        ax.set_aspect(1, adjustable="box")
    else:
        # Degrees of longitude shrink with the cosine of the latitude.
        middle = (np.nanmin(lats) + np.nanmax(lats)) / 2
        ax.set_aspect(1 / max(math.cos(math.radians(middle)), 0.2), adjustable="datalim")
    ax.set_xlabel("longitude [deg]")
    ax.set_ylabel("latitude [deg]")
    # The graticule.
    ax.grid(True, color="#8a96a3", alpha=0.35, linewidth=0.6)
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1), fontsize="small")
    ax.set_title(f"{name}: ground track and instantaneous impact point")
    return fig


def figures(flights, name, traces=None):
    """(topic, figure) for every figure of the run; `traces`: the IIP traces to draw on the
    ground track, if any."""
    g = runs.STANDARD_GRAVITY
    yield "time", time_panels(flights, f"{name}: altitude, downrange and inertial velocity", [
        ("altitude [km]", lambda f: f["altitude(m)"] / 1000),
        ("downrange [km]", lambda f: f["downrange(m)"] / 1000),
        ("inertial velocity [m/s]", lambda f: f["inertial velocity(m/s)"]),
    ])
    yield "profile", profile(flights, name)
    yield "aero", time_panels(flights, f"{name}: dynamic pressure and Mach number", [
        ("dynamic pressure [kPa]", lambda f: f["dynamic pressure(Pa)"] / 1000),
        ("Mach number [-]", lambda f: f["Mach number"]),
    ])
    yield "acceleration", time_panels(flights, f"{name}: acceleration in body axes, gravity "
                                               f"excluded", [
        ("axial, body X [g]", lambda f: f["acc_Body_X(m/s)"] / g),
        ("body Y [g]", lambda f: f["acc_Body_Y(m/s)"] / g),
        ("body Z [g]", lambda f: f["acc_Body_Z(m/s)"] / g),
    ])
    yield "mass_thrust", time_panels(flights, f"{name}: mass and thrust", [
        ("mass [kg]", lambda f: f["mass(kg)"]),
        ("thrust [kN]", lambda f: f["thrust(N)"] / 1000),
    ])
    yield "ground_track", ground_track(flights, name, traces)


def main(argv=None):
    parser = command.parser(
        "quorvane-plot",
        "Draw the figures of a quorvane run: altitude, downrange and inertial velocity; altitude "
        "against downrange (against time for a flight around the Earth); dynamic pressure and "
        "Mach number; body-axis acceleration; mass and thrust; ground track on a world map.")
    runs.add_run_arguments(parser)
    parser.add_argument("-o", "--out-dir", type=pathlib.Path,
                        help="where to write the figures (default: beside the trajectory files)")
    parser.add_argument("--svg", action="store_true", help="write SVG files as well as PNG")
    return command.run(parser, draw, argv)


def draw(args):
    """Draws and writes the figures of the run."""
    run = runs.open_run(args.program, args.run_dir, args.name)
    if land() is None:
        print(f"{args.program}: no coastlines (python3-geopandas and python3-pyshp install "
              f"them): the ground track is drawn on the graticule alone", file=sys.stderr)
    name, flights = run.name, run.flights
    out_dir = args.out_dir or runs.output_dir(run)
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise RunError(f"{out_dir}: cannot create: {error.strerror}") from None
    for topic, fig in figures(flights, name, safety_trace.drawn_traces(run)):
        for suffix in (".png", ".svg") if args.svg else (".png",):
            path = out_dir / f"{name}_{topic}{suffix}"
            try:
                fig.savefig(path, dpi=120, bbox_inches="tight")
            except OSError as error:
                raise RunError(f"{path}: cannot write: {error.strerror}") from None
            print(path)
        plt.close(fig)
