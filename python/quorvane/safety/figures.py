"""The range-safety map of a run: ground tracks, the IIP trace of each powered flight, its coast
crossings, the zones and the impact points, on the land of the ground-track figure."""

import math

import numpy as np

from ..texts import plain



def zone_outline(zone):
    """(longitudes, latitudes) [deg] of a zone's edge: a polygon's exterior rings, or a circle
    traced by GeographicLib's direct geodesic problem every degree of azimuth."""
    if zone.shape is None:
        from geographiclib.geodesic import Geodesic
        points = [Geodesic.WGS84.Direct(zone.centre[0], zone.centre[1], azimuth,
                                        zone.radius_km * 1000.0) for azimuth in range(361)]
        return [([p["lon2"] for p in points], [p["lat2"] for p in points])]
    polygons = getattr(zone.shape, "geoms", [zone.shape])
    return [tuple(np.asarray(p.exterior.coords).T) for p in polygons]


def safety_map(run, traces, zones, flights=None):
    """A matplotlib figure of the run's range safety around `flights` (names; default all the
    powered ones): their ground tracks and IIP traces, the zones and the impact points."""
    import matplotlib.pyplot as plt
    from matplotlib.collections import PolyCollection
    from ..plot import broken_at_date_line, land, line_style
    wanted = set(flights or [t.flight for t in traces])
    fig, ax = plt.subplots(figsize=(10, 7))
    polygons = land()
    if polygons is not None:
        ax.set_facecolor("#eef3f8")
        ax.add_collection(PolyCollection(polygons, facecolors="#dedbd2", edgecolors="#b5b0a4",
                                         linewidths=0.5, zorder=0), autolim=False)
    lats, lons = [], []
    for flight in run.flights:
        if flight.label not in wanted:
            continue
        style = line_style(flight)
        style.update(linewidth=0.9, alpha=0.6, label=f"{style['label']}: ground track")
        ax.plot(*broken_at_date_line(flight["lon(deg)"], flight["lat(deg)"]), **style)
        lats.append(flight["lat(deg)"])
        lons.append(flight["lon(deg)"])
        if flight.impact is not None:
            ax.plot(flight.impact.lon, flight.impact.lat, marker="x", markersize=10, mew=2,
                    color=flight.colour, linestyle="none", zorder=4)
    colours = {f.label: f.colour for f in run.flights}
    for trace in traces:
        if trace.flight not in wanted:
            continue
        colour = colours.get(trace.flight, "black")
        ax.plot(*broken_at_date_line(trace.longitude_deg, trace.latitude_deg), color=colour,
                linestyle="-.", linewidth=2.2)
        # Times along the trace, a label wherever it has moved on by a tenth of its length.
        lat, lon = trace.latitude_deg, trace.longitude_deg
        spacing = 0.1 * np.nansum(np.hypot(np.diff(lat), np.diff(lon)))
        last = None
        for k in range(len(trace.time_s)):
            if not math.isfinite(lat[k]):
                continue
            if last is None or math.hypot(lat[k] - lat[last], lon[k] - lon[last]) >= spacing:
                ax.plot(lon[k], lat[k], marker="o", markersize=3, color=colour, zorder=4)
                ax.annotate(f"{trace.time_s[k]:.0f} s", (lon[k], lat[k]), fontsize=8,
                            color=colour, xytext=(0, -12), textcoords="offset points",
                            ha="center")
                last = k
        for _, lat, lon, _ in trace.land_crossings:
            ax.plot(lon, lat, marker="D", markersize=6, color=colour, markeredgecolor="black",
                    linestyle="none", zorder=4)
        lats.append(trace.latitude_deg)
        lons.append(trace.longitude_deg)
    for zone in zones:
        for x, y in zone_outline(zone):
            ax.fill(x, y, facecolor="#d62728", alpha=0.15, edgecolor="#d62728", linewidth=1.2)
            lats.append(np.asarray(y))
            lons.append(np.asarray(x))
    ax.plot([], [], color="gray", linestyle="-.", label="IIP trace (vacuum fall)")
    ax.plot([], [], marker="x", color="black", linestyle="none", label="impact point")
    if zones:
        ax.fill([], [], facecolor="#d62728", alpha=0.15, edgecolor="#d62728",
                label=plain(", ".join(z.name for z in zones)))
    lat, lon = np.concatenate(lats), np.concatenate(lons)
    margin = 0.05 * max(np.nanmax(lon) - np.nanmin(lon), np.nanmax(lat) - np.nanmin(lat), 0.5)
    ax.set_xlim(np.nanmin(lon) - margin, np.nanmax(lon) + margin)
    ax.set_ylim(np.nanmin(lat) - margin, np.nanmax(lat) + margin)
    middle = (np.nanmin(lat) + np.nanmax(lat)) / 2
    ax.set_aspect(1 / max(math.cos(math.radians(middle)), 0.2), adjustable="datalim")
    ax.grid(True, color="#8a96a3", alpha=0.35, linewidth=0.6)
    ax.set_xlabel("longitude [deg]")
    ax.set_ylabel("latitude [deg]")
    ax.legend(loc="best", fontsize="small")
    ax.set_title(plain(f"{run.name}: IIP trace of {', '.join(sorted(wanted))}"))
    return fig


