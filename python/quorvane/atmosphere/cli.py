"""quorvane-import-atmosphere: a sounding, a CSV profile or a weather model's netCDF file turned
into the simulator's atmosphere table (one per ensemble member)."""

import pathlib

from .. import command
from .profile import AtmosphereError, write_table
from .readers import parse_time, read_csv_profile, read_netcdf, read_sounding

FORMATS = ("sounding", "csv", "netcdf")


def format_of(path):
    """The format a file's suffix suggests: .nc netCDF, .csv a CSV profile, else a sounding."""
    suffix = pathlib.Path(path).suffix.lower()
    return {".nc": "netcdf", ".nc4": "netcdf", ".csv": "csv"}.get(suffix, "sounding")


def import_atmosphere(file, output=None, file_format=None, latitude=None, longitude=None,
                      time=None):
    """Reads `file` and writes its atmosphere tables; returns [(path, profile)], one per member.
    `time` is a datetime or ISO 8601 text. A netCDF file needs the site; a sounding or a CSV
    profile is one place: it takes a latitude only for geopotential heights it gives none for."""
    file = pathlib.Path(file)
    file_format = file_format or format_of(file)
    if file_format not in FORMATS:
        raise AtmosphereError(f"unknown format {file_format!r} (one of {', '.join(FORMATS)})")
    if file_format == "netcdf":
        if latitude is None or longitude is None:
            raise AtmosphereError(f"{file}: a netCDF file needs the launch site "
                                  f"(--latitude and --longitude)")
        if isinstance(time, str):
            time = parse_time(time)
        profiles = read_netcdf(file, latitude, longitude, time)
    else:
        kind = "sounding" if file_format == "sounding" else "CSV profile"
        for option, value in (("longitude", longitude), ("launch time", time)):
            if value is not None:
                raise AtmosphereError(f"{file}: a {kind} is one place at one time: a {option} "
                                      f"({value}) is not taken")
        reader = read_sounding if file_format == "sounding" else read_csv_profile
        profiles = [reader(file, latitude)]
    output = pathlib.Path(output) if output else pathlib.Path(file.stem + "_atmosphere.csv")
    if len(profiles) == 1:
        paths = [output]
    else:
        paths = [output.with_name(f"{output.stem}_member{m:02d}{output.suffix}")
                 for m in range(len(profiles))]
    return [(write_table(p, path), p) for p, path in zip(profiles, paths)]


def main(argv=None):
    parser = command.parser(
        "quorvane-import-atmosphere",
        "Turn a radiosonde sounding (text list), a CSV profile or a weather model's "
        "pressure-level netCDF file into the simulator's atmosphere table; an ensemble file "
        "gives one table per member.")
    parser.add_argument("file", type=pathlib.Path, help="the sounding, profile or netCDF file")
    parser.add_argument("-o", "--output", type=pathlib.Path,
                        help="the table to write (default: FILE's name with _atmosphere.csv; "
                             "members add _memberNN)")
    parser.add_argument("--format", choices=FORMATS,
                        help="the file's format (default from its suffix: .nc netcdf, .csv csv, "
                             "else sounding)")
    parser.add_argument("--latitude", type=float,
                        help="launch site latitude [deg] (netCDF; a sounding without a station "
                             "latitude or a CSV profile of geopotential heights: the profile's)")
    parser.add_argument("--longitude", type=float, help="launch site longitude [deg] (netCDF)")
    parser.add_argument("--time", help="launch time, ISO 8601 UTC (netCDF with several times)")
    return command.run(parser, _import, argv)


def _import(args):
    written = import_atmosphere(args.file, args.output, args.format, args.latitude,
                                args.longitude, args.time)
    for path, profile in written:
        source = profile.source
        when = f" at {source['time']}" if "time" in source else ""
        member = f", member {source['member']}" if "member" in source else ""
        print(f"{path}: {profile.describe()}{when}{member} (read {source['levels']} levels of "
              f"{source['file']})")
