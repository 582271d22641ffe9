"""quorvane-safety: the range safety of one run: the IIP trace of each powered flight against
each zone (when it enters and leaves, how close it comes), its coast crossings, and whether each
flight came down inside a zone. Prints the report and writes NAME_safety.json beside the run's
summary file."""

import json
import pathlib

from .. import command, files
from .. import run as runs
from ..texts import printable
from ..trajectory import RunError
from .trace import iip
from .zones import load_zone

SUFFIX = "_safety.json"


def run_safety(run, zones):
    """The safety section of a run read by quorvane.run.read_run: per flight its impact and
    whether it lies in each zone, and per powered flight its IIP trace's coast crossings and
    passages of each zone (zones.zone_passages)."""
    from .zones import zone_passages
    traces = {trace.flight: trace for trace in iip(run)}
    flights = []
    for flight in run.flights:
        impact = flight.impact
        entry = {"flight": flight.label,
                 "impact": None if impact is None else
                 {"latitude_deg": impact.lat, "longitude_deg": impact.lon, "time_s": impact.time},
                 "impact_inside": {z.name: None if impact is None else
                                   z.contains(impact.lat, impact.lon) for z in zones},
                 "iip_trace": None}
        trace = traces.get(flight.label)
        if trace is not None:
            entry["iip_trace"] = {
                "first_time_s": float(trace.time_s[0]), "last_time_s": float(trace.time_s[-1]),
                "land_crossings": [{"time_s": t, "latitude_deg": lat, "longitude_deg": lon,
                                    "crossing": what}
                                   for t, lat, lon, what in trace.land_crossings],
                "zones": [zone_passages(trace, z) for z in zones]}
        flights.append(entry)
    return {"name": run.name, "zones": [z.describe() for z in zones], "flights": flights}


def report(safety):
    """The report's lines."""
    lines = [f"{safety['name']}: range safety"] + [f"  zone {z}" for z in safety["zones"]]
    for flight in safety["flights"]:
        impact = flight["impact"]
        where = ("no impact" if impact is None else
                 f"impact {impact['latitude_deg']:.5f} deg, {impact['longitude_deg']:.5f} deg "
                 f"at {impact['time_s']:.1f} s")
        lines += ["", f"{flight['flight']}: {where}"]
        for zone, inside in flight["impact_inside"].items():
            if inside is not None:
                lines.append(f"  impact {'inside' if inside else 'outside'} {zone}")
        trace = flight["iip_trace"]
        if trace is None:
            continue
        lines.append(f"  IIP trace {trace['first_time_s']:.1f} s to {trace['last_time_s']:.1f} s")
        for c in trace["land_crossings"]:
            lines.append(f"    {c['crossing']} at {c['time_s']:.1f} s: "
                         f"{c['latitude_deg']:.4f} deg, {c['longitude_deg']:.4f} deg")
        for passage in trace["zones"]:
            times = sorted([(e[0], "enters") for e in passage["entries"]] +
                           [(e[0], "leaves") for e in passage["exits"]])
            closest = passage["closest_approach_km"]
            near = ("never comes down" if closest is None else
                    f"closest {closest:.3f} km at {passage['closest_time_s']:.1f} s")
            lines.append(f"    {passage['zone']}: " + ", ".join(
                [f"{what} {time:.1f} s" for time, what in times] + [near]))
    return lines


def main(argv=None):
    parser = command.parser(
        "quorvane-safety", "Range safety of a quorvane run: each powered flight's IIP trace "
                           "against zones and the coast, and each impact inside or outside.")
    runs.add_run_arguments(parser, optional=True)
    parser.add_argument("--zone", action="append", default=[], metavar="ZONE",
                        help="a GeoJSON polygon file or a circle \"LAT,LON,RADIUS km\" (may be "
                             "repeated)")
    parser.add_argument("--json", action="store_true", help="print the JSON instead")
    parser.add_argument("--figure", metavar="PNG", type=pathlib.Path,
                        help="also draw the map of the IIP traces and zones into this file")
    parser.add_argument("--flight", action="append", default=[], metavar="NAME",
                        help="the flights the figure shows (default: every powered one; may "
                             "be repeated)")
    return command.run(parser, check_run, argv)


def check_run(args):
    """Prints the run's safety report and writes its NAME_safety.json."""
    if args.figure is not None:
        if not args.figure.suffix:  # a PNG file, as matplotlib names one
            args.figure = args.figure.with_suffix(".png")
        from matplotlib.backend_bases import FigureCanvasBase
        kinds = FigureCanvasBase.get_supported_filetypes()
        if args.figure.suffix[1:].lower() not in kinds:
            raise RunError(f"--figure {args.figure}: the file's suffix must name a format of "
                           f"matplotlib: {', '.join('.' + kind for kind in sorted(kinds))}")
    zones = [load_zone(z) for z in args.zone]
    run = runs.open_run(args.program, args.run_dir, args.name)
    safety = run_safety(run, zones)
    path = runs.output_dir(run) / f"{run.name}{SUFFIX}"
    text = json.dumps(safety, indent=1)
    try:
        files.write_text(path, text + "\n")
    except OSError as error:
        raise RunError(f"{path}: cannot write: {error.strerror}") from None
    lines = [] if args.json else report(safety) + ["", str(path)]
    if args.figure is not None:
        import matplotlib
        matplotlib.use("Agg")
        from .figures import safety_map
        fig = safety_map(run, iip(run, land=True), zones, args.flight or None)
        try:
            files.save_figure(fig, args.figure, dpi=110, bbox_inches="tight")
        except OSError as error:
            raise RunError(f"{args.figure}: cannot write: {error.strerror}") from None
        lines.append(str(args.figure))
    print(text if args.json else "\n".join(map(printable, lines)))
