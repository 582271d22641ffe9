"""quorvane-mc: the command line, on one machine or as the coordinator of an MPI job."""

import argparse
import dataclasses
import os
import shutil
import signal
import sys
import tempfile

from .. import command
from . import campaign as campaigns
from . import (cluster, footprint, precision, requirement, results, sensitivities, stopping,
               tornado)
from ..safety import casualty
from ..safety import population as populations
from ..safety import probability as zone_probability
from ..earth import zones
from ..texts import printable
from ..values import file_warnings
from .folder import FolderError, OutputFolder, naming
from .progress import Progress
from .runner import CaseRanges, Setup

USAGE_EPILOG = """\
Under mpirun, rank 0 coordinates and ranks 1 .. R-1 run one case at a time each, e.g.
  mpirun -np 16 quorvane-mc CAMPAIGN.json
Results: cases.csv, summary.json, footprint.png, sensitivity.png, report.html, impacts.kml in
the output directory.
"""


class UsageError(Exception):
    """A command line or set-up that cannot run; the message names the option or file."""


# Cases that run at once beyond this many per processor gain nothing, and hundreds of workers
# exhaust the machine's processes and descriptors first.
JOBS_PER_PROCESSOR = 4


def find_exe(built=None):
    """The simulator: $QUORVANE_EXE, else quorvane on PATH, else the one built with this
    command."""
    candidates = [os.environ.get("QUORVANE_EXE"), shutil.which("quorvane"), built]
    for candidate in candidates:
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    return None


def fast_temp_dir():
    """A memory-backed directory for case directories when there is one."""
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK | os.X_OK):
        return "/dev/shm"
    return tempfile.gettempdir()


def parse_keep(text, cases):
    """Case indices from "3,7,10-12"."""
    keep = []
    for part in filter(None, (p.strip() for p in text.split(","))):
        first, _, last = part.partition("-")
        try:
            low, high = int(first), int(last or first)
        except ValueError:
            raise UsageError(f"--keep: {part!r} is not a case index or range like 10-12") \
                from None
        if not 0 <= low <= high < cases:
            raise UsageError(f"--keep: {part!r} is not within the campaign's cases "
                             f"0 to {cases - 1}")
        keep.append((low, high))
    return CaseRanges(keep)


def check_output(output, force, campaign, unfinished=None):
    """Refuses an output directory that holds results already (those of a campaign that did
    not finish, `unfinished` says which), unless force is given; force never replaces a
    directory that holds the working directory or the campaign's files."""
    if not os.listdir(output):
        return
    if not force:
        what = (f"holds the results of a campaign that did not finish ({unfinished})"
                if unfinished else "exists and is not empty")
        raise UsageError(f"output directory {output} {what}: give --force to replace it, or "
                         f"another --output")
    inside = os.path.realpath(output) + os.sep
    for what, path in (("the working directory", os.getcwd()),
                       ("the campaign file", campaign.path),
                       ("the base parameter file", campaign.base_path)):
        if (os.path.realpath(path) + os.sep).startswith(inside):
            raise UsageError(f"--force: output directory {output} holds {what}; it is not "
                             f"replaced")


def arguments(argv):
    parser = command.parser(
        "quorvane-mc", "Dispersion campaign: flies the vehicle once per case with its parameters "
                       "drawn from their\ndistributions, and summarises the impact footprints and "
                       "the final orbit.",
        epilog=USAGE_EPILOG, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("campaign", metavar="CAMPAIGN.json", help="the campaign file")
    parser.add_argument("-j", "--jobs", type=int, default=None,
                        help="cases run at the same time on this machine (default: all cores)")
    parser.add_argument("-o", "--output", metavar="DIR",
                        help="output directory (default: the campaign's \"output\",\n"
                             "else ./NAME_mc for CAMPAIGN NAME.json)")
    parser.add_argument("-f", "--force", action="store_true",
                        help="replace the output directory whole when it is not empty")
    parser.add_argument("-n", "--cases", type=int, metavar="N",
                        help="fly N cases instead of the campaign file's number")
    parser.add_argument("-p", "--precision", type=float, metavar="P",
                        help="fly cases until every landing flight's mean impact point, 3-sigma\n"
                             "axes and CEP are known to a relative standard error below P\n"
                             "(e.g. 0.02), or the campaign's cases are flown")
    parser.add_argument("-r", "--requirement", action="append", default=[], metavar="TEXT",
                        help="check a requirement on a footprint by order statistics, e.g.\n"
                             f"{requirement.EXAMPLE.replace('%', '%%')}\n(may be repeated)")
    parser.add_argument("--zone", action="append", default=[], metavar="ZONE",
                        help="count the impacts inside a zone: a GeoJSON polygon file or a "
                             "circle \"LAT,LON,RADIUS km\" (may be repeated; adds to the "
                             "campaign file's \"zones\"). A requirement may name a zone:\n"
                             f"{zone_probability.EXAMPLE.replace('%', '%%')}")
    parser.add_argument("--population", metavar="MAP",
                        help="take the casualty expectation E_c of every flight over a population"
                             "\nmap: a GeoTIFF or ESRI ASCII grid in longitude and latitude, or "
                             f"\n{populations.COUNTRIES!r} for the Natural Earth country averages "
                             "(replaces\nthe campaign file's \"population\"). A requirement may "
                             "bound it:\n" + casualty.EXAMPLE.replace('%', '%%'))
    parser.add_argument("--population-units", choices=sorted(populations.UNITS),
                        help="what the map's cells hold: people per km2 or people per cell")
    parser.add_argument("-s", "--sensitivity", type=int, metavar="N",
                        help="fly a Saltelli design of N base samples, N (k + 2) cases for k\n"
                             "dispersions, for Sobol indices of every result")
    parser.add_argument("--keep", metavar="CASES", default="",
                        help="keep the trajectory files of these cases, e.g. 0,5,10-12")
    parser.add_argument("--engine", choices=("in-process", "program"), default="in-process",
                        help="how cases fly: in this program's worker processes (default), or "
                             "by\nthe simulator program run once per case")
    parser.add_argument("--workdir", metavar="DIR",
                        help="where case directories are made (default: /dev/shm if present)")
    parser.add_argument("--quorvane", metavar="PATH",
                        help="the simulator program, for kept cases and --engine program\n"
                             "(default: $QUORVANE_EXE, PATH, the build tree)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    parser.add_argument("--strict", action="store_true",
                        help="end with an error on a warning of the campaign file's load (a key "
                             "given twice)")
    return parser.parse_args(argv)


def main(argv=None, simulator=None):
    """The command; simulator is the executable built with it, the last place to look."""
    args = arguments(argv)
    world = cluster.mpi_world()
    if world is not None and world.Get_rank() != 0:
        return cluster.mpi_worker(world, os.path.abspath(args.workdir or fast_temp_dir()),
                                  lambda: find_exe(simulator))
    hub = None if world is None else cluster.MpiHub(world)
    signum = signal.SIGTERM  # what stops the ranks still at work
    with stopping.on_signals():
        try:
            status = _coordinator(args, hub, simulator)
        except (campaigns.CampaignError, UsageError, FolderError) as error:
            command.error_line(error)
            status = 1
        except cluster.WorkerError as error:
            print(f"\nERROR: {error}", file=sys.stderr)
            status = 1
        except OSError as error:
            where = f"{error.filename}: " if error.filename else ""
            print(file=sys.stderr)  # below the progress line
            command.error_line(f"{where}{error.strerror or error}")
            status = 1
        except stopping.Stopped as stop:
            print(f"\nquorvane-mc: stopped by {stop}: workers stopped, work directories "
                  f"removed{stop.note}", file=sys.stderr)
            status, signum = stop.exit_status, stop.signum
        # Ranks still at work, or still waiting for the set-up, are released; any that do
        # not stop in time end with the job.
        if hub is not None and not hub.release(signum):
            world.Abort(status or 1)
    return status


def _coordinator(args, hub, simulator):
    with file_warnings(args.strict, campaigns.CampaignError):
        campaign = campaigns.load(args.campaign)
    if args.cases is not None:
        if args.cases < 1:
            raise UsageError("--cases: must be at least 1")
        campaign = dataclasses.replace(campaign, cases=args.cases)
    if args.sensitivity is not None:
        if args.cases is not None or args.precision is not None:
            raise UsageError("--sensitivity sets the cases itself: give it without --cases and "
                             "--precision")
        try:
            sensitivities.check_design(args.sensitivity, len(campaign.dispersions))
        except sensitivities.SensitivityError as error:
            raise UsageError(str(error)) from None
        if len(campaign.dispersions) == 1:
            print(f"quorvane-mc: --sensitivity: {sensitivities.ONE_INPUT}; the design's cases "
                  f"give its regression coefficients", file=sys.stderr)
        campaign = dataclasses.replace(campaign, cases=sensitivities.design_cases(
            args.sensitivity, len(campaign.dispersions)))
    if hub is not None and args.jobs is not None:
        raise UsageError("--jobs applies to one machine; under mpirun every rank but 0 runs "
                         "one case at a time")
    processors = len(os.sched_getaffinity(0))
    jobs = args.jobs if args.jobs is not None else processors
    if jobs < 1:
        raise UsageError("--jobs: must be at least 1")
    if jobs > JOBS_PER_PROCESSOR * processors:
        print(f"quorvane-mc: --jobs {jobs} is more than this machine runs at once: capped at "
              f"{JOBS_PER_PROCESSOR * processors} ({JOBS_PER_PROCESSOR} per processor this "
              f"process may use)", file=sys.stderr)
        jobs = JOBS_PER_PROCESSOR * processors
    if args.precision is not None and not 0.0 < args.precision < 1.0:
        raise UsageError("--precision: must be a relative standard error above 0 and below 1, "
                         "e.g. 0.02")
    try:
        campaign.zones = zones.distinct(list(campaign.zones) +
                                        [zones.load_zone(z) for z in args.zone])
    except zones.ZoneError as error:
        raise UsageError(f"--zone: {error}") from None
    try:
        requirements = [zone_probability.parse(text, campaign.flights, zones=campaign.zones)
                        if zone_probability.is_zone_requirement(text)
                        else casualty.parse(text, campaign.flights)
                        if casualty.is_casualty_requirement(text)
                        else requirement.parse(text, campaign.flights)
                        for text in args.requirement]
    except (requirement.RequirementError, zones.ZoneError) as error:
        raise UsageError(f"--requirement: {error}") from None
    if args.population is not None:
        campaign.population = (args.population if args.population == populations.COUNTRIES
                               else os.path.abspath(args.population), args.population_units)
    elif args.population_units is not None:
        raise UsageError("--population-units: give the map with --population")
    if campaign.population is None and any(
            isinstance(r, casualty.CasualtyRequirement) for r in requirements):
        campaign.population = (populations.COUNTRIES, None)
    population = None
    if campaign.population is not None:
        try:
            population = populations.load(*campaign.population)
            bodies = casualty.bodies(campaign.base, campaign.flights)
        except (populations.PopulationError, casualty.CasualtyError) as error:
            raise UsageError(f"--population: {error}") from None
    keep = parse_keep(args.keep, campaign.cases)
    exe = None
    if args.quorvane is not None:
        exe = args.quorvane
        if not (os.path.isfile(exe) and os.access(exe, os.X_OK)):
            raise UsageError(f"--quorvane: {exe} is not an executable file")
    elif args.engine == "program" or keep.ranges:  # the program flies these cases
        exe = find_exe(simulator)
        if exe is None:
            raise UsageError("the simulator quorvane was not found: give --quorvane PATH or set "
                             "QUORVANE_EXE")
    temp_root = os.path.abspath(args.workdir or fast_temp_dir())
    if not os.path.isdir(temp_root):
        raise UsageError(f"--workdir: {temp_root} is not a directory")
    output = os.path.abspath(args.output or campaign.output)
    folder = OutputFolder(output)
    try:
        check_output(output, args.force, campaign, folder.unfinished())
        setup = (Setup if args.sensitivity is None else sensitivities.DesignSetup).of(
            campaign, args.engine, exe and os.path.abspath(exe), keep)
        painter = footprint.Painter()
        try:
            return _campaign(args, hub, campaign, setup, temp_root, folder, jobs, requirements,
                             painter, population and (population, bodies))
        finally:
            painter.close()
    finally:
        folder.release()


def _campaign(args, hub, campaign, setup, temp_root, folder, jobs, requirements, painter,
              casualties):
    output = folder.path
    work_dir = tempfile.mkdtemp(prefix="quorvane-mc-", dir=temp_root)
    pool = table = None
    try:
        if hub is None:  # the workers start while the base file flies, and wait for cases
            pool = cluster.LocalPool(setup, work_dir, campaign.base_dir,
                                     min(jobs, campaign.cases))
        runner = cluster.make_runner(setup, work_dir, campaign.base_dir)
        try:
            nominal = runner.run(None)
        finally:
            runner.close()
        if not nominal.ok:
            raise UsageError(f"{campaign.base_path}: the base file's own run fails, so every "
                             f"case would: {nominal.message}")
        try:
            if args.force:
                folder.clear()
            folder.start()
        except OSError as error:
            raise UsageError(f"output directory {output}: {error.strerror or error}") from None
        table = results.CaseTable(os.path.join(output, "cases.csv"), campaign, None
                                  if args.precision is None else
                                  precision.Precision(args.precision, campaign.flights))
        collector = sensitivities.Collector(campaign)
        progress = Progress(campaign.cases, enabled=not args.quiet)
        processing = [0, 0]  # the simulator's own time [ms], summed, and the cases that told it

        def on_result(result):
            if result.kept:
                results.keep_files(output, result)
                result.kept = []
            if result.processing_ms is not None:
                processing[0] += result.processing_ms
                processing[1] += 1
            table.add(result)
            collector.add(result)
            progress.total = table.end
            progress.update(table.done, table.failed)

        def on_idle():
            table.tick()
            progress.update(table.done, table.failed)

        if pool is not None:
            cluster.coordinate(pool, lambda: table.end, on_result, on_idle)
            pool.close()
            pool = None  # nothing left to stop on the way out
        else:
            hub.share_setup(setup, campaign.base_dir)
            cluster.coordinate(hub, lambda: table.end, on_result, on_idle)
        progress.finish()
        elapsed = progress.elapsed()
    except BaseException as error:
        if pool is not None:
            pool.close(stop=True)
        if isinstance(error, stopping.Stopped) and table is not None:
            error.note = f"; cases.csv holds the first {table.written} cases, in whole rows"
        raise
    finally:
        try:
            if table is not None:
                table.close()
        finally:
            shutil.rmtree(work_dir, ignore_errors=True)

    # The picture is drawn in the painter's process while this one writes the rest.
    summary = table.summary(nominal)
    cases = os.path.join(output, "cases.csv")
    counts = [entry["impacts"] for entry in summary["impacts"]]
    painter.start(os.path.join(output, "footprint.png"), campaign, summary, cases, counts)
    def impacts():
        return (points for _, points in results.impact_rows(cases, campaign))
    if campaign.zones:
        summary["zones"] = zone_probability.zone_probabilities(campaign.zones, impacts(),
                                                               campaign.flights)
    samples = None
    if casualties is not None:
        summary["casualty expectation"], samples = casualty.expectation(*casualties, impacts())
    summary["sensitivity"] = sensitivities.of_campaign(collector, summary, args.sensitivity)
    painter.draw(tornado.sensitivity_png, os.path.join(output, "sensitivity.png"),
                 summary["sensitivity"])
    if requirements:
        summary["requirements"] = [
            zone_probability.check(r, impacts(), campaign.flights)
            if isinstance(r, zone_probability.ZoneRequirement)
            else casualty.check(r, samples)
            if isinstance(r, casualty.CasualtyRequirement)
            else requirement.check(r, impacts(), summary) for r in requirements]
    results.write_summary(os.path.join(output, "summary.json"), summary)
    painter.page(output, summary)
    points = results.read_impacts(cases, campaign, counts, footprint.MAX_POINTS)
    with naming(os.path.join(output, "impacts.kml")):
        footprint.impacts_kml(os.path.join(output, "impacts.kml"), campaign, summary, points)
    painter.finish()
    folder.finish()
    if not args.quiet:
        own = f"{processing[0] / processing[1]:.1f} ms" if processing[1] else "unknown"
        workers = f"{hub.workers} ranks" if hub is not None else f"--jobs {jobs}"
        print(f"quorvane-mc: {table.written} cases ({table.failed} failed) in {elapsed:.2f} s "
              f"on {workers}, {table.written / elapsed:.1f} cases/s; simulator's own time "
              f"{own} per case; results in {output}", file=sys.stderr)
        if "precision" in summary:
            print(f"quorvane-mc: {precision.describe(summary['precision'], table.written)}",
                  file=sys.stderr)
        for entry in summary.get("zones", []):
            print(f"quorvane-mc: {printable(zone_probability.describe_probability(entry))}",
                  file=sys.stderr)
        if "casualty expectation" in summary:
            section = summary["casualty expectation"]
            print(f"quorvane-mc: casualty expectation over {section['population']}",
                  file=sys.stderr)
            for entry in section["flights"] + [section["total"]]:
                print(f"quorvane-mc: {casualty.describe(entry)}", file=sys.stderr)
        for entry in summary.get("requirements", []):
            print(f"quorvane-mc: {printable(zone_probability.describe_requirement(entry))}",
                  file=sys.stderr)
        if args.sensitivity is not None:
            for entry in summary["sensitivity"]["results"]:
                print(f"quorvane-mc: {printable(entry['summary'])}", file=sys.stderr)
    return 0

