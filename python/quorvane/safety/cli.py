"""quorvane-safety: the range safety of one run: the IIP trace of each powered flight against
each zone (when it enters and leaves, how close it comes), its coast crossings, and whether each
flight came down inside a zone. Prints the report and writes NAME_safety.json beside the run's
summary file."""

import json
import pathlib

from .. import command, files
from .. import run as runs
from .. import summary as summaries
from ..texts import printable
from ..trajectory import RunError
from . import casualty
from . import population as populations
from .trace import iip
from ..earth.zones import distinct, load_zone

SUFFIX = "_safety.json"


def run_safety(run, zones):
    """The safety section of a run read by quorvane.run.read_run: per flight its impact and
    whether it lies in each zone, and per powered flight its IIP trace's coast crossings and
    passages of each zone (zones.zone_passages)."""
    from ..earth.zones import zone_passages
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


def run_casualty(run, population, bodies, failure_probability):
    """The casualty expectation of one run: each flight's impact (the density under it x its
    casualty area) and each powered flight's IIP trace (casualty.trace_expectation)."""
    traces = {trace.flight: trace for trace in iip(run)}
    flights = []
    for flight, body in zip(run.flights, bodies):
        impact = flight.impact
        entry = {"flight": flight.label, "casualty_area_m2": body.area_m2,
                 "sheltering_factor": body.sheltering, "casualty_area_from": body.rule,
                 "impact_E_c": None, "impact_place": None, "iip_trace": None}
        if impact is not None:
            density, _ = population.density_at([impact.lat], [impact.lon])
            entry["impact_E_c"] = float(density[0]) * body.area_m2 * body.sheltering / 1e6
            entry["impact_place"] = population.place(impact.lat, impact.lon)
        if flight.label in traces:
            entry["iip_trace"] = casualty.trace_expectation(population, body,
                                                            traces[flight.label],
                                                            failure_probability)
        flights.append(entry)
    return {"population": population.name, "failure_probability": failure_probability,
            "flights": flights}


def casualty_report(section):
    lines = ["", f"casualty expectation over {section['population']}"]
    for entry in section["flights"]:
        parts = [f"casualty area {entry['casualty_area_m2']:.3g} m2"]
        if entry["impact_E_c"] is not None:
            parts.append(f"impact E_c {entry['impact_E_c']:.3g} ({entry['impact_place']})")
        trace = entry["iip_trace"]
        if trace is not None:
            parts.append(f"IIP trace E_c {trace['E_c_if_failing']:.3g} if it fails (equally "
                         f"likely at any time), {trace['E_c']:.3g} at failure probability "
                         f"{trace['failure_probability']:g}")
        lines.append(f"  {entry['flight']}: " + "; ".join(parts))
    return lines


def _bodies(args, run):
    """The Body of each of the run's flights, from the parameter file its summary names."""
    from ..mc.campaign import Flight
    from ..values import parse_json
    path = summaries.find(args.run_dir, args.name)
    if path is None:
        raise RunError("--population: the run has no summary file naming its parameter file")
    parameter_file = summaries.working_directory(path) / summaries.load(path)["parameter_file"]
    try:
        base = parse_json(files.read_text(parameter_file), str(parameter_file))
    except (OSError, ValueError) as error:
        raise RunError(f"{parameter_file}: cannot read the run's parameter file: {error}") \
            from None
    return casualty.bodies(base, [Flight(f.stage, f.is_dump) for f in run.flights])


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
    parser.add_argument("--population", metavar="MAP",
                        help="the casualty expectation of each impact and IIP trace over a "
                             "population map (a GeoTIFF or ESRI ASCII grid in longitude and "
                             f"latitude), or {populations.COUNTRIES!r} for the Natural Earth "
                             "country averages")
    parser.add_argument("--population-units", choices=sorted(populations.UNITS),
                        help="what the map's cells hold: people per km2 or people per cell")
    parser.add_argument("--failure-probability", type=float, metavar="P",
                        help="the chance that a powered flight fails, spread evenly over its "
                             "IIP trace (default 1: E_c given a failure)")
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
    zones = distinct(load_zone(z) for z in args.zone)
    run = runs.open_run(args.program, args.run_dir, args.name)
    labels = [flight.label for flight in run.flights]
    unknown = [name for name in args.flight if name not in labels]
    if unknown:
        raise RunError(f"--flight {unknown[0]!r}: {run.name} has no such flight (it has "
                       f"{', '.join(repr(label) for label in labels)})")
    safety = run_safety(run, zones)
    population = None
    failure = 1.0 if args.failure_probability is None else args.failure_probability
    if not 0.0 <= failure <= 1.0:
        raise RunError("--failure-probability: must lie from 0 to 1")
    if args.population is None and (args.population_units is not None
                                    or args.failure_probability is not None):
        raise RunError("--population-units and --failure-probability: give the map with "
                       "--population")
    if args.population is not None:
        try:
            population = populations.load(args.population, args.population_units)
            bodies = _bodies(args, run)
        except (populations.PopulationError, casualty.CasualtyError) as error:
            raise RunError(f"--population: {error}") from None
        safety["casualty expectation"] = run_casualty(run, population, bodies, failure)
    path = runs.output_dir(run) / f"{run.name}{SUFFIX}"
    text = json.dumps(safety, indent=1)
    try:
        files.write_text(path, text + "\n")
    except OSError as error:
        raise RunError(f"{path}: cannot write: {error.strerror}") from None
    lines = [] if args.json else report(safety) + (
        casualty_report(safety["casualty expectation"]) if "casualty expectation" in safety
        else []) + ["", str(path)]
    if args.figure is not None:
        import matplotlib
        matplotlib.use("Agg")
        from .figures import safety_map
        fig = safety_map(run, iip(run, land=True), zones, args.flight or None, population)
        try:
            files.save_figure(fig, args.figure, dpi=110, bbox_inches="tight")
        except OSError as error:
            raise RunError(f"{args.figure}: cannot write: {error.strerror}") from None
        lines.append(str(args.figure))
    print(text if args.json else "\n".join(map(printable, lines)))
