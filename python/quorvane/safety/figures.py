"""The range-safety map of a run: ground tracks, the IIP trace of each powered flight, its coast
crossings, the zones and the impact points, on the land of the ground-track figure."""

import math

import numpy as np

ZONE_COLOUR = "#d62728"

from ..texts import plain


def safety_map(run, traces, zones, flights=None, population=None):
    """A matplotlib figure of the run's range safety around `flights` (names; default all the
    powered ones): their ground tracks and IIP traces, the zones and the impact points, over
    the population density where a population (quorvane.safety.population) is given. A run
    without a powered flight shows every flight's ground track and impact."""
    import matplotlib.pyplot as plt
    from matplotlib.collections import PolyCollection
    from ..earth.coast import land
    from ..plot import broken_at_date_line, line_style
    wanted = set(flights or [t.flight for t in traces] or [f.label for f in run.flights])
    with_traces = any(t.flight in wanted for t in traces)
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
        for x, y in zone.outline():
            ax.fill(x, y, facecolor=ZONE_COLOUR, alpha=0.15, edgecolor=ZONE_COLOUR, linewidth=1.2)
            lats.append(np.asarray(y))
            lons.append(np.asarray(x))
    if with_traces:
        ax.plot([], [], color="gray", linestyle="-.", label="IIP trace (vacuum fall)")
    ax.plot([], [], marker="x", color="black", linestyle="none", label="impact point")
    if zones:
        ax.fill([], [], facecolor=ZONE_COLOUR, alpha=0.15, edgecolor=ZONE_COLOUR,
                label=plain(", ".join(z.name for z in zones)))
    lat, lon = np.concatenate(lats), np.concatenate(lons)
    margin = 0.05 * max(np.nanmax(lon) - np.nanmin(lon), np.nanmax(lat) - np.nanmin(lat), 0.5)
    ax.set_xlim(np.nanmin(lon) - margin, np.nanmax(lon) + margin)
    ax.set_ylim(np.nanmin(lat) - margin, np.nanmax(lat) + margin)
    middle = (np.nanmin(lat) + np.nanmax(lat)) / 2
    ax.set_aspect(1 / max(math.cos(math.radians(middle)), 0.2), adjustable="datalim")
    if population is not None:
        ax.apply_aspect()  # the limits as drawn
        south, north = ax.get_ylim()
        _population_layer(fig, ax, population, *ax.get_xlim(), max(south, -90.0),
                          min(north, 90.0))
    ax.grid(True, color="#8a96a3", alpha=0.35, linewidth=0.6)
    ax.set_xlabel("longitude [deg]")
    ax.set_ylabel("latitude [deg]")
    ax.legend(loc="best", fontsize="small")
    shown = "IIP trace" if with_traces else "ground track"
    ax.set_title(plain(f"{run.name}: {shown} of {', '.join(sorted(wanted))}"))
    return fig




def _population_layer(fig, ax, population, west, east, south, north, pixels=160):
    """The population density [people/km²] over a box, on a logarithmic scale, under the rest."""
    from matplotlib.colors import LogNorm
    lat = np.linspace(south, north, pixels)
    lon = np.linspace(west, east, pixels)
    grid_lon, grid_lat = np.meshgrid(lon, lat)
    density, _ = population.density_at(grid_lat.ravel(), grid_lon.ravel())
    shown = np.ma.masked_less_equal(density.reshape(grid_lat.shape), 0.0)
    if shown.count():
        mesh = ax.pcolormesh(lon, lat, shown, shading="nearest", cmap="YlOrRd", zorder=1,
                             norm=LogNorm(vmin=max(shown.min(), 0.1), vmax=shown.max()))
        fig.colorbar(mesh, ax=ax, label="people per km²", shrink=0.7)


def population_figure(population, section, points):
    """A matplotlib figure of the population under each flight that puts people at risk: the
    density [people/km²] on a logarithmic scale around its impacts (grey dots), the places that
    carry most of its E_c marked. section: summary.json's "casualty expectation"; points: the
    impact points drawn, per flight label (quorvane.mc.results.read_impacts). None when no
    flight puts anyone at risk."""
    from matplotlib.figure import Figure
    risky = [e for e in section["flights"] if e["E_c"] > 0.0 or e["E_c_counts"] > 0.0]
    if not risky:
        return None
    fig = Figure(figsize=(5.0 * len(risky), 4.0), layout="constrained")
    axes = fig.subplots(1, len(risky), squeeze=False)[0]
    for ax, entry in zip(axes, risky):
        drawn = np.array([(lat, lon) for lat, lon, _ in points.get(entry["flight"], [])])
        spots = np.array([(s["latitude_deg"], s["longitude_deg"]) for s in entry["sources"]])
        both = np.vstack([a for a in (drawn, spots) if len(a)])
        centre_lon = both[0, 1]

        def near_centre(lon):  # longitudes within 180 deg of the first point: no jump at 180
            return np.mod(lon - centre_lon + 180.0, 360.0) - 180.0 + centre_lon
        lon_span = near_centre(both[:, 1])
        south, north = both[:, 0].min(), both[:, 0].max()
        west, east = lon_span.min(), lon_span.max()
        margin = 0.3 * max(north - south, east - west, 0.05)
        _population_layer(fig, ax, population, west - margin, east + margin, south - margin,
                          north + margin)
        if len(drawn):
            ax.plot(near_centre(drawn[:, 1]), drawn[:, 0], ".", color="0.35", markersize=2,
                    label="impacts")
        if len(spots):
            ax.plot(near_centre(spots[:, 1]), spots[:, 0], "x", color="navy",
                    label="most of its E_c")
        ax.set_title(f"{entry['flight']}: E_c {entry['E_c']:.2g}", fontsize=10)
        ax.set_xlabel("longitude [deg]")
        ax.set_ylabel("latitude [deg]")
        ax.legend(loc="upper right", fontsize=8)
        ax.set_aspect(1.0 / max(math.cos(math.radians(0.5 * (south + north))), 0.05))
    fig.suptitle(f"Population under the footprint: {section['population']}", fontsize=11)
    return fig
