"""quorvane-report: a quorvane run at a glance (report.py); --json prints its summary file as it
is, --html writes its page (page/run.py)."""

import sys

from .. import command, files
from .. import run as runs
from .. import summary as summaries
from ..report import find_summary, report
from ..trajectory import RunError
from ..texts import printable


def main(argv=None):
    parser = command.parser(
        "quorvane-report", "Print a quorvane run's summary: per flight its start, events and end "
                           "(impact, or the state and orbit at its end time).")
    runs.add_run_arguments(parser, optional=True)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--json", action="store_true", help="print the summary file as it is")
    mode.add_argument("--html", action="store_true",
                      help="write the run's page, DIR/report.html: the tables and the figures "
                           "in one file")
    return command.run(parser, print_report, argv)


def print_report(args):
    """Prints the run's report, or its summary file with --json; writes its page with --html."""
    path = find_summary(args.run_dir, args.name)
    if args.json:
        try:
            data = files.read_bytes(path, files.DATA_LIMIT)
        except OSError as error:
            raise RunError(f"{path}: cannot read: {error.strerror}") from None
        sys.stdout.buffer.write(data)
        return
    if args.html:
        from ..page.run import write_run_page  # matplotlib, for the page's figures alone
        print(write_run_page(args.run_dir, args.name))
        return
    print("\n".join(map(printable, report(summaries.load(path)))))
