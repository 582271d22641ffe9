"""quorvane-import-atmosphere and ensemble campaigns: the geopotential conversion against the 1976
standard atmosphere's tables and against WGS 84 normal gravity integrated up in height (NIMA
TR8350.2), wind components against their compass directions, the plausibility checks against
profiles of the 1976 atmosphere written in the wrong unit, the netCDF reader's interpolation and
masks against values placed by hand on a tiny grid, and an ensemble of winds against the
direction its footprint spreads in."""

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
from quorvane.atmosphere import (geometric_from_geopotential, geopotential_from_geometric,
                                 read_csv_profile, read_netcdf, read_sounding)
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


def geopotential_by_gravity(altitude, latitude):
    """Geopotential height [m] of a geometric altitude [m]: normal gravity at height, NIMA
    TR8350.2 (eq. 4-1 and 4-3),
    g(h) = g_lat (1 - 2 (1 + f + m - 2 f sin^2 lat) h / a + 3 h^2 / a^2),
    integrated from the ellipsoid up in closed form and divided by 9.80665."""
    a, f, m = 6378137.0, 1 / 298.257223563, 0.00344978650684
    s2 = np.sin(np.radians(latitude)) ** 2
    g = 9.7803253359 * (1 + 0.00193185265241 * s2) / np.sqrt(1 - 0.00669437999013 * s2)
    k = 1 + f + m - 2 * f * s2
    return g / 9.80665 * (altitude - k * altitude ** 2 / a + altitude ** 3 / a ** 2)


class ConversionsTest(unittest.TestCase):
    def test_geopotential_heights_of_the_1976_tables(self):
        # U.S. Standard Atmosphere 1976, Table I: geopotential layer bases and their geometric
        # altitudes [km], at the latitude where its sea-level gravity is 9.80665 m/s2.
        for geopotential, geometric in ((11, 11.019), (20, 20.063), (32, 32.162), (47, 47.350),
                                        (51, 51.412), (71, 71.802)):
            self.assertAlmostEqual(
                geometric_from_geopotential(geopotential * 1000.0, 45.5425) / 1000.0, geometric,
                delta=0.0005)

    def test_geopotential_heights_at_every_latitude(self):
        # Against gravity integrated up in height: the two agree to the second-order term the
        # effective radius leaves out (0.16 m at 80 km). At 39 N the 31 km geopotential level of
        # a sounding lies 18.8 m above where the 1976 relation puts it.
        for latitude in (-90.0, -30.0, 0.0, 39.0, 45.5425, 60.0, 90.0):
            for altitude in (0.0, 1000.0, 31000.0, 80000.0):
                height = geopotential_by_gravity(altitude, latitude)
                with self.subTest(latitude=latitude, altitude=altitude):
                    self.assertAlmostEqual(float(geometric_from_geopotential(height, latitude)),
                                           altitude, delta=0.2)
                    self.assertAlmostEqual(float(geopotential_from_geometric(altitude, latitude)),
                                           height, delta=0.2)
        self.assertAlmostEqual(float(geometric_from_geopotential(31000.0, 39.0)) -
                               6356766 * 31000 / (6356766 - 31000.0), 18.8, delta=0.05)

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
        # HGHT 31000 m geopotential at the station latitude 39.5 the file gives.
        self.assertAlmostEqual(float(geopotential_by_gravity(profile.altitude[-1], 39.5)),
                               31000.0, delta=0.01)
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
        profile = read_sounding(self.dir / "s.txt", latitude=40.0)
        self.assertAlmostEqual(profile.direction[1] - profile.direction[0], 20.0)

    def test_refusals(self):
        header = "   PRES   HGHT   TEMP\n"
        level = " 1000.0    100   10.0\n"
        station = "Station information\n                       Station latitude: 39.50\n"
        cases = [
            ("not a sounding", "hello\n", 40.0, "no header line"),
            ("no levels", header, 40.0, "no levels"),
            ("pressure rising", header + level + " 1010.0   1000    4.0\n", 40.0,
             "line 3: the pressure rises"),
            ("cell not a number", header + " 1000.0    1x0   10.0\n", 40.0,
             "line 2: HGHT '1x0' is not a number"),
            ("infinite pressure", header + level + "    inf   1000    4.0\n" + level, 40.0,
             "line 3: PRES 'inf' is not a finite number"),
            ("infinite height", header + level + "  900.0    inf    4.0\n", 40.0,
             "line 3: HGHT 'inf' is not a finite number"),
            ("height beyond any air", header + level + "  900.09999999    4.0\n", 40.0,
             "line 3: HGHT 1e\\+07 m lies outside -5000 to 1e\\+06 m"),
            ("no station latitude", header + level + "  900.0   1000    4.0\n", None,
             "geopotential and it gives no latitude to convert them at"),
            ("a latitude besides the station's",
             header + level + "  900.0   1000    4.0\n" + station, 40.0,
             "gives its station latitude 39.5: a latitude \\(40\\) is not taken"),
            ("kelvins under TEMP", header + " 1000.0    100  283.2\n  900.0   1000  277.2\n",
             40.0, "line 2, TEMP: 283.2 C \\(556.35 K\\) lies outside the air's 100 to 400 K; "
                   "the column's values fit K, not C"),
            ("pascals under PRES", header + " 100000    100   10.0\n  90000   1000    4.0\n",
             40.0, "line 2, PRES: 100000 hPa .* the column's values fit Pa, not hPa"),
        ]
        for label, text, latitude, message in cases:
            with self.subTest(label):
                (self.dir / "s.txt").write_text(text)
                with self.assertRaisesRegex(AtmosphereError, message):
                    read_sounding(self.dir / "s.txt", latitude)


def standard_levels(altitudes):
    """Altitude [m], temperature [K] and pressure [Pa] of the 1976 troposphere, T = 288.15 K -
    6.5 K/km z and p = 101325 Pa (T / 288.15 K)^(g0 / (R L)), its height taken as geometric
    (8 m off at 11 km, far within the checks)."""
    z = np.asarray(altitudes, dtype=float)
    t = 288.15 - 0.0065 * z
    return z, t, 101325.0 * (t / 288.15) ** (9.80665 / (287.0531 * 0.0065))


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

    def test_units_that_do_not_fit_the_values(self):
        # The 1976 troposphere written in a unit its header does not give: the check names the
        # line, the column and the unit the values fit.
        z, t, p = standard_levels([0, 1000, 2000, 5000, 10000])
        cases = [
            ("kelvins under [C]", "altitude[m],temperature[C],pressure[Pa]", (z, t, p),
             "line 2, column 2 temperature\\[C\\]: 288.15 C \\(561.3 K\\) lies outside the "
             "air's 100 to 400 K; the column's values fit K, not C"),
            ("degrees Celsius under [K]", "altitude[m],temperature[K],pressure[Pa]",
             (z, t - 273.15, p), "line 2, column 2 temperature\\[K\\]: 15 K .* fit C, not K"),
            ("feet under [m]", "altitude[m],temperature[K],pressure[Pa]", (z / 0.3048, t, p),
             "line 3, column 1 altitude\\[m\\]: 3279.15 m above the bottom level where the "
             "pressures and temperatures give 1000 m \\(hydrostatic, to 25 % \\+ 20 m\\); "
             "the column's values fit ft, not m"),
            ("kilometres under [m]", "height[m],temperature[K],pressure[Pa]", (z / 1000, t, p),
             "column 1 height\\[m\\]: .* fit km, not m"),
            ("pascals under [hPa]", "altitude[m],temperature[K],pressure[hPa]", (z, t, p),
             "line 2, column 3 pressure\\[hPa\\]: 101325 hPa \\(1.01325e\\+07 Pa\\) at 0 m is "
             "100 times the usual 101325 Pa .* fit Pa, not hPa"),
            ("hectopascals under [Pa]", "altitude[m],temperature[K],pressure[Pa]",
             (z, t, p / 100), "fit hPa, not Pa"),
            ("kilopascals under [Pa]", "altitude[m],temperature[K],pressure[Pa]",
             (z, t, p / 1000), "fit kPa, not Pa"),
            ("no unit fits: the pressure halves in 100 m",
             "altitude[m],temperature[K],pressure[Pa]", (z / 10, t, p),
             "line 3, .* \\(hydrostatic, to 25 % \\+ 20 m\\)$"),
            ("a level at 1e-30 K", "altitude[m],temperature[K],pressure[Pa]",
             (z, np.where(z == 2000, 1e-30, t), p), "line 4, .* 1e-30 K lies outside"),
            ("altitudes of 1e308 m", "altitude[m],temperature[K],pressure[Pa]",
             (np.where(z == 0, -1e308, np.where(z == 10000, 1e308, z)), t, p),
             "line 2: altitude -1e\\+308 m lies outside -5000 to 1e\\+06 m"),
        ]
        for label, header, columns, message in cases:
            with self.subTest(label):
                rows = [",".join(f"{v:.10g}" for v in row) for row in zip(*columns)]
                (self.dir / "p.csv").write_text(header + "\n" + "\n".join(rows) + "\n")
                with self.assertRaisesRegex(AtmosphereError, message):
                    read_csv_profile(self.dir / "p.csv")
        # Written right, the same levels are air that can be.
        (self.dir / "p.csv").write_text("altitude[m],temperature[K],pressure[Pa]\n" + "\n".join(
            ",".join(f"{v:.10g}" for v in row) for row in zip(z, t, p)) + "\n")
        self.assertEqual(len(read_csv_profile(self.dir / "p.csv").altitude), 5)

    def test_the_latitude_is_for_geopotential_heights_only(self):
        z, t, p = standard_levels([0, 1000, 5000])
        rows = "\n".join(",".join(f"{v:.10g}" for v in row) for row in zip(z, t, p))
        (self.dir / "geo.csv").write_text("geopotential height[m],temperature[K],pressure[Pa]\n" +
                                         rows + "\n")
        (self.dir / "geometric.csv").write_text("altitude[m],temperature[K],pressure[Pa]\n" +
                                               rows + "\n")
        profile = read_csv_profile(self.dir / "geo.csv", latitude=-20.0)
        np.testing.assert_allclose(geopotential_by_gravity(profile.altitude, -20.0), z, atol=0.01)
        for file, latitude, message in (("geo.csv", None, "give the latitude"),
                                        ("geo.csv", 91.0, "latitude 91 lies outside"),
                                        ("geometric.csv", 39.0, "heights are geometric")):
            with self.subTest(file=file, latitude=latitude):
                with self.assertRaisesRegex(AtmosphereError, message):
                    read_csv_profile(self.dir / file, latitude)


# How a file stores its temperatures: (netCDF type, fill value, attributes).
T_STORAGE = {
    "float": ("f4", None, {}),  # masked cells hold the library's default fill, 9.97e36
    "packed": ("i2", -32767, {"scale_factor": 0.01, "add_offset": 250.0}),
    "missing_value": ("f4", None, {"missing_value": np.float32(-999.0)}),
}


def write_forecast(path, members=3, latitudes=(40.0, 39.0, 38.0), t_storage="float",
                   t_missing=(), t_nan=(), hours=(0, 6), longitudes=(0, 90, 180, 270)):
    """A tiny pressure-level ensemble forecast: 2 times, `hours` after 2026-12-21 00:00, 4
    levels, latitudes 40, 39, 38 (descending, as global products store them), 4 `longitudes`
    (a global grid). Temperature is 250 K + 1 K per degree of latitude + 6 K between the times,
    plus 0, 3, 6 and 10 K on the four meridians in file order; member m blows 10 m m/s eastward;
    geopotential is level-independent of the site. Temperatures are stored as T_STORAGE says,
    masked at the (time, member, level, latitude, longitude) cells `t_missing` and NaN at
    `t_nan`."""
    import netCDF4
    with netCDF4.Dataset(path, "w") as ds:
        ds.createDimension("time", 2)
        ds.createDimension("number", members)
        ds.createDimension("level", 4)
        ds.createDimension("latitude", 3)
        ds.createDimension("longitude", 4)
        time = ds.createVariable("time", "f8", ("time",))
        time.units = "hours since 2026-12-21 00:00:00"
        time[:] = hours
        ds.createVariable("level", "f4", ("level",))[:] = [1000, 850, 500, 100]
        ds.createVariable("latitude", "f4", ("latitude",))[:] = latitudes
        ds.createVariable("longitude", "f4", ("longitude",))[:] = longitudes
        shape = (2, members, 4, 3, 4)
        dims = ("time", "number", "level", "latitude", "longitude")
        heights = np.array([110.0, 1457.0, 5574.0, 16180.0])  # geopotential height [m]
        z = np.broadcast_to(heights[None, None, :, None, None] * 9.80665, shape)
        lat = np.array([40.0, 39.0, 38.0])[None, None, None, :, None]
        hour = np.array([0.0, 1.0])[:, None, None, None, None]
        meridian = np.array([0.0, 3.0, 6.0, 10.0])[None, None, None, None, :]
        t = np.ma.masked_array(250.0 + (lat - 38.0) + 6.0 * hour + meridian + np.zeros(shape))
        for cell in t_missing:
            t[cell] = np.ma.masked
        for cell in t_nan:
            t[cell] = np.nan
        u = 10.0 * np.arange(members)[None, :, None, None, None] + np.zeros(shape)
        for name, data in (("z", z), ("u", u), ("v", np.zeros(shape))):
            ds.createVariable(name, "f4", dims)[:] = data
        kind, fill, attributes = T_STORAGE[t_storage]
        variable = ds.createVariable("t", kind, dims, fill_value=fill)
        variable.setncatts(attributes)
        variable[:] = t


SITE = (38.5, -60.0, datetime.datetime(2026, 12, 21, 3))  # 38.5 N, 300 E, 03:00 UTC
SITE_T = 250.0 + 0.5 + 3.0 + 10.0 * 2 / 3  # [K] a third of the way from 270 E round to 0 E


class NetcdfTest(TempDir):
    def test_interpolated_to_the_site_and_time(self):
        write_forecast(self.dir / "f.nc")
        # 38.5 N, 300 E (a third of the way from 270 E round to 0 E), 03:00 (half way).
        profiles = read_netcdf(self.dir / "f.nc", *SITE)
        self.assertEqual(len(profiles), 3)
        for m, profile in enumerate(profiles):
            np.testing.assert_allclose(profile.temperature, SITE_T, rtol=1e-6)
            np.testing.assert_allclose(profile.pressure, [100000, 85000, 50000, 10000])
            # The file's geopotential heights, at the site's latitude.
            np.testing.assert_allclose(geopotential_by_gravity(profile.altitude, 38.5),
                                       [110.0, 1457.0, 5574.0, 16180.0], atol=0.01)
            np.testing.assert_allclose(profile.wind_speed, 10.0 * m, atol=1e-5)
            if m:
                np.testing.assert_allclose(profile.direction % 360, 270.0, atol=1e-6)

    def test_weights_off_the_midpoints_on_either_longitude_convention(self):
        # 38.25 N is a quarter of the way from 38 to 39 N; 36 h into a file whose two times lie
        # 2 days 6 h apart is two thirds of the way. Meridian terms by hand: on the grid 0, 90,
        # 180, 270 E, 150 E lies two thirds of the way from 90 E (3 K) to 180 E (6 K) and
        # 300 E a third from 270 E (10 K) round to 0 E (0 K); on the grid -180, -90, 0, 90,
        # 150 E lies two thirds of the way from 90 E (10 K) round to 180 W (0 K) and 60 W a
        # third from 90 W (3 K) to 0 (6 K).
        east, west = (0, 90, 180, 270), (-180, -90, 0, 90)
        cases = [(east, 150.0, 5.0), (east, -210.0, 5.0), (east, -60.0, 20 / 3),
                 (east, 300.0, 20 / 3), (west, 150.0, 10 / 3), (west, -210.0, 10 / 3),
                 (west, -60.0, 4.0), (west, 300.0, 4.0)]
        launch = datetime.datetime(2026, 12, 22, 12)
        for longitudes, longitude, meridian in cases:
            with self.subTest(longitudes=longitudes, longitude=longitude):
                write_forecast(self.dir / "f.nc", members=1, hours=(0, 54),
                               longitudes=longitudes)
                profile, = read_netcdf(self.dir / "f.nc", 38.25, longitude, launch)
                np.testing.assert_allclose(profile.temperature,
                                           250.0 + 0.25 + 6.0 * 2 / 3 + meridian, rtol=1e-6)

    def test_missing_values_stay_missing(self):
        used = (0, 1, 2, 1, 3)  # 00 UTC, member 1, 500 hPa, 39 N, 270 E: the site needs it
        unused = (0, 1, 2, 1, 1)  # the same at 90 E, far from the site
        refused = ("f.nc: variable 't' is missing or not finite at level 500 hPa, time "
                   "2026-12-21T00:00:00Z, member 1, latitude 39, longitude 270")
        cases = [
            ("packed", {"t_storage": "packed"}, None),
            ("packed, a fill value at the site", {"t_storage": "packed", "t_missing": [used]},
             refused),
            ("the default fill at the site", {"t_missing": [used]}, refused),
            ("a missing_value at the site", {"t_storage": "missing_value", "t_missing": [used]},
             refused),
            ("a fill value far from the site", {"t_missing": [unused]}, None),
            ("NaN at the site", {"t_nan": [used]}, refused),
            ("latitudes out of order", {"latitudes": (40.0, 38.0, 39.0)},
             "coordinate 'latitude' is not monotonic"),
        ]
        for label, options, message in cases:
            with self.subTest(label):
                write_forecast(self.dir / "f.nc", **options)
                if message is None:
                    for profile in read_netcdf(self.dir / "f.nc", *SITE):
                        # Packed to 0.01 K.
                        np.testing.assert_allclose(profile.temperature, SITE_T, atol=0.006)
                else:
                    with self.assertRaisesRegex(AtmosphereError, message):
                        read_netcdf(self.dir / "f.nc", *SITE)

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
            ({"latitude": 39, "longitude": 0, "time": "2026-12-22T00:00"},
             "the launch time 2026-12-22T00:00:00Z lies outside the file's "
             "2026-12-21T00:00:00Z to 2026-12-21T06:00:00Z"),
            ({"latitude": 39, "longitude": 0},
             "2 times from 2026-12-21T00:00:00Z to 2026-12-21T06:00:00Z: give the launch time"),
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
        self.assertIn("launch_day_sounding_atmosphere.csv: 23 levels from 20 m to 31169 m, "
                      "with wind", done.stdout)
        (self.dir / "bad.txt").write_text("nothing\n")
        (self.dir / "inf.txt").write_text("   PRES   HGHT   TEMP\n 1000.0    100   10.0\n"
                                          "  900.0    inf    4.0\n")
        sounding = SOUNDING / "launch_day_sounding.txt"
        cases = [
            (["bad.txt"], "bad.txt: no header line"),
            (["inf.txt", "--latitude", "40"], "line 3: HGHT 'inf' is not a finite number"),
            ([sounding, "--longitude", "140"],
             "a sounding is one place at one time: a longitude (140.0) is not taken"),
            ([sounding, "--time", "2026-12-21T00:00"], "a launch time (2026-12-21T00:00) is not"),
            ([sounding, "--latitude", "39.5"], "gives its station latitude 39.5"),
        ]
        for arguments, message in cases:
            with self.subTest(message):
                failed = self.run_command(*arguments)
                self.assertEqual(failed.returncode, 1)
                self.assertEqual(len(failed.stderr.splitlines()), 1, failed.stderr)
                self.assertIn(message, failed.stderr)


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
