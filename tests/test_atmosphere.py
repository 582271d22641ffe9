"""quorvane-import-atmosphere and ensemble campaigns: the geopotential conversion against the 1976
standard atmosphere's tables, wind components against their compass directions, the netCDF
reader's interpolation against values placed by hand on a tiny grid, and an ensemble of winds
against the direction its footprint spreads in."""

import csv
import datetime
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
from quorvane.atmosphere import (geometric_from_geopotential, read_csv_profile, read_netcdf,
                                 read_sounding)
from quorvane.atmosphere.cli import import_atmosphere
from quorvane.atmosphere.profile import AtmosphereError, wind_from_components

BIN = pathlib.Path(os.environ.get("QUORVANE_BIN", "build/bin"))
EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES",
                                       pathlib.Path(__file__).resolve().parent.parent /
                                       "examples"))
SOUNDING = EXAMPLES / "sounding"
IN_PROCESS = os.environ.get("QUORVANE_NO_BINDING") != "1"
KNOT = 0.514444  # [m/s]


class TempDir(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_atmosphere_"))
        self.addCleanup(shutil.rmtree, self.dir, True)


class ConversionsTest(unittest.TestCase):
    def test_geopotential_heights_of_the_1976_tables(self):
        # U.S. Standard Atmosphere 1976, Table I: geopotential layer bases and their geometric
        # altitudes [km].
        for geopotential, geometric in ((11, 11.019), (20, 20.063), (32, 32.162), (47, 47.350),
                                        (51, 51.412), (71, 71.802)):
            self.assertAlmostEqual(geometric_from_geopotential(geopotential * 1000.0) / 1000.0,
                                   geometric, delta=0.0005)

    def test_wind_components_point_where_the_wind_comes_from(self):
        # u eastward, v northward: a wind from the west blows eastward.
        for u, v, direction in ((10, 0, 270), (-10, 0, 90), (0, 10, 180), (0, -10, 0)):
            speed, found = wind_from_components(u, v)
            self.assertAlmostEqual(float(speed), 10.0)
            self.assertAlmostEqual(float(found) % 360.0, direction, places=9)


class SoundingTest(TempDir):
    def test_the_bundled_sounding(self):
        profile = read_sounding(SOUNDING / "launch_day_sounding.txt")
        self.assertEqual(len(profile.altitude), 23)
        self.assertAlmostEqual(profile.pressure[0], 101300.0)
        self.assertAlmostEqual(profile.temperature[0], 5.2 + 273.15)
        self.assertAlmostEqual(profile.wind_speed[0], 5 * KNOT, places=5)
        self.assertAlmostEqual(profile.direction[0], 250.0)
        self.assertAlmostEqual(profile.altitude[-1], 6356766 * 31000 / (6356766 - 31000.0))
        # The level at 3000 m reports no wind: its components lie between its neighbours'.
        self.assertTrue(profile.wind_speed[4] < profile.wind_speed[5] < profile.wind_speed[6])
        self.assertTrue(265 < profile.direction[5] < 270)
        # The bundled table is this sounding's import.
        table = self.dir / "table.csv"
        import_atmosphere(SOUNDING / "launch_day_sounding.txt", table)
        self.assertEqual(table.read_text(),
                         (SOUNDING / "launch_day_atmosphere.csv").read_text())

    def test_directions_across_north_unwrap(self):
        text = ("   PRES   HGHT   TEMP   DWPT   RELH   MIXR   DRCT   SKNT\n"
                " 1000.0    100   10.0                         350     10\n"
                "  900.0   1000    4.0                          10     20\n")
        (self.dir / "s.txt").write_text(text)
        profile = read_sounding(self.dir / "s.txt")
        self.assertAlmostEqual(profile.direction[1] - profile.direction[0], 20.0)

    def test_refusals(self):
        cases = [
            ("not a sounding", "hello\n", "no header line"),
            ("no levels", "   PRES   HGHT   TEMP\n", "no levels"),
            ("pressure rising",
             "   PRES   HGHT   TEMP\n 1000.0    100   10.0\n 1010.0   1000    4.0\n",
             "the pressure rises"),
            ("cell not a number", "   PRES   HGHT   TEMP\n 1000.0    1x0   10.0\n",
             "HGHT '1x0' is not a number"),
        ]
        for label, text, message in cases:
            with self.subTest(label):
                (self.dir / "s.txt").write_text(text)
                with self.assertRaisesRegex(AtmosphereError, message):
                    read_sounding(self.dir / "s.txt")


class CsvProfileTest(TempDir):
    def test_units_in_the_header(self):
        (self.dir / "p.csv").write_text(
            "height[m],pressure[hPa],temperature[C],wind speed[kt],wind direction[deg]\n"
            "0,1013.25,15,10,90\n1000,898.76,8.5,20,100\n")
        profile = read_csv_profile(self.dir / "p.csv")
        np.testing.assert_allclose(profile.pressure, [101325.0, 89876.0])
        np.testing.assert_allclose(profile.temperature, [288.15, 281.65])
        np.testing.assert_allclose(profile.wind_speed, [10 * KNOT, 20 * KNOT], rtol=1e-5)

    def test_refusals(self):
        cases = [
            ("unknown column", "altitude[m],temp[K],pressure[Pa]\n0,288,101325\n",
             "unknown column 'temp\\[K\\]'"),
            ("missing pressure", "altitude[m],temperature[K]\n0,288\n1,288\n",
             "no column for the pressure"),
            ("speed without direction",
             "altitude[m],temperature[K],pressure[Pa],wind speed[m/s]\n0,288,101325,3\n",
             "both its speed and its direction"),
            ("short row", "altitude[m],temperature[K],pressure[Pa]\n0,288\n", "2 cells"),
        ]
        for label, text, message in cases:
            with self.subTest(label):
                (self.dir / "p.csv").write_text(text)
                with self.assertRaisesRegex(AtmosphereError, message):
                    read_csv_profile(self.dir / "p.csv")


def write_forecast(path, members=3):
    """A tiny pressure-level ensemble forecast: 2 times 6 h apart, 4 levels, latitudes 40, 39,
    38 (descending, as global products store them), longitudes 0, 90, 180, 270 (a global grid).
    Temperature is 250 K + 1 K per degree of latitude + 6 K between the times, plus 10 K on the
    270 deg meridian; member m blows 10 m m/s eastward; geopotential is level-independent of
    the site."""
    import netCDF4
    with netCDF4.Dataset(path, "w") as ds:
        ds.createDimension("time", 2)
        ds.createDimension("number", members)
        ds.createDimension("level", 4)
        ds.createDimension("latitude", 3)
        ds.createDimension("longitude", 4)
        time = ds.createVariable("time", "f8", ("time",))
        time.units = "hours since 2026-12-21 00:00:00"
        time[:] = [0, 6]
        ds.createVariable("level", "f4", ("level",))[:] = [1000, 850, 500, 100]
        ds.createVariable("latitude", "f4", ("latitude",))[:] = [40, 39, 38]
        ds.createVariable("longitude", "f4", ("longitude",))[:] = [0, 90, 180, 270]
        shape = (2, members, 4, 3, 4)
        dims = ("time", "number", "level", "latitude", "longitude")
        heights = np.array([110.0, 1457.0, 5574.0, 16180.0])  # geopotential height [m]
        z = np.broadcast_to(heights[None, None, :, None, None] * 9.80665, shape)
        lat = np.array([40.0, 39.0, 38.0])[None, None, None, :, None]
        hour = np.array([0.0, 1.0])[:, None, None, None, None]
        meridian = np.array([0.0, 0.0, 0.0, 10.0])[None, None, None, None, :]
        t = 250.0 + (lat - 38.0) + 6.0 * hour + meridian + np.zeros(shape)
        u = 10.0 * np.arange(members)[None, :, None, None, None] + np.zeros(shape)
        for name, data in (("z", z), ("t", t), ("u", u), ("v", np.zeros(shape))):
            ds.createVariable(name, "f4", dims)[:] = data


class NetcdfTest(TempDir):
    def test_interpolated_to_the_site_and_time(self):
        write_forecast(self.dir / "f.nc")
        # 38.5 N, 300 E (a third of the way from 270 E round to 0 E), 03:00 (half way).
        profiles = read_netcdf(self.dir / "f.nc", 38.5, -60.0,
                               datetime.datetime(2026, 12, 21, 3))
        self.assertEqual(len(profiles), 3)
        expected_t = 250.0 + 0.5 + 3.0 + 10.0 * 2 / 3
        for m, profile in enumerate(profiles):
            np.testing.assert_allclose(profile.temperature, expected_t, rtol=1e-6)
            np.testing.assert_allclose(profile.pressure, [100000, 85000, 50000, 10000])
            np.testing.assert_allclose(
                profile.altitude,
                geometric_from_geopotential([110.0, 1457.0, 5574.0, 16180.0]), rtol=1e-6)
            np.testing.assert_allclose(profile.wind_speed, 10.0 * m, atol=1e-5)
            if m:
                np.testing.assert_allclose(profile.direction % 360, 270.0, atol=1e-6)

    def test_one_table_per_member_and_the_refusals(self):
        write_forecast(self.dir / "f.nc")
        written = import_atmosphere(self.dir / "f.nc", self.dir / "day.csv", latitude=39,
                                    longitude=90, time="2026-12-21T06:00Z")
        self.assertEqual([p.name for p, _ in written],
                         ["day_member00.csv", "day_member01.csv", "day_member02.csv"])
        header = (self.dir / "day_member01.csv").read_text().splitlines()[0]
        self.assertEqual(header,
                         "altitude[m],temperature[K],pressure[Pa],wind_speed[m/s],direction[deg]")
        cases = [
            ({"latitude": 45, "longitude": 0, "time": "2026-12-21T00:00"}, "latitude 45"),
            ({"latitude": 39, "longitude": 0, "time": "2026-12-22T00:00"}, "launch time"),
            ({"latitude": 39, "longitude": 0}, "2 times"),
            ({"latitude": 39, "longitude": 0, "time": "tomorrow"}, "not ISO 8601"),
            ({"longitude": 0}, "needs the launch site"),
        ]
        for arguments, message in cases:
            with self.subTest(message):
                with self.assertRaisesRegex(AtmosphereError, message):
                    import_atmosphere(self.dir / "f.nc", self.dir / "x.csv", **arguments)


class CommandTest(TempDir):
    def run_command(self, *arguments):
        return subprocess.run([str(BIN / "quorvane-import-atmosphere"), *map(str, arguments)],
                              cwd=self.dir, capture_output=True, text=True, timeout=60)

    def test_says_what_it_read_and_fails_in_one_line(self):
        done = self.run_command(SOUNDING / "launch_day_sounding.txt")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("launch_day_sounding_atmosphere.csv: 23 levels from 20 m to 31152 m, "
                      "with wind", done.stdout)
        (self.dir / "bad.txt").write_text("nothing\n")
        failed = self.run_command("bad.txt")
        self.assertEqual(failed.returncode, 1)
        self.assertEqual(len(failed.stderr.splitlines()), 1, failed.stderr)
        self.assertIn("bad.txt: no header line", failed.stderr)


@unittest.skipUnless(IN_PROCESS, "flies cases in process")
class EnsembleCampaignTest(TempDir):
    def test_members_that_differ_in_wind_spread_the_footprint_along_it(self):
        for name in ("param_sample.json", "CA_sounding.csv"):
            shutil.copy(SOUNDING / name, self.dir)
        base = json.loads((self.dir / "param_sample.json").read_text())
        base["wind"]["const wind[m/s,deg]"] = [0.0, 0.0]
        base["atmosphere"] = {"atmosphere file exist?(bool)": True,
                              "atmosphere file name(str)": "member0.csv"}
        (self.dir / "param_sample.json").write_text(json.dumps(base))
        # Members with the wind from the west at 0, 10 and 20 m/s, the same air otherwise.
        members = []
        for m in range(3):
            rows = ["altitude[m],temperature[K],pressure[Pa],wind_speed[m/s],direction[deg]",
                    f"0,288.15,101325,{10.0 * m},270", f"11000,216.65,22632,{10.0 * m},270"]
            (self.dir / f"member{m}.csv").write_text("\n".join(rows) + "\n")
            members.append(f"member{m}.csv")
        (self.dir / "ensemble.json").write_text(json.dumps({
            "base": "param_sample.json", "output": "ensemble_mc", "cases": 6, "seed": 1,
            "orbit": False,
            "dispersions": [{"name": "member", "distribution": "list", "values": members,
                             "path": ["atmosphere", "atmosphere file name(str)"]}]}))
        done = subprocess.run([str(BIN / "quorvane-mc"), "ensemble.json", "--jobs", "2"],
                              cwd=self.dir, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(self.dir / "ensemble_mc" / "cases.csv") as file:
            rows = list(csv.DictReader(file))
        self.assertEqual([r["member"] for r in rows], members * 2)
        lat = np.array([float(r["stage 1 impact lat[deg]"]) for r in rows])
        lon = np.array([float(r["stage 1 impact lon[deg]"]) for r in rows])
        # Cases of one member fly the same; the members' impacts line up east-west.
        np.testing.assert_array_equal(lon[:3], lon[3:])
        east = np.ptp(lon) * 111320 * np.cos(np.radians(39.5))
        north = np.ptp(lat) * 110950
        self.assertGreater(east, 100.0)
        self.assertLess(north, 0.1 * east)


if __name__ == "__main__":
    unittest.main()
