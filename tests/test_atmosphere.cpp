// Launch-day atmosphere tables, checked against the closed-form isothermal atmosphere
// (p = p0 exp(-g h / (R T))), the 1976 standard atmosphere at its own layer points, and flights
// through such a table against flights through the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "air.hpp"
#include "stage_support.hpp"

using namespace stage_test;

namespace {

constexpr double R_1976 = 287.0531;  // [J/(kg K)], the model's gas constant
constexpr double g_1976 = 9.80655;   // [m/s2], the model's pressure-law gravity

const std::array<std::string, 6> columns = {"altitude[m]",    "temperature[K]",
                                            "pressure[Pa]",   "density[kg/m3]",
                                            "wind_speed[m/s]", "direction[deg]"};

AtmosphereProfile profile_of(const fs::path& file) {
    return atmosphere_profile(atmosphere_table(read_csv_columns_6d(file.string(), columns, 3),
                                               file.string()));
}

// An isothermal layer at T [K] from p0 [Pa] at 0 m, tabulated at the given altitudes.
std::string isothermal_table(double T, double p0, const std::vector<double>& altitudes) {
    std::string text = "altitude[m],temperature[K],pressure[Pa]\n";
    char line[128];
    for (double h : altitudes) {
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", h, T,
                      p0 * std::exp(-g_1976 * h / (R_1976 * T)));
        text += line;
    }
    return text;
}

constexpr double layer_points[] = {0, 11000, 20000, 32000, 47000, 51000, 71000, 84852, 90000};

// The 1976 model tabulated at the given altitudes, columns in another order than the usual.
std::string standard_table(const std::vector<double>& altitudes) {
    std::string text = "pressure[Pa],altitude[m],temperature[K]\n";
    char line[128];
    for (double h : altitudes) {
        const Air air = Air().altitude(h);
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", air.pressure, h, air.temperature);
        text += line;
    }
    return text;
}

// Every 1 km and at the layer boundaries.
std::vector<double> kilometre_grid() {
    std::vector<double> altitudes(std::begin(layer_points), std::end(layer_points));
    for (double h = 1000; h < 90000; h += 1000) altitudes.push_back(h);
    std::sort(altitudes.begin(), altitudes.end());
    altitudes.erase(std::unique(altitudes.begin(), altitudes.end()), altitudes.end());
    return altitudes;
}

// The largest relative density error of a profile against the model over 0-90 km.
double worst_density_error(const AtmosphereProfile& profile) {
    double worst = 0.0;
    for (double h = 0.0; h <= 90000.0; h += 50.0) {
        const Air model = Air().altitude(h);
        const Air table = profile_air(profile, h, 0.0);
        // The model's own layer temperatures meet to 0.004 K only (214.65 K - 0.002 K/m x
        // 13852 m against 186.95 K at 84852 m); the table's are linear between rows.
        EXPECT_NEAR(table.temperature, model.temperature, 0.005) << h;
        worst = std::max(worst, std::abs(table.density / model.density - 1.0));
    }
    return worst;
}

}  // namespace

TEST(AtmosphereTable, IsothermalTableGivesTheClosedFormAtEveryAltitude) {
    TempDir dir("atmosphere_isothermal");
    write_file(dir / "air.csv", isothermal_table(250.0, 100000.0, {-50, 0, 3000, 10000, 25000}));
    const AtmosphereProfile profile = profile_of(dir / "air.csv");
    // Below the bottom row at -50 m the isothermal layer carries on.
    for (double h : {-500.0, -50.0, 0.0, 1234.5, 7345.0, 19999.0, 25000.0}) {
        const double p = 100000.0 * std::exp(-g_1976 * h / (R_1976 * 250.0));
        const Air air = profile_air(profile, h, 0.0);
        EXPECT_NEAR(air.temperature, 250.0, 1e-12) << h;
        EXPECT_NEAR(air.pressure / p, 1.0, 1e-12) << h;
        EXPECT_NEAR(air.density / (p / R_1976 / 250.0), 1.0, 1e-12) << h;
        EXPECT_NEAR(air.sound_speed, std::sqrt(1.4 * 250.0 * 287.0531), 1e-9) << h;
    }
}

// Below the bottom row a density column falls off as the isothermal layer's pressure does,
// rho = rho_b exp(-g (z - z_b) / (R T_b)), its ratio to the gas law's kept (2 % above it here).
TEST(AtmosphereTable, BelowTheBottomTheDensityColumnFollowsThePressure) {
    TempDir dir("atmosphere_bottom_density");
    write_file(dir / "air.csv",
               "altitude[m],temperature[K],pressure[Pa],density[kg/m3]\n"
               "500,280,95000,1.2060\n"
               "3000,265,70000,0.9388\n");
    const AtmosphereProfile profile = profile_of(dir / "air.csv");
    for (double h : {400.0, 0.0, -300.0}) {
        SCOPED_TRACE(h);
        const double decay = std::exp(-g_1976 * (h - 500.0) / (R_1976 * 280.0));
        const Air air = profile_air(profile, h, 0.0);
        EXPECT_NEAR(air.pressure / (95000.0 * decay), 1.0, 1e-12);
        EXPECT_NEAR(air.density / (1.2060 * decay), 1.0, 1e-12);
    }
}

// A sea-level pad under a table whose bottom row lies at 250 m, as a forecast's 1000 hPa level
// may: the isothermal layer below it gives the model's 101325 Pa at 0 m within 0.01 %, where
// holding the bottom row's pressure was 2.9 % low.
TEST(AtmosphereTable, BelowTheBottomThePressureIsHydrostatic) {
    TempDir dir("atmosphere_bottom");
    write_file(dir / "air.csv", standard_table({250, 1000, 2000, 5000}));
    const AtmosphereProfile profile = profile_of(dir / "air.csv");
    const Air ground = profile_air(profile, 0.0, 0.0);
    EXPECT_NEAR(ground.pressure / 101325.0, 1.0, 1e-4);
    // The bottom row's temperature holds, 1.6 K below the model's at 0 m: the density p / (R T)
    // is 0.58 % above the model's.
    EXPECT_DOUBLE_EQ(ground.temperature, Air().altitude(250.0).temperature);
    EXPECT_NEAR(ground.density / Air().altitude(0.0).density, 1.0058, 1e-4);
}

TEST(AtmosphereTable, StandardTableIsTheModelAtItsRowsAndCloseBetween) {
    TempDir dir("atmosphere_standard");
    write_file(dir / "layers.csv", standard_table({std::begin(layer_points), std::end(layer_points)}));
    write_file(dir / "kilometres.csv", standard_table(kilometre_grid()));
    const AtmosphereProfile layers = profile_of(dir / "layers.csv");
    for (double h : layer_points) {
        const Air model = Air().altitude(h);
        const Air table = profile_air(layers, h, 0.0);
        EXPECT_NEAR(table.temperature, model.temperature, 1e-9) << h;
        EXPECT_NEAR(table.pressure / model.pressure, 1.0, 1e-12) << h;
        EXPECT_NEAR(table.density / model.density, 1.0, 1e-12) << h;
    }
    // Between rows a log-linear pressure stands for the power law of a layer with a lapse rate:
    // off by up to 7.9 % (at 61.4 km) between the layer boundaries alone, 0.058 % (at 10.5 km)
    // with a row every kilometre as well (the same figures by an independent script).
    EXPECT_NEAR(worst_density_error(layers), 0.0787, 0.0005);
    EXPECT_NEAR(worst_density_error(profile_of(dir / "kilometres.csv")), 0.00058, 0.00002);
}

TEST(AtmosphereTable, AboveTheTopTheScaledModelContinuesWithoutAJump) {
    TempDir dir("atmosphere_top");
    // A warmer, denser launch-day profile up to 30 km with its own density column.
    write_file(dir / "air.csv",
               "altitude[m],temperature[K],pressure[Pa],density[kg/m3]\n"
               "0,300,102000,1.18\n"
               "30000,230,1300,0.0190\n");
    const AtmosphereProfile profile = profile_of(dir / "air.csv");
    const Air top = profile_air(profile, 30000.0, 0.0);
    const Air above = profile_air(profile, 30000.0 + 1e-6, 0.0);
    EXPECT_NEAR(above.pressure / top.pressure, 1.0, 1e-9);
    EXPECT_NEAR(above.density / top.density, 1.0, 1e-9);
    EXPECT_NEAR(above.temperature / top.temperature, 1.0, 1e-9);
    EXPECT_NEAR(top.density, 0.0190, 1e-15);
    // Far above, the pressure keeps the model's shape: the ratio to the model stays the top's.
    const double scale = 1300.0 / Air().altitude(30000.0).pressure;
    EXPECT_NEAR(profile_air(profile, 60000.0, 0.0).pressure / Air().altitude(60000.0).pressure,
                scale, 1e-12);
    // The density variation applies on top, as on the model.
    EXPECT_NEAR(profile_air(profile, 500.0, -100.0).density / profile_air(profile, 500.0, 0.0).density,
                1 - 12.8 / 100, 1e-12);
}

// Without a density column the top row's density is the gas law's p / (R T) of its own
// temperature, and the model's density carries on above in that proportion.
TEST(AtmosphereTable, AboveTheTopOfATableWithoutDensityTheGasLawContinues) {
    TempDir dir("atmosphere_top_no_density");
    write_file(dir / "air.csv",
               "altitude[m],temperature[K],pressure[Pa]\n"
               "0,300,102000\n"
               "30000,230,1300\n");
    const AtmosphereProfile profile = profile_of(dir / "air.csv");
    const double top_density = 1300.0 / (R_1976 * 230.0);
    EXPECT_NEAR(profile_air(profile, 30000.0, 0.0).density / top_density, 1.0, 1e-12);
    EXPECT_NEAR(profile_air(profile, 30000.0 + 1e-6, 0.0).density / top_density, 1.0, 1e-9);
    for (double h : {30200.0, 45000.0, 80000.0}) {
        SCOPED_TRACE(h);
        const double model = Air().altitude(h).density / Air().altitude(30000.0).density;
        EXPECT_NEAR(profile_air(profile, h, 0.0).density / (top_density * model), 1.0, 1e-12);
    }
}

// A row of a table written as "%.10g,%.10g,%.10g".
std::string row(double altitude, double temperature, double pressure) {
    char line[128];
    std::snprintf(line, sizeof line, "%.10g,%.10g,%.10g\n", altitude, temperature, pressure);
    return line;
}

// The 1976 model at 0, 1, 2 and 5 km, each row as `written` writes it.
std::string slipped(const std::function<std::string(double, double, double)>& written) {
    std::string text = "altitude[m],temperature[K],pressure[Pa]\n";
    for (double z : {0.0, 1000.0, 2000.0, 5000.0}) {
        const Air air = Air().altitude(z);
        text += written(z, air.temperature, air.pressure);
    }
    return text;
}

TEST(AtmosphereTable, BadTablesAreRefusedNamingTheLine) {
    struct Case {
        const char* label;
        std::string table;
        std::string message;
    };
    const std::string header = "altitude[m],temperature[K],pressure[Pa]\n";
    const std::vector<Case> cases = {
        {"unsorted altitude", header + "0,288,101325\n2000,275,79000\n1000,281,89000\n",
         "line 4: altitude 1000 m does not increase from 2000 m"},
        {"repeated altitude", header + "0,288,101325\n0,288,101000\n",
         "line 3: altitude 0 m does not increase from 0 m"},
        {"non-positive temperature", header + "0,288,101325\n1000,0,89000\n",
         "line 3: column \"temperature[K]\": 0 K lies outside the air's 100 to 400 K"},
        {"non-positive pressure", header + "0,288,-1\n", "line 2: pressure -1 Pa is not positive"},
        {"rising pressure", header + "0,288,101325\n1000,281,102000\n",
         "line 3: pressure 102000 Pa rises with altitude from 101325 Pa"},
        {"density not positive",
         "altitude[m],temperature[K],pressure[Pa],density[kg/m3]\n0,288,101325,0\n",
         "line 2: density 0 kg/m3 is not positive"},
        {"wind speed without direction",
         "altitude[m],temperature[K],pressure[Pa],wind_speed[m/s]\n0,288,101325,5\n",
         "wind needs both columns"},
        {"pressure column missing", "altitude[m],temperature[K]\n0,288\n",
         "has no column \"pressure[Pa]\""},
        // The 1976 model written in a unit the header does not give, or beyond what it can fly.
        {"degrees Celsius",
         slipped([](double z, double t, double p) { return row(z, t - 273.15, p); }),
         "line 2: column \"temperature[K]\": 15 K lies outside the air's 100 to 400 K; the "
         "column's values fit C, not K"},
        {"a level at 1e-30 K",
         slipped([](double z, double t, double p) { return row(z, z == 1000 ? 1e-30 : t, p); }),
         "line 3: column \"temperature[K]\": 1e-30 K lies outside the air's 100 to 400 K"},
        {"feet", slipped([](double z, double t, double p) { return row(z / 0.3048, t, p); }),
         "line 3: column \"altitude[m]\": 3279.15 m above the bottom row where the pressures and "
         "temperatures give 999.99 m (hydrostatic, to 25 % + 20 m); the column's values fit ft, "
         "not m"},
        {"kilometres", slipped([](double z, double t, double p) { return row(z / 1000, t, p); }),
         "line 3: column \"altitude[m]\": 1 m above the bottom row where the pressures and "
         "temperatures give 999.99 m (hydrostatic, to 25 % + 20 m); the column's values fit km, "
         "not m"},
        {"hectopascals", slipped([](double z, double t, double p) { return row(z, t, p / 100); }),
         "line 2: column \"pressure[Pa]\": 1013.25 Pa at 0 m is 0.01 times the usual 101325 Pa "
         "(a row below 30 km lies within a factor 3); the column's values fit hPa, not Pa"},
        {"kilopascals", slipped([](double z, double t, double p) { return row(z, t, p / 1000); }),
         "the column's values fit kPa, not Pa"},
        // From 20 km, where the usual pressure is 101325 Pa exp(-20 km / 7 km) = 5819.36 Pa.
        {"hectopascals from 20 km",
         header + row(20000, 216.65, 54.7489) + row(25000, 221.552, 25.4922),
         "line 2: column \"pressure[Pa]\": 54.7489 Pa at 20000 m is 0.00940806 times the usual "
         "5819 Pa (a row below 30 km lies within a factor 3); the column's values fit hPa, not "
         "Pa"},
        {"altitudes of -1e308 and 1e308 m",
         slipped([](double z, double t, double p) {
             return row(z == 0 ? -1e308 : z == 5000 ? 1e308 : z, t, p);
         }),
         "line 2: altitude -1e+308 m lies outside -5000 to 1e+06 m"},
        {"density in g/m3",
         "altitude[m],temperature[K],pressure[Pa],density[kg/m3]\n0,288.15,101325,1225\n"
         "1000,281.65,89875,1112\n",
         "line 2: density 1225 kg/m3 is not the gas law's p / (R T) = 1.225 kg/m3 within 10 %"},
        {"density 15 % above the gas law's",
         "altitude[m],temperature[K],pressure[Pa],density[kg/m3]\n0,288.15,101325,1.40875\n",
         "line 2: density 1.40875 kg/m3 is not the gas law's p / (R T) = 1.225 kg/m3 within 10 %"},
    };
    TempDir dir("atmosphere_bad");
    for (const Case& c : cases) {
        write_file(dir / "air.csv", c.table);
        try {
            profile_of(dir / "air.csv");
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const TableError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.label << ": " << error.what();
        }
    }
}

// The program with the group: the load refuses with one ERROR line naming the key and the file;
// without the group, or with its flag false, the flight is the standard atmosphere's to the byte.
TEST(AtmosphereTable, TheGroupInTheParameterFile) {
    TempDir dir("atmosphere_program");
    fs::create_directories(dir / "output");
    write_file(dir / "standard.csv", standard_table(kilometre_grid()));
    write_file(dir / "windy.csv",
               "altitude[m],temperature[K],pressure[Pa],wind_speed[m/s],direction[deg]\n"
               "0,288.15,101325,10,270\n11000,216.65,22632,30,280\n");
    write_file(dir / "low.csv",
               "altitude[m],temperature[K],pressure[Pa]\n0,288.15,101325\n200,286.85,98945.5\n");
    write_file(dir / "unsorted.csv",
               "altitude[m],temperature[K],pressure[Pa]\n0,288,101325\n-10,288,101400\n");
    struct Flown {
        RunResult run;
        std::string rows;
    };
    auto fly = [&](picojson::value atmosphere, std::vector<double> const_wind = {0, 0}) {
        picojson::value parameters = minimal_parameters();
        if (!atmosphere.is<picojson::null>()) group(parameters, {})["atmosphere"] = atmosphere;
        group(parameters, {"wind"})["const wind[m/s,deg]"] =
            numbers({const_wind[0], const_wind[1]});
        write_file(dir / "param.json", parameters.serialize());
        fs::remove(dir / "output" / "test_dynamics_1.csv");
        Flown flown{run_in(dir.path(), QUORVANE_EXE, "param.json"), ""};
        flown.rows = read_file(dir / "output" / "test_dynamics_1.csv");
        return flown;
    };
    auto atmosphere = [](bool exist, const std::string& file) {
        picojson::object group;
        group["atmosphere file exist?(bool)"] = picojson::value(exist);
        group["atmosphere file name(str)"] = text(file);
        return picojson::value(group);
    };
    auto column = [](const std::string& rows, const std::string& name, int row) {
        std::istringstream in(rows);
        std::string line, cell;
        std::getline(in, line);
        int index = 0;
        std::istringstream header(line);
        while (std::getline(header, cell, ',') && cell != name) ++index;
        for (int r = 0; r <= row; ++r) std::getline(in, line);
        std::istringstream values(line);
        for (int c = 0; c <= index; ++c) std::getline(values, cell, ',');
        return std::stod(cell);
    };

    const Flown standard = fly(picojson::value());
    ASSERT_EQ(standard.run.status, 0) << standard.run.out << standard.run.err;
    EXPECT_EQ(fly(atmosphere(false, "")).rows, standard.rows);

    // The 1976 model as a table: the same climb within the interpolation's 0.06 % in density and
    // pressure, which also moves the thrust through the nozzle's exit pressure: 0.015 % of the
    // height after 20 s.
    const Flown table = fly(atmosphere(true, "standard.csv"));
    ASSERT_EQ(table.run.status, 0) << table.run.out << table.run.err;
    EXPECT_NE(table.rows, standard.rows);
    EXPECT_NEAR(column(table.rows, "altitude(m)", 20), column(standard.rows, "altitude(m)", 20),
                3e-4 * column(standard.rows, "altitude(m)", 20));

    // A flight that rises above a table ending at 200 m: one warning, after the flights, says
    // where the table ends and what flies above it; a flight that stays inside is not warned of.
    const Flown low = fly(atmosphere(true, "low.csv"));
    ASSERT_EQ(low.run.status, 0) << low.run.err;
    const std::string above = "warning: stage 1 rises above the top row of atmosphere table "
                              "\"low.csv\" (200 m): above it flies the 1976 standard atmosphere "
                              "scaled to that row's air\n";
    EXPECT_NE(low.run.err.find(above), std::string::npos) << low.run.err;
    EXPECT_EQ(low.run.err.find(above), low.run.err.rfind("warning: ")) << low.run.err;
    EXPECT_EQ(table.run.err.find("warning"), std::string::npos) << table.run.err;

    // The table's wind, scaled and turned by the group's dispersion keys.
    picojson::value windy = atmosphere(true, "windy.csv");
    windy.get<picojson::object>()["wind speed coefficient[-]"] = number(1.5);
    windy.get<picojson::object>()["wind direction offset[deg]"] = number(-10);
    const Flown wind = fly(windy);
    ASSERT_EQ(wind.run.status, 0) << wind.run.err;
    const double altitude = column(wind.rows, "altitude(m)", 0);
    EXPECT_NEAR(column(wind.rows, "wind speed(m/s)", 0), 1.5 * (10 + altitude / 11000 * 20), 1e-6);
    EXPECT_NEAR(column(wind.rows, "wind direction(deg)", 0), 260.0, 0.02);

    struct Refused {
        const char* label;
        picojson::value group;
        std::vector<double> const_wind;
        std::vector<std::string> named;
    };
    const std::vector<Refused> refused = {
        {"unsorted table", atmosphere(true, "unsorted.csv"), {0, 0},
         {"\"atmosphere file name(str)\"", "unsorted.csv", "line 3"}},
        {"missing table", atmosphere(true, "none.csv"), {0, 0}, {"none.csv"}},
        {"wind in two places", atmosphere(true, "windy.csv"), {5, 90},
         {"\"atmosphere file name(str)\"", "\"wind\""}},
        {"group given as a string", text("none"), {0, 0}, {"\"atmosphere\""}},
        {"flag given as a string",
         picojson::value(picojson::object{{"atmosphere file exist?(bool)", text("true")}}),
         {0, 0}, {"\"atmosphere file exist?(bool)\""}},
    };
    for (const Refused& c : refused) {
        const Flown flown = fly(c.group, c.const_wind);
        EXPECT_EQ(flown.run.status, 1) << c.label;
        EXPECT_EQ(flown.run.out.find("Simulation Success!"), std::string::npos) << c.label;
        const std::string text = flown.run.out + flown.run.err;
        for (const std::string& name : c.named) {
            EXPECT_NE(text.find(name), std::string::npos) << c.label << ": " << text;
        }
    }
}
