"""quorvane-mc in the conditions around a campaign: an output directory that is a link, two
campaigns into one directory, a coordinator killed outright, more jobs than the machine runs, a
full disk. Each case runs under a time limit and checks the exit status, the one ERROR line,
that no process and no work directory is left, and that nothing outside the output changed."""

import json
import os
import pathlib
import resource
import signal
import subprocess
import time
import unittest

from test_mc import (ENGINE, FAKE_PROGRAM, MC, CampaignFiles, leftover_processes,
                     mpi_environment)

OUTSIDE = "results of another campaign\n"


class CampaignFaultsTest(CampaignFiles, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.make_dir()
        vehicle, doc = cls.long_flying_vehicle()
        (vehicle / "param_sample.json").write_text(json.dumps(doc))
        doc["test"] = {"sleep[s]": 0}  # read by the stand-in simulator
        (vehicle / "sleeps.json").write_text(json.dumps(doc))
        # Cases 0 to 2 land at once, the rest go on for minutes: the stand-in simulator sleeps,
        # the simulator flies 6e10 output times.
        cls.long = {engine: cls.write_campaign(f"long_{engine}.json", {
            "base": f"vehicle/{base}", "cases": 12, "seed": 1, "dispersions": [
                {"path": path, "distribution": "list", "values": [short] * 3 + [long] * 9}]})
            for engine, base, path, short, long in (
                ("program", "sleeps.json", ["test", "sleep[s]"], 0, 3600),
                ("in-process", "param_sample.json",
                 ["calculate condition", "time step for output[s]"], 0.1, 1e-8))}
        cls.short = cls.write_campaign("short.json", {
            "base": "vehicle/param_sample.json", "cases": 200, "seed": 1, "dispersions": [
                {"path": ["stage1", "thrust", "thrust coefficient[-]"], "distribution": "normal",
                 "mean": 1.0, "sigma": 0.01}]})

    def setUp(self):
        self.work = pathlib.Path(self.dir / f"work_{self._testMethodName}")
        self.work.mkdir()
        self.elsewhere = self.dir / f"elsewhere_{self._testMethodName}"
        self.elsewhere.mkdir()
        (self.elsewhere / "cases.csv").write_text(OUTSIDE)

    def mc(self, campaign, output, *options, limits=None):
        """quorvane-mc started in its own session, with its work directories under self.work."""
        process = subprocess.Popen(
            ["/usr/bin/python3", str(MC), str(campaign), "-o", str(output), "-q",
             "--workdir", str(self.work), *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=mpi_environment(),
            start_new_session=True, preexec_fn=limits)
        self.addCleanup(lambda: process.poll() is None and os.killpg(process.pid,
                                                                     signal.SIGKILL))
        return process

    def finish(self, process, timeout=120):
        _, stderr = process.communicate(timeout=timeout)
        return process.returncode, stderr

    def leftovers(self, campaign):
        return leftover_processes(campaign, self.work)

    def assert_nothing_left(self, campaign):
        deadline = time.monotonic() + 15
        while (self.leftovers(campaign) or list(self.work.iterdir())) and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.leftovers(campaign), [])
        self.assertEqual(list(self.work.iterdir()), [])
        self.assertEqual((self.elsewhere / "cases.csv").read_text(), OUTSIDE)

    def assert_one_error_line(self, stderr, text):
        lines = [line for line in stderr.splitlines() if line.strip()]
        self.assertEqual(len(lines), 1, stderr)
        self.assertTrue(lines[0].startswith("ERROR: "), stderr)
        self.assertIn(text, lines[0])

    def wait_for_rows(self, output, rows):
        deadline = time.monotonic() + 60
        while True:
            try:
                if len((output / "cases.csv").read_text().splitlines()) > rows:
                    return
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "the first cases never finished")
            time.sleep(0.02)

    def test_an_output_directory_that_is_a_link_is_refused_before_anything_is_removed(self):
        link = self.dir / "link_out"
        link.symlink_to(self.elsewhere, target_is_directory=True)
        for options in ((), ("--force",)):
            with self.subTest(options=options):
                status, stderr = self.finish(self.mc(self.short, link, *options, *FAKE_PROGRAM))
                self.assertEqual(status, 1)
                self.assert_one_error_line(
                    stderr, f"output directory {link} is a symbolic link (to {self.elsewhere}), "
                            f"which is not followed: give the directory itself")
                self.assert_nothing_left(self.short)
                self.assertEqual(sorted(os.listdir(self.elsewhere)), ["cases.csv"])

    def test_a_campaign_holds_its_folder_and_a_killed_one_is_found_unfinished(self):
        for engine, options in (("program", FAKE_PROGRAM), ("in-process", ENGINE)):
            with self.subTest(engine=engine):
                output = self.dir / f"held_{engine}"
                first = self.mc(self.long[engine], output, "--jobs", "2", *options)
                self.wait_for_rows(output, 3)
                # A second campaign into the folder is refused at once, and leaves it alone.
                started = time.monotonic()
                status, stderr = self.finish(self.mc(self.short, output, *FAKE_PROGRAM))
                self.assertEqual(status, 1)
                self.assert_one_error_line(stderr, f"output directory {output} is in use by "
                                                   f"another campaign (process {first.pid}")
                self.assertLess(time.monotonic() - started, 20)
                # The coordinator killed outright: its workers and their cases end, the work
                # directory goes.
                os.kill(first.pid, signal.SIGKILL)
                first.communicate(timeout=60)
                self.assert_nothing_left(self.long[engine])
                status, stderr = self.finish(self.mc(self.short, output, *options))
                self.assertEqual(status, 1)
                self.assert_one_error_line(
                    stderr, f"output directory {output} holds the results of a campaign that "
                            f"did not finish (process {first.pid}, started ")
                status, stderr = self.finish(self.mc(self.short, output, "--force", *options))
                self.assertEqual(status, 0, stderr)
                self.assertEqual(sorted(os.listdir(output)),
                                 ["cases.csv", "footprint.png", "impacts.kml", "report.html",
                                  "sensitivity.png", "summary.json"])
                self.assert_nothing_left(self.short)

    def test_more_jobs_than_the_machine_runs_are_capped_with_a_notice(self):
        cap = 4 * len(os.sched_getaffinity(0))
        status, stderr = self.finish(self.mc(self.short, self.dir / "jobs", "--jobs", "100000",
                                             *ENGINE))
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stderr, f"quorvane-mc: --jobs 100000 is more than this machine runs at "
                                 f"once: capped at {cap} (4 per processor this process may "
                                 f"use)\n")

    def test_a_key_given_twice_warns_and_is_an_error_with_strict(self):
        text = self.short.read_text().replace('"cases": 200', '"cases": 3, "cases": 2')
        twice = self.dir / "twice.json"
        twice.write_text(text)
        message = f'{twice}: the campaign file: key "cases" is given more than once; the last ' \
                  f'one is read'
        for options, status, line in (((), 0, f"warning: {message}"),
                                      (("--strict",), 1,
                                       f"ERROR: {message} (an error with --strict)")):
            with self.subTest(options=options):
                output = self.dir / f"twice{len(options)}"
                done, stderr = self.finish(self.mc(twice, output, *FAKE_PROGRAM, *options))
                self.assertEqual((done, stderr), (status, line + "\n"))
                self.assertEqual(len(self.rows(output)) if status == 0 else None,
                                 2 if status == 0 else None)
                self.assertEqual(output.exists(), status == 0)

    def test_a_full_disk_is_one_error_line_naming_the_file(self):
        # A file-size limit stands for a full disk: writes beyond it fail (EFBIG), as on a full
        # one (ENOSPC). cases.csv of 200 cases does not fit in 8 KiB.
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
        for engine, options in (("program", ("--engine", "program")), ("in-process", ENGINE)):
            with self.subTest(engine=engine):
                output = self.dir / f"full_{engine}"
                status, stderr = self.finish(self.mc(self.short, output, *options,
                                                     limits=limit))
                self.assertEqual(status, 1)
                self.assert_one_error_line(stderr, f"ERROR: {output}/cases.csv: File too large")
                self.assert_nothing_left(self.short)
                text = (output / "cases.csv").read_text()
                self.assertTrue(text.endswith("\n"))
                self.assertEqual({len(line.split(",")) for line in text.splitlines()},
                                 {len(text.splitlines()[0].split(","))})
                self.assertFalse((output / "summary.json").exists())
                self.assertIn("UNFINISHED", os.listdir(output))


if __name__ == "__main__":
    unittest.main()
