"""quorvane-import-eng: a motor file (eng.py) turned into a thrust table of the simulator, and
the stage keys that fly it printed as JSON."""

import json
import pathlib
import sys

from .. import command, files
from ..eng import EngError, keys, read_eng, thrust_table


def main(argv=None):
    parser = command.parser(
        "quorvane-import-eng",
        "Turn a solid motor's thrust curve (RASP .eng file) into a thrust table of the simulator "
        "and print the stage keys that fly it (initial mass, Isp, burn time) as JSON.")
    parser.add_argument("file", metavar="FILE.eng", type=pathlib.Path, help="the motor file")
    parser.add_argument("-o", "--output", type=pathlib.Path,
                        help="the thrust table to write (default: the motor file's name with "
                             ".csv, in the working directory)")
    parser.add_argument("--motor", help="the motor's name, when the file holds several")
    return command.run(parser, import_eng, argv)


def import_eng(args):
    """Writes the motor's thrust table and prints its keys."""
    motors = read_eng(args.file)
    if args.motor is not None:
        chosen = [m for m in motors if m.name == args.motor]
        if not chosen:
            raise EngError(f"{args.file}: no motor {args.motor!r} in it "
                           f"({', '.join(m.name for m in motors)})")
        motor = chosen[0]
    elif len(motors) > 1:
        raise EngError(f"{args.file}: several motors ({', '.join(m.name for m in motors)}); "
                       f"choose one with --motor")
    else:
        motor = motors[0]
    output = args.output or pathlib.Path(args.file.with_suffix(".csv").name)
    try:
        files.write_text(output, thrust_table(motor))
    except OSError as error:
        raise EngError(f"{output}: cannot write: {error.strerror}") from None
    json.dump(keys(motor, str(output)), sys.stdout, indent=4)
    print()
