"""The figures of a quorvane run, one per topic (altitude, downrange and velocity against time,
the ascent's profile, dynamic pressure and Mach number, acceleration, mass and thrust, the ground
track on a world map, the descent under the parachutes), and their files."""

import math
from dataclasses import dataclass
from typing import Callable

import matplotlib

matplotlib.use("Agg")  # headless: files only, no display
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402
import numpy as np  # noqa: E402

from . import files  # noqa: E402
from .earth.coast import land  # noqa: E402
from . import run as runs  # noqa: E402
from . import summary as summaries  # noqa: E402
from .safety import trace as safety_trace  # noqa: E402
from .texts import plain  # noqa: E402
from .trajectory import RunError  # noqa: E402
from .texts import printable  # noqa: E402


def legend_label(flight):
    if flight.orbit is None:
        return flight.label
    return f"{flight.label} (orbit {summaries.orbit_size(flight.orbit)})"


def line_style(flight):
    return {"color": flight.colour, "linestyle": "--" if flight.is_dump else "-",
            "linewidth": 1.2 if flight.is_dump else 1.6, "label": plain(legend_label(flight))}


# A panel whose values all lie below this, in the panel's unit, holds nothing but round-off (a
# body-axis acceleration of 1e-15 g on a flight without side forces): it is drawn as zero.
ROUND_OFF = 1e-9
# Peak values of the flights further apart than this factor are drawn on a log scale, so that
# the smallest stage's curve is not a line along zero.
LOG_SPREAD = 30.0


@dataclass(frozen=True)
class Panel:
    """A panel of a figure against time: its label with unit, its value function of a flight,
    and whether it goes to a log scale when the flights' peak values differ by orders of
    magnitude."""

    label: str
    value: Callable
    log_when_spread: bool = False


def time_panels(flights, title, panels, panel_height=2.9):
    """A figure of stacked panels against time (Panel, or (label, value function) pairs), all
    on one time axis."""
    panels = [p if isinstance(p, Panel) else Panel(*p) for p in panels]
    height = panel_height * len(panels) + 0.6
    fig, axes = plt.subplots(len(panels), 1, sharex=True, figsize=(10, height), squeeze=False)
    fig.subplots_adjust(top=1 - 0.6 / height)  # the title's 0.6 in, however tall the figure
    axes = axes[:, 0]
    for ax, panel in zip(axes, panels):
        values = [np.asarray(panel.value(flight), dtype=float) for flight in flights]
        largest = max((np.nanmax(np.abs(v)) for v in values if v.size), default=0.0)
        round_off = largest < ROUND_OFF
        for flight, v in zip(flights, values):
            ax.plot(flight["time(s)"], np.zeros_like(v) if round_off else v,
                    **line_style(flight))
        if round_off:
            ax.set_ylim(-1, 1)
            ax.text(0.01, 0.9, f"every value below {ROUND_OFF:g} in size (round-off): drawn as "
                               f"0", transform=ax.transAxes, fontsize="small", va="top",
                    color="#555555")
        elif panel.log_when_spread and spread_wide(values):
            ax.set_yscale("log")  # zero values (an engine off) are left out
        ax.set_ylabel(panel.label)
        ax.grid(True, alpha=0.3)
    axes[-1].set_xlabel("time [s]")
    axes[0].legend(loc="best", fontsize="small")
    fig.suptitle(plain(title))
    return fig


def spread_wide(values):
    """Whether the positive peaks of the flights' values differ by more than LOG_SPREAD."""
    peaks = [float(np.nanmax(v)) for v in values if v.size and np.nanmax(v) > 0]
    return len(peaks) > 1 and max(peaks) > LOG_SPREAD * min(peaks)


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


def ascent_rows(flight):
    """The rows of a flight drawn against downrange: all of them, or up to its farthest point
    for a flight that goes around the Earth."""
    if folds_back(flight):
        return slice(0, int(np.argmax(flight["downrange(m)"])) + 1)
    return slice(None)


def ascent_extent(flights):
    """The downrange [m] the profile spans: that at the end of powered flight (the last row
    with thrust of any flight), or the first stage's whole flight when it comes down farther
    away without going around the Earth."""
    burn_ends = [f["time(s)"][f["thrust(N)"] > 0][-1] for f in flights
                 if np.any(f["thrust(N)"] > 0)]
    extent = 0.0
    if burn_ends:
        extent = max(float(np.max(f["downrange(m)"][f["time(s)"] <= max(burn_ends)],
                                  initial=0.0)) for f in flights)
    first = runs.first_flight(flights)
    if not folds_back(first):
        extent = max(extent, float(np.max(first["downrange(m)"])))
    return extent


def profile(flights, name=None):
    """Altitude against downrange over the ascent: to the end of powered flight, and the whole
    first-stage flight; a flight that goes around the Earth up to its farthest point."""
    extent = ascent_extent(flights) / 1000
    fig, ax = plt.subplots(figsize=(10, 6))
    for flight in flights:
        rows = ascent_rows(flight)
        ax.plot(flight["downrange(m)"][rows] / 1000, flight["altitude(m)"][rows] / 1000,
                **line_style(flight))
    mark_impacts(ax, flights, lambda i: None if i.downrange is None or
                 i.downrange / 1000 > extent * 1.05 else (i.downrange / 1000, i.alt / 1000))
    ax.plot([], [], marker="x", color="black", linestyle="none", label="impact point")
    if extent > 0:
        ax.set_xlim(0, extent * 1.05)
    ax.set_xlabel("downrange [km]")
    ax.set_ylabel("altitude [km]")
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize="small")
    ax.set_title(plain(("" if name is None else f"{name}: ") +
                       "altitude against downrange, ascent"))
    return fig


def openings(flight):
    """The parachute openings of a flight: (time [s], parachute name) of each."""
    return [(e["time_s"], e["parachute"]) for e in flight.events
            if e["event"] == "parachute opening"]


def descent(flights, name=None):
    """Altitude and descent rate against time of the flights that open parachutes, from the
    first trigger on; a dotted line at each opening, with its parachute's name."""
    recovered = [f for f in flights if openings(f)]
    fig, axes = plt.subplots(2, 1, sharex=True, figsize=(10, 6.4))
    for flight in recovered:
        first = min(e["time_s"] for e in flight.events if e["event"] in
                    summaries.PARACHUTE_EVENTS)
        rows = flight["time(s)"] >= first - 10.0
        time = flight["time(s)"][rows]
        axes[0].plot(time, flight["altitude(m)"][rows] / 1000, **line_style(flight))
        axes[1].plot(time, flight["vel_NED_Z(m/s)"][rows], **line_style(flight))
        for t, parachute in openings(flight):
            for ax in axes:
                ax.axvline(t, color=flight.colour, linestyle=":", linewidth=1.0)
            axes[1].text(t, 1.0, f" {printable(parachute)}", rotation=90, va="top",
                         ha="left", fontsize="small", color=flight.colour, parse_math=False,
                         transform=axes[1].get_xaxis_transform())
    axes[0].set_ylabel("altitude [km]")
    axes[1].set_ylabel("descent rate [m/s]")
    axes[1].set_yscale("log")
    axes[1].set_xlabel("time [s]")
    for ax in axes:
        ax.grid(True, alpha=0.3, which="both")
    axes[0].legend(loc="best", fontsize="small")
    fig.suptitle(("" if name is None else f"{name}: ") +
                 "descent under the parachutes (dotted: openings)")
    return fig


def broken_at_date_line(lon, lat):
    """Longitudes and latitudes [deg] with a gap where a track crosses the date line, so that no
    line is drawn across the whole map."""
    jumps = np.nonzero(np.abs(np.diff(lon)) > 180)[0] + 1
    return np.insert(lon, jumps, np.nan), np.insert(lat, jumps, np.nan)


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


def draw_map(ax, flights, inside=lambda lon, lat: True):
    """The land, each flight's track and instantaneous impact point track, the impact points
    (those inside) and the launch site on a map's axes."""
    polygons = land()
    if polygons is not None:
        # The coastlines are where the land meets the sea; country borders are not drawn.
        ax.set_facecolor("#eef3f8")
        ax.add_collection(PolyCollection(polygons, facecolors="#dedbd2", edgecolors="none",
                                         zorder=0), autolim=False)
    for k, flight in enumerate(flights):
        # A later flight starts on an earlier one's track: each is drawn narrower and above
        # the one before, so that the stage 1 track shows as a band under the others.
        style = line_style(flight)
        style.update(zorder=2 + k * 0.01, linewidth=max(style["linewidth"], 4.4 - 1.1 * k))
        ax.plot(*broken_at_date_line(flight["lon(deg)"], flight["lat(deg)"]), **style)
        ax.plot(*broken_at_date_line(flight["IIP_lon(deg)"], flight["IIP_lat(deg)"]),
                color=style["color"], linestyle=":", linewidth=1.0, alpha=0.8)
    mark_impacts(ax, flights, lambda i: (i.lon, i.lat) if inside(i.lon, i.lat) else None)
    lat, lon, _ = runs.launch_site(flights)
    ax.plot(lon, lat, marker="*", markersize=14, color="black", linestyle="none",
            label="launch site", clip_on=False, zorder=3)
    # The graticule.
    ax.grid(True, color="#8a96a3", alpha=0.35, linewidth=0.6)


def regional_aspect(ax, lats):
    """Degrees of longitude shrink with the cosine of the latitude."""
    middle = (np.nanmin(lats) + np.nanmax(lats)) / 2
    ax.set_aspect(1 / max(math.cos(math.radians(middle)), 0.2), adjustable="datalim")


def launch_area(flights):
    """(lon_min, lon_max, lat_min, lat_max) [deg] of the area around the launch site: stage 1's
    track and the impact points within 20 deg of the site, with a margin."""
    first = runs.first_flight(flights)
    lat0, lon0, _ = runs.launch_site(flights)
    lons, lats = list(first["lon(deg)"]), list(first["lat(deg)"])
    for flight in flights:
        i = flight.impact
        if i and abs(i.lat - lat0) < 20 and abs(i.lon - lon0) < 20:
            lons.append(i.lon)
            lats.append(i.lat)
    margin = max(np.ptp(lons), np.ptp(lats), 2.0) * 0.15
    return (min(lons) - margin, max(lons) + margin, min(lats) - margin, max(lats) + margin)


def ground_track(flights, name=None, traces=None):
    fig, ax = plt.subplots(figsize=(12, 6))
    draw_map(ax, flights)
    ax.plot([], [], color="gray", linestyle=":", label="instantaneous impact point")
    if traces:
        draw_iip_traces(ax, flights, traces)
    ax.plot([], [], marker="x", color="black", linestyle="none", label="impact point")
    lons = np.concatenate([f["lon(deg)"] for f in flights])
    lats = np.concatenate([f["lat(deg)"] for f in flights])
    if np.nanmax(lons) - np.nanmin(lons) > 90:
        # An orbital flight: the whole map, in plate carree, and the launch area beside it,
        # where the first flights are too close together to tell apart on the whole map.
        ax.set_xlim(-180, 180)
        ax.set_ylim(-90, 90)
        ax.set_xticks(range(-180, 181, 30))
        ax.set_yticks(range(-90, 91, 30))
        ax.set_aspect(1, adjustable="box")
        west, east, south, north = launch_area(flights)
        zoom = ax.inset_axes([1.03, 0.0, 0.3, 0.55])
        draw_map(zoom, flights, lambda lon, lat: west <= lon <= east and south <= lat <= north)
        zoom.set_xlim(west, east)
        zoom.set_ylim(south, north)
        regional_aspect(zoom, [south, north])
        zoom.set_title("launch area", fontsize="small")
        zoom.tick_params(labelsize="x-small")
        _, connectors = ax.indicate_inset_zoom(zoom, edgecolor="#555555")
        for line in connectors:  # the frame on the map says where; lines would cross it
            line.set_visible(False)
    else:
        regional_aspect(ax, lats)
    ax.set_xlabel("longitude [deg]")
    ax.set_ylabel("latitude [deg]")
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1), fontsize="small")
    ax.set_title(plain(("" if name is None else f"{name}: ") +
                       "ground track and instantaneous impact point"))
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
        Panel("thrust [kN]", lambda f: f["thrust(N)"] / 1000, log_when_spread=True),
    ])
    yield "ground_track", ground_track(flights, name, traces)
    if any(openings(f) for f in flights):
        yield "descent", descent(flights, name)


def write_figures(run, out_dir, svg=False):
    """Writes the run's figures into out_dir as PNG (and SVG with svg), yielding each path once
    it is written; a RunError names a file or folder that cannot be written."""
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise RunError(f"{out_dir}: cannot create: {error.strerror}") from None
    for topic, fig in figures(run.flights, run.name, safety_trace.drawn_traces(run)):
        for suffix in (".png", ".svg") if svg else (".png",):
            path = out_dir / f"{run.name}_{topic}{suffix}"
            try:
                files.save_figure(fig, path, dpi=120, bbox_inches="tight")
            except OSError as error:
                raise RunError(f"{path}: cannot write: {error.strerror}") from None
            yield path
        plt.close(fig)
