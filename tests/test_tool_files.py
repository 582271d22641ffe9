"""What every Python command does with the files around it: it writes no file through a link
and never blocks on a FIFO, reads only regular files of a bounded size, ends every failure in
one ERROR line, picks the run of a folder that holds several, and shows names from files as
written (no math text in a figure, no control character on the terminal)."""

import contextlib
import errno
import io
import json
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile
import unittest

import run_fixtures as fx
from quorvane import command, files
from test_tools import ENG_MOTOR, demo_summary, write_files

BIN = pathlib.Path(os.environ.get("QUORVANE_BIN", "build/bin"))
EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES", "examples"))
SOUNDING = EXAMPLES / "sounding" / "launch_day_sounding.txt"
TIMEOUT = 120  # [s]: a command blocked on a FIFO would never end
# The IIP traces of quorvane-safety and the flights of quorvane-target come from the binding,
# which a sanitizer build has not.
IN_PROCESS = os.environ.get("QUORVANE_NO_BINDING") != "1"
RUN_TOOLS = ("quorvane-report", "quorvane-plot", "quorvane-kml") + (
    ("quorvane-safety",) if IN_PROCESS else ())
# A zone around the demo run's stage 1 impact (31.09 N, 132.28 E).
ZONE = {"type": "Polygon", "coordinates": [[[132.0, 30.8], [132.6, 30.8], [132.6, 31.4],
                                            [132.0, 31.4], [132.0, 30.8]]]}


def run(program, *arguments, cwd=None):
    return subprocess.run([str(BIN / program), *map(str, arguments)], capture_output=True,
                          text=True, cwd=cwd, timeout=TIMEOUT, stdin=subprocess.DEVNULL)


def demo_run(directory):
    """The demo run of test_tools in `directory`, its summary under output/."""
    fx.write_summary(write_files(directory), demo_summary())
    return directory


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_files_"))
        self.addCleanup(shutil.rmtree, self.dir)

    def assert_one_error_line(self, result, *says):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("ERROR: "), lines[0])
        for text in says:
            self.assertIn(text, lines[0])


class WriterTest(Folder):
    def test_a_regular_file_is_replaced_and_anything_else_refused(self):
        outside = self.dir / "outside.txt"
        outside.write_text("kept\n")
        # (what stands at the path, made there, what the writer says or None when it writes)
        cases = [
            ("nothing", lambda path: None, None),
            ("an earlier file", lambda path: path.write_text("earlier\n"), None),
            ("a hard link to a file elsewhere", lambda path: os.link(outside, path), None),
            ("a symbolic link", lambda path: path.symlink_to(outside), "Is a symbolic link"),
            ("a dangling link", lambda path: path.symlink_to(self.dir / "none"),
             "Is a symbolic link"),
            ("a FIFO", os.mkfifo, "Is a FIFO"),
            ("a directory", os.mkdir, "Is a directory"),
        ]
        for case, make, says in cases:
            with self.subTest(case):
                folder = self.dir / case.replace(" ", "_")
                folder.mkdir()
                path = folder / "report.html"
                make(path)
                if says is None:
                    files.write_text(path, "new\n")
                    self.assertEqual(path.read_text(), "new\n")
                else:
                    with self.assertRaises(OSError) as raised:
                        files.write_text(path, "new\n")
                    self.assertEqual(raised.exception.filename, str(path))
                    self.assertIn(says, raised.exception.strerror)
                    self.assertIn("not written through", raised.exception.strerror)
                self.assertEqual(outside.read_text(), "kept\n")
                self.assertEqual(sorted(p.name for p in folder.iterdir()), ["report.html"])

    def test_an_error_while_writing_leaves_the_path_as_it_was(self):
        path = self.dir / "summary.json"
        path.write_text("earlier\n")
        with self.assertRaises(ZeroDivisionError):
            with files.writing(path) as file:
                file.write("half")
                1 / 0
        self.assertEqual(path.read_text(), "earlier\n")
        self.assertEqual([p.name for p in self.dir.iterdir()], ["summary.json"])

    def test_no_command_writes_through_a_link_or_blocks_on_a_fifo(self):
        outside = self.dir / "outside.txt"
        outside.write_text("kept\n")
        run_dir = demo_run(self.dir / "run")
        (self.dir / "T12.eng").write_text(ENG_MOTOR)
        output = run_dir / "output"
        # (command and arguments, the file it writes)
        cases = [
            (("quorvane-report", "--html", run_dir), run_dir / "report.html"),
            (("quorvane-plot", run_dir), output / "demo_time.png"),
            (("quorvane-kml", run_dir), output / "demo.kml"),
            (("quorvane-import-eng", self.dir / "T12.eng", "-o", self.dir / "T12.csv"),
             self.dir / "T12.csv"),
            (("quorvane-import-atmosphere", SOUNDING, "-o", self.dir / "air.csv"),
             self.dir / "air.csv"),
        ]
        if IN_PROCESS:
            cases.append((("quorvane-safety", run_dir), output / "demo_safety.json"))
            cases.append((("quorvane-safety", run_dir, "--zone", "31.09,132.28,50 km",
                           "--figure", self.dir / "map.png"), self.dir / "map.png"))
            (self.dir / "solved").mkdir()
            cases.append((("quorvane-target", EXAMPLES / "sounding" / "apogee_120km.json", "-q",
                           "-o", self.dir / "solved"), self.dir / "solved" / "solved.json"))
        for (program, *arguments), path in cases:
            for kind, make, says in (("link", lambda p: p.symlink_to(outside), "symbolic link"),
                                     ("FIFO", os.mkfifo, "FIFO")):
                with self.subTest(program=program, path=path.name, kind=kind):
                    make(path)
                    try:
                        result = run(program, *arguments)
                        self.assert_one_error_line(result, f"{path}: cannot write: Is a {says}")
                        self.assertEqual(outside.read_text(), "kept\n")
                        # Still the link or the FIFO.
                        self.assertFalse(stat.S_ISREG(os.lstat(path).st_mode))
                    finally:
                        path.unlink()


class ReaderTest(Folder):
    def test_commands_refuse_a_fifo_a_device_a_directory_and_a_huge_file(self):
        run_dir = demo_run(self.dir / "run")
        campaign = self.dir / "campaign.json"
        campaign.write_text(json.dumps({"base": str(EXAMPLES / "sounding" / "param_sample.json"),
                                        "cases": 2, "seed": 1, "dispersions": []}))
        given = self.dir / "given"  # the file each command is given, made as each case says
        # (command line, where the message names the file)
        commands = [
            (("quorvane-safety", run_dir, "--zone", given), f"zone file {given}"),
            (("quorvane-mc", campaign, "-o", self.dir / "mc", "--zone", given),
             f"--zone: zone file {given}"),
            (("quorvane-mc", given), f"{given}: cannot read the campaign file"),
            (("quorvane-import-eng", given), f"{given}: cannot read"),
            (("quorvane-import-atmosphere", given, "--format", "sounding"),
             f"{given}: cannot read"),
        ]
        # (what the file is, how it is made, what the message says)
        kinds = [
            ("FIFO", os.mkfifo, "Is a FIFO"),
            ("link to /dev/zero", lambda p: p.symlink_to("/dev/zero"), "Is a character device"),
            ("directory", os.mkdir, "Is a directory"),
            ("huge file", lambda p: p.touch() or os.truncate(p, 300 << 20),
             "300 MiB, more than the 256 MiB such a file may hold"),
        ]
        for (program, *arguments), named in commands:
            for kind, make, says in kinds:
                with self.subTest(program=program, kind=kind):
                    make(given)
                    try:
                        self.assert_one_error_line(run(program, *arguments), named, says)
                    finally:
                        given.rmdir() if given.is_dir() else given.unlink()

    def test_a_trajectory_file_that_is_a_fifo_is_refused(self):
        run_dir = demo_run(self.dir / "run")
        trajectory = run_dir / "output" / "demo_dynamics_1.csv"
        trajectory.unlink()
        os.mkfifo(trajectory)
        for program in RUN_TOOLS[1:]:
            with self.subTest(program):
                self.assert_one_error_line(run(program, run_dir),
                                           f"{trajectory}: cannot read: Is a FIFO")


class ErrorLineTest(Folder):
    def test_every_command_fails_in_one_error_line(self):
        missing = self.dir / "missing"
        for program, *arguments, says in (
                ("quorvane-report", missing, missing), ("quorvane-plot", missing, missing),
                ("quorvane-kml", missing, missing), ("quorvane-safety", missing, missing),
                ("quorvane-import-eng", missing, missing),
                ("quorvane-import-atmosphere", missing, missing),
                ("quorvane-mc", missing, missing), ("quorvane-target", missing, missing),
                ("quorvane-safety", missing, "--figure", "map.jpgx",
                 "--figure map.jpgx: the file's suffix must name a format of matplotlib: .eps")):
            with self.subTest(program, arguments=arguments):
                self.assert_one_error_line(run(program, *arguments), str(says))

    def test_a_command_line_it_cannot_take_ends_in_its_usage_and_one_error_line(self):
        # As the simulator's own: the usage, then one ERROR line, exit status 2.
        for program in ("quorvane-report", "quorvane-mc", "quorvane-safety"):
            with self.subTest(program):
                done = run(program, "--no-such-option", "x.json")
                lines = done.stderr.splitlines()
                self.assertEqual(done.returncode, 2)
                self.assertTrue(lines[0].startswith(f"usage: {program}"), lines)
                self.assertEqual(lines[-1], "ERROR: unrecognized arguments: --no-such-option")
                self.assertEqual(sum(line.startswith("ERROR") for line in lines), 1)

    def test_the_entry_ends_each_kind_of_failure_in_its_line_and_status(self):
        def raising(error):
            def call():
                raise error
            return call
        # (what the command's call does, its exit status, its line on standard error)
        cases = [
            (lambda: None, 0, ""),
            (lambda: 3, 3, ""),
            (raising(command.CommandError("zone file z: Is a FIFO")), 1,
             "ERROR: zone file z: Is a FIFO\n"),
            (raising(OSError(errno.ENOSPC, "No space left on device", "out/a.png")), 1,
             "ERROR: out/a.png: No space left on device\n"),
            (raising(KeyboardInterrupt()), 130, "ERROR: interrupted\n"),
            (raising(ValueError("bad\nvalue")), 1,
             "ERROR: quorvane-x failed unexpectedly: ValueError: bad\\nvalue\n"),
            (raising(command.CommandError("zone \x1b[2Jsea\u2028box")), 1,
             "ERROR: zone \\x1b[2Jsea\\u2028box\n"),
        ]
        for call, status, line in cases:
            with self.subTest(line=line):
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr):
                    self.assertEqual(command.entry("quorvane-x", call), status)
                self.assertEqual(stderr.getvalue(), line)

    def test_a_closed_pipe_ends_the_command_with_sigpipe_status(self):
        run_dir = demo_run(self.dir / "run")
        reader = subprocess.Popen([str(BIN / "quorvane-report"), run_dir],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        reader.stdout.close()  # before the command writes: as `| head -0` would
        _, stderr = reader.communicate(timeout=TIMEOUT)
        self.assertEqual((reader.returncode, stderr), (141, b"ERROR: stopped by SIGPIPE\n"))


class SeveralRunsTest(Folder):
    def test_the_run_with_trajectory_rows_is_taken_or_every_run_listed(self):
        run_dir = demo_run(self.dir / "solved")
        # A solved folder: the solution's summary (flown without trajectory files) beside the
        # output/ of the flight that `quorvane solved.json` made there.
        solved = demo_summary()
        for flight in solved["flights"]:
            flight["trajectory_file"] = None
        (run_dir / "solved_summary.json").write_text(json.dumps(dict(solved, name="solved")))
        for program in RUN_TOOLS:
            with self.subTest(program):
                result = run(program, run_dir)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                if program == "quorvane-report":
                    self.assertTrue(result.stdout.startswith("demo: "), result.stdout)
        # A second run with rows: no run is guessed.
        fx.write_summary(run_dir, dict(demo_summary(), name="other"))
        for program in RUN_TOOLS:
            with self.subTest(program, runs=2):
                self.assert_one_error_line(
                    run(program, run_dir),
                    f"{run_dir}: summaries of several runs (other, demo); choose one with --name")
        self.assertEqual(run("quorvane-report", run_dir, "--name", "solved").returncode, 0)


class NamesTest(Folder):
    def test_names_in_math_text_are_drawn_and_control_characters_escaped(self):
        run_dir = demo_run(self.dir / "run")
        shutil.move(run_dir / "output" / "demo_summary.json",
                    run_dir / "output" / "$x^^2$_summary.json")
        zone_name = "$z^^2$ \x1b[31mred"
        (self.dir / f"{zone_name}.geojson").write_text(json.dumps(ZONE))
        plotted = run("quorvane-plot", run_dir, "--svg")
        self.assertEqual((plotted.returncode, plotted.stderr), (0, ""))
        drawing = (run_dir / "output" / "$x^^2$_time.svg").read_text()
        self.assertIn("$x^^2$: altitude, downrange and inertial velocity", drawing)
        if not IN_PROCESS:
            return
        checked = run("quorvane-safety", run_dir, "--zone", f"{zone_name}.geojson", "--figure",
                      self.dir / "map.svg", cwd=self.dir)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))
        self.assertNotIn("\x1b", checked.stdout)
        self.assertIn("impact inside $z^^2$ \\x1b[31mred.geojson", checked.stdout)
        self.assertIn("$z^^2$", (self.dir / "map.svg").read_text())


if __name__ == "__main__":
    unittest.main()
