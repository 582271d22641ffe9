// Runs of the programs that must end as failures, or go on with a warning: the command line, the
// parameter file and its tables as a new user or an attacker may give them, and two runs of one
// name at once. Each case gives the arguments, the files of its folder, the exit status, a line
// that must appear on one of the two streams and texts that must appear on neither. A run that
// fails never reports a success: no "Simulation Success!" and no processing time.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rocket_lock.hpp"
#include "stage_support.hpp"

using namespace stage_test;

namespace {

// The folder of one run: the parameters written as param.json (or `raw` as it stands), other
// files written by the case, and a lock held by this process while the run goes.
struct Folder {
    explicit Folder(fs::path folder) : dir(std::move(folder)) {}
    fs::path dir;
    // The setup of a case edits this tree in place. It becomes text after the setup has run, so
    // the edits of several setups add up in the one param.json.
    picojson::value parameters = minimal_parameters();
    // When set, this text is written in place of `parameters`, whose edits then have no effect. It
    // also lifts the check for output/test_dynamics_1.csv after a warning, since a raw file need
    // not name the run "test".
    std::optional<std::string> raw;
    // Empty unless the setup takes the lock. It sits here and not in the setup so that it lives on
    // while the program runs; it goes with the Folder at the end of the loop's turn.
    std::optional<RunLock> lock;
};

using Setup = std::function<void(Folder&)>;

// One row of the table below, filled by position. The last three fields have defaults, so a row
// may stop after `line`, but one that gives `files` must also give `absent` and `executable`.
struct Case {
    const char* label;
    // Goes into the command as it stands, after the quoted program path, so a space separates
    // arguments: "param.json param.json" gives two.
    std::string arguments;
    // A nullptr in a row becomes an empty function, which the loop skips; the run then gets the
    // unedited minimal parameters.
    Setup setup;
    // The status also picks the common checks after the run: a non-zero one asks for an ERROR line
    // and no report of success, 1 also for no trajectory file, and 0 with a warning line for a
    // flight that goes on. Usage errors are the rows with 2.
    int status;
    std::string line;                      // a whole line of standard output or error ("" for none)
    std::vector<std::string> absent = {};  // on neither stream
    // The value is a path, so the loop compares it as a std::string; comparing the pointers would
    // compare addresses and not text.
    const char* executable = QUORVANE_EXE;
    std::vector<std::string> files = {};  // files the run leaves, relative to its folder
};

// The newline put before the text lets its first line match like the others. In "a\nb\n" the line
// "b" is found, while "ab\n" does not contain the line "b". A last line without its own newline
// does not match.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Edits of the minimal parameters and files of the folder.
Setup set(std::vector<std::string> path, std::string key, picojson::value value) {
    // An existing key is replaced and a missing one is added, which is how the cases put in
    // misspelled keys; an empty path means the top level. The capture is by value because the
    // setup runs long after the arguments of this call are gone.
    return [=](Folder& f) { group(f.parameters, path)[key] = value; };
}
// Needed for text that a JSON tree cannot hold, such as a syntax error, NaN, a byte-order mark or
// text after the object.
Setup raw(std::string text) {
    return [=](Folder& f) { f.raw = text; };
}
// The content is written byte for byte by the case, line ends included. It cannot serve for
// param.json, which the loop writes after the setup.
Setup file(std::string name, std::string content) {
    return [=](Folder& f) { write_file(f.dir / name, content); };
}
// Runs `a` before `b`, and the order can matter: second_stage(300) must come before the jettison
// on "stage2", which edits the group that second_stage makes. A nested call joins three edits.
Setup both(Setup a, Setup b) {
    return [=](Folder& f) {
        a(f);
        b(f);
    };
}
// A table under the given flag and file-name keys of a stage group.
Setup table(std::vector<std::string> path, std::string flag, std::string name_key,
            std::string name) {
    // Sets the flag and the name together but makes no file. A case adds the file itself, or
    // leaves it out to test a table that is not there.
    return [=](Folder& f) {
        group(f.parameters, path)[flag] = picojson::value(true);
        group(f.parameters, path)[name_key] = text(name);
    };
}
// The parameters alone, so that the name can stand for a FIFO, a device, a missing file or a table
// in another folder.
Setup axial_table(std::string name) {
    return table({"stage1", "aero"}, "axial coefficient file exist?(bool)",
                 "axial coefficient file name(str)", name);
}
// Names the table and writes it as ca.csv in the same folder; the expected messages call it
// "./ca.csv", relative to the working directory of the run.
Setup axial_file(std::string content) {
    return both(axial_table("ca.csv"), file("ca.csv", content));
}
// Opening a FIFO for reading blocks until a writer comes, and here none does, so a program that
// opened it plainly would stop at the time limit. A failed ASSERT leaves this lambda alone: the
// case still runs and is reported as failed.
Setup fifo(std::string name) {
    return [=](Folder& f) { ASSERT_EQ(::mkfifo((f.dir / name).c_str(), 0600), 0); };
}
// The target comes first in create_symlink. The cases point at /dev/zero, which has no end:
// reading it whole would never finish, so the program has to refuse it by its file type.
Setup link_to(std::string name, std::string target) {
    return [=](Folder& f) { fs::create_symlink(target, f.dir / name); };
}
Setup socket_file(std::string name) {
    return [=](Folder& f) {
        // Zeroed as a whole because copy() below adds no terminating null to the path.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (f.dir / name).string();
        // Strictly less, so that one zero byte stays after the path. A long temporary folder fails
        // here with a clear message instead of giving a path cut short.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // bind() is what makes the file, and the file stays after close(). No listener is needed,
        // as the program only has to see what kind of file it is.
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(s);
    };
}
// Stage 2 is stage 1 with another mass, separating at 5 s.
Setup second_stage(double mass) {
    // The copy is taken before stage 1 gets its "stage" group, so stage 2 does not take over the
    // separation set here. Edits of stage 1 made after this setup do not reach stage 2 either: a
    // longer burn set later is stage 1's alone.
    return [=](Folder& f) {
        picojson::object second = group(f.parameters, {"stage1"});
        second["mass initial[kg]"] = number(mass);
        // The mass of stage 1 stays as it was and includes the stage it carries. With 1000 kg at
        // the start and a second stage of 300 kg, its own mass is 700 kg, the figure in the
        // message on burning into the stage carried.
        group(f.parameters, {"stage1"})["stage"] = picojson::value(
            picojson::object{{"following stage exist?(bool)", picojson::value(true)},
                             {"separation time[s]", number(5)}});
        group(f.parameters, {})["stage2"] = picojson::value(second);
    };
}
// Puts a whole "dumping product" group on the stage, replacing one already there. The cases vary
// one value at a time around a limit: a mass of 1000 kg on a stage of 1000 kg shows that equal is
// already too much, a coefficient of 0 that it must be above zero.
Setup jettison(double time, double mass, double ballistic_coefficient,
               std::string stage = "stage1") {
    return [=](Folder& f) {
        group(f.parameters, {stage})["dumping product"] = picojson::value(picojson::object{
            {"dumping product exist?(bool)", picojson::value(true)},
            {"dumping product separation time[s]", number(time)},
            {"dumping product mass[kg]", number(mass)},
            {"dumping product ballistic coefficient[kg/m2]", number(ballistic_coefficient)},
            {"additional speed at dumping NED[m/s,m/s,m/s]", numbers({0, 0, 0})}});
    };
}
// The parameters (and a table named by them) in the folder "sub", the run started above it.
Setup beside_parameters(Setup tables) {
    // `tables` runs on a second Folder at "sub", so both its edits and its files land there and
    // not in the working directory. To put the table in the working directory instead, a case
    // calls file() on the outer folder and passes in a setup that only names the table.
    return [=](Folder& f) {
        fs::create_directories(f.dir / "sub");
        Folder sub(f.dir / "sub");
        // Copied at this point, so earlier edits of the outer parameters are carried over and
        // later ones are not.
        sub.parameters = f.parameters;
        tables(sub);
        // Written here because the loop writes the outer folder's param.json alone. That outer
        // file exists in these cases too, but the arguments name sub/param.json.
        write_file(sub.dir / "param.json", sub.parameters.serialize(true));
    };
}
Setup thrust(std::string key, picojson::value value) {
    return set({"stage1", "thrust"}, std::move(key), std::move(value));
}
// The burned mass is counted up to this time, so a case that lengthens the burn has to move it as
// well. With the burn set to end at 200 s and this at 150 s, the message gives 8.15773 kg/s x 150
// s = 1223.66 kg, not the 1631.55 kg of 200 s.
Setup end_time(double t) { return set({"calculate condition"}, "end time[s]", number(t)); }
// The thrust from "thrust.csv" with these rows.
Setup thrust_table(std::string rows) {
    // The header is added here, so the rows hold numbers alone. The thrust in the messages is the
    // table's value less the back pressure: the curve that tops out at 12000 N gives 12000 -
    // 3974.31 = 8025.69 N, below the weight of 9820.12 N.
    return both(table({"stage1", "thrust"}, "thrust vac file exist?(bool)",
                      "thrust vac file name(str)", "thrust.csv"),
                file("thrust.csv", "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]\n" + rows));
}
// The cases set this key to reach chosen burned masses at 8.15773 kg/s. 100 s burn 815.773 kg,
// above the 700 kg left when 300 kg are carried on; 118 s burn 962.612 kg, between 95 % (950 kg)
// and all of 1000 kg, so the run warns and fails only with --strict.
const std::string burn_end = "burn end time(time of each stage)[s]";
// nested(2) gives {"a":{"a":1}}: the count is of objects, and the number inside is not a level. 64
// and 65 stand on the two sides of the limit. 50,000 shows that the depth is refused with a
// message, where a parser calling itself without a limit could run out of stack.
std::string nested(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(levels, '}');
}

// Expected in two roles: as the answer to --help with status 0, and before the ERROR line of a
// usage error with status 2. It has to match in full, so a new option of the program changes it
// here too.
const std::string usage =
    "usage: quorvane [--strict] [--no-trajectory] [--output DIR] [--name NAME] [parameter file] "
    "| --help | --version";
// The start of the messages on the file as a whole. It ends with a space, and the cases append the
// rest.
const std::string in_file = "ERROR: parameter file \"param.json\": ";
// Ends inside an open quote: the text appended starts with the cell itself and then closes the
// quote, as in 80k\" in column.
const std::string ca_cell = "ERROR: stage 1: The cell \"";
// For faults of the table as a whole, such as the order of its rows, where the message names the
// key that gave the file.
const std::string ca_table =
    "ERROR: stage 1: key \"aero\" > \"axial coefficient file name(str)\": ";

}  // namespace

// The rows are independent, and the checks in the loop are EXPECTs, so one failing row does not
// hide those after it.
TEST(RunFailures, EachEndsWithItsLineAndStatus) {
    const std::string ok = minimal_parameters().serialize();
    // A new row needs little more than its message, as the checks that follow from its status are
    // made in the loop. Where a fault can be a warning or an error, two rows give the same
    // parameters with and without --strict, so that both wordings and both statuses are held.
    const std::vector<Case> cases = {
        // The command line.
        {"version", "--version", nullptr, 0, "quorvane 0.40", {"Hello"}},
        {"help", "--help", nullptr, 0, usage, {"Hello"}},
        {"two parameter files",
         "param.json param.json",
         nullptr,
         2,
         usage,
         {"argument error", "hoge"}},
        {"unknown option", "--fast param.json", nullptr, 2, "ERROR: unknown option \"--fast\"",
         {"hoge"}},
        {"unknown option, usage", "--fast param.json", nullptr, 2, usage},
        {"output folder", "--output runs/v1/ param.json", nullptr, 0, "Simulation Success!",
         {"ERROR"}, QUORVANE_EXE, {"runs/v1/test_dynamics_1.csv", "runs/v1/test_summary.json"}},
        {"output folder and run name", "param.json --output=runs --name variant", nullptr, 0,
         "Simulation Success!", {"ERROR"}, QUORVANE_EXE,
         {"runs/variant_dynamics_1.csv", "runs/variant_summary.json"}},
        {"run name with a slash", "--name ../a param.json", nullptr, 1,
         "ERROR: option --name must not contain '/', '\\' or control characters, nor be \".\" "
         "or \"..\""},
        {"output folder a file", "--output param.json param.json", nullptr, 1,
         "ERROR: cannot create lock file \"param.json/test.lock\" for run \"test\": Not a "
         "directory"},
        {"two parameter files, the error", "param.json other.json", nullptr, 2,
         "ERROR: unexpected argument \"other.json\""},
        {"option without its value", "param.json --output", nullptr, 2,
         "ERROR: option --output needs a value"},
        {"option with an empty value", "--name= param.json", nullptr, 2,
         "ERROR: option --name needs a value"},
        {"option given twice", "--name a --name=b param.json", nullptr, 2,
         "ERROR: option --name is given twice"},
        {"tables, version",
         "--version",
         nullptr,
         0,
         "quorvane-tables 0.40",
         {},
         QUORVANE_TABLES_EXE},
        {"tables, an argument",
         "air.csv",
         nullptr,
         2,
         "usage: quorvane-tables | --help | --version",
         {},
         QUORVANE_TABLES_EXE},
        {"tables, help", "--help", nullptr, 0, "usage: quorvane-tables | --help | --version", {},
         QUORVANE_TABLES_EXE},
        {"orbit, version", "--version", nullptr, 0, "quorvane-orbit 0.40", {}, QUORVANE_ORBIT_EXE},
        {"orbit, help", "--help", nullptr, 0, "       quorvane-orbit --help | --version", {},
         QUORVANE_ORBIT_EXE},
        {"orbit, unknown option", "--fast run", nullptr, 2, "quorvane-orbit: unknown option "
         "\"--fast\"", {}, QUORVANE_ORBIT_EXE},

        // The parameter file as JSON.
        {"missing file",
         "absent.json",
         nullptr,
         1,
         "ERROR: parameter file \"absent.json\" not found",
         {"max altitude", "hoge", "Error:Input data file not found"}},
        {"syntax error", "param.json", raw("{\n\"name(str)\": \"test\",\n\"a\" 1}\n"), 1,
         in_file + "syntax error at line 3 near: 1}"},
        {"text after the object", "param.json", raw(ok + "\n{}\n"), 1,
         in_file + "text after the top-level value at line 2"},
        {"NaN", "param.json", raw("{\"name(str)\": NaN}"), 1,
         in_file + "syntax error at line 1 near: NaN}"},
        {"Infinity", "param.json", raw("{\"name(str)\": -Infinity}"), 1,
         in_file + "syntax error at line 1 near: Infinity}"},
        {"byte-order mark", "param.json", raw("\xEF\xBB\xBF" + ok), 0, "Simulation Success!"},
        {"64 levels of nesting", "param.json", raw(nested(64)), 0, "warning: unknown key \"a\""},
        {"65 levels of nesting", "param.json", raw(nested(65)), 1,
         in_file + "nested deeper than 64 levels at line 1"},
        {"50,000 levels of nesting", "param.json", raw(nested(50000)), 1,
         in_file + "nested deeper than 64 levels at line 1"},
        {"negative end time", "param.json", set({"calculate condition"}, "end time[s]", number(-1)),
         1,
         "ERROR: stage 1: key \"calculate condition\" > \"end time[s]\" must not be negative (-1)"},

        // Keys that the loader does not read.
        {"misspelled optional key", "param.json",
         set({"stage1", "thrust"}, "thrust coeficient[-]", number(2)), 0,
         "warning: stage 1: unknown key \"thrust\" > \"thrust coeficient[-]\"; did you mean "
         "\"thrust coefficient[-]\"?"},
        {"misspelled key, strict", "--strict param.json",
         set({"stage1", "thrust"}, "thrust coeficient[-]", number(2)), 1,
         "ERROR: stage 1: unknown key \"thrust\" > \"thrust coeficient[-]\"; did you mean "
         "\"thrust coefficient[-]\"? (an error with --strict)"},
        {"unit left out", "param.json", set({"calculate condition"}, "end time", number(5)), 0,
         "warning: unknown key \"calculate condition\" > \"end time\"; did you mean "
         "\"end time[s]\"?"},
        {"capital S", "param.json", set({}, "Stage2", picojson::value(picojson::object{})), 0,
         "warning: unknown key \"Stage2\"; did you mean \"stage2\"?"},
        {"stage 3 without stage 2", "param.json",
         set({}, "stage3", picojson::value(picojson::object{})), 0,
         "warning: key \"stage3\" is not read: the stages end at \"stage2\", which is missing"},
        {"top-level group in a stage", "param.json",
         set({"stage1"}, "wind", picojson::value(picojson::object{})), 0,
         "warning: stage 1: unknown key \"wind\"; it is read from the top level only"},

        // Vehicles that cannot exist.
        {"thrust table without data", "param.json",
         both(table({"stage1", "thrust"}, "thrust vac file exist?(bool)",
                    "thrust vac file name(str)", "thrust.csv"),
              file("thrust.csv", "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]\n")),
         1,
         "ERROR: stage 1: key \"thrust\" > \"thrust vac file name(str)\": table file "
         "\"./thrust.csv\" has a header line and no data lines"},
        {"product as heavy as its stage", "param.json", jettison(5, 1000, 50), 1,
         "ERROR: stage 1: key \"dumping product\" > \"dumping product mass[kg]\" (1000) must be "
         "below \"mass initial[kg]\" (1000) of its stage"},
        {"product without ballistic coefficient", "param.json", jettison(5, 10, 0), 1,
         "ERROR: stage 1: key \"dumping product\" > \"dumping product ballistic "
         "coefficient[kg/m2]\" must be positive (0)"},
        {"following stage heavier", "param.json", second_stage(4000), 1,
         "ERROR: stage 2: key \"mass initial[kg]\" (4000) must be below that of stage 1 (1000), "
         "which carries it"},
        {"ballistic flight without coefficient", "param.json",
         set({"stage1", "aero"}, "ballistic coefficient(ballistic flight mode)[kg/m2]", number(-5)),
         1,
         "ERROR: stage 1: key \"aero\" > \"ballistic coefficient(ballistic flight mode)[kg/m2]\" "
         "must be positive in free flight mode 2 (-5)"},
        {"density variation out of range", "param.json",
         set({"calculate condition"}, "variation ratio of air density[%](-100to100, default=0)",
             number(-1000)),
         1,
         "ERROR: stage 1: key \"calculate condition\" > \"variation ratio of air "
         "density[%](-100to100, default=0)\" must lie in -100 to 100 (-1000)"},
        {"unknown gravity model", "param.json",
         set({"calculate condition"}, "gravity model(str)", picojson::value("J2 gravity")), 1,
         "ERROR: stage 1: key \"calculate condition\" > \"gravity model(str)\" is \"J2 gravity\", "
         "not one of \"J2 along the vertical\", \"J2 gravitation\""},
        {"gravity model as a number", "param.json",
         set({"calculate condition"}, "gravity model(str)", number(2)), 1,
         "ERROR: stage 1: key \"calculate condition\" > \"gravity model(str)\" is a number, not "
         "a string"},
        {"jettison before its stage starts", "param.json",
         both(second_stage(300), jettison(2, 10, 50, "stage2")), 0,
         "warning: stage 2: key \"dumping product\" > \"dumping product separation time[s]\" "
         "(2 s) is before the stage starts (5 s): the product is never jettisoned and its mass "
         "stays on the stage"},

        // What a stage burns comes out of its own mass.
        {"burn longer than the stage", "param.json",
         both(thrust(burn_end, number(200)), end_time(150)), 1,
         "ERROR: stage 1: the burn schedule burns 1223.66 kg, more than the stage's own mass "
         "1000 kg; give its key \"thrust\" > \"propellant mass[kg]\" or end the burn earlier"},
        {"burn into the stage carried", "param.json",
         both(second_stage(300), both(thrust(burn_end, number(100)), end_time(100))), 1,
         "ERROR: stage 1: the burn schedule burns 815.773 kg, more than the stage's own mass 700 "
         "kg (\"mass initial[kg]\" 1000 kg less 300 kg carried on); give its key \"thrust\" > "
         "\"propellant mass[kg]\" or end the burn earlier"},
        {"last stage burning most of itself", "param.json",
         both(thrust(burn_end, number(118)), end_time(120)), 0,
         "warning: stage 1: the burn schedule burns 962.612 kg, more than 95 % of the stage's own "
         "mass 1000 kg; its key \"thrust\" > \"propellant mass[kg]\" would stop the engine "
         "when it is burned"},
        {"last stage burning most of itself, strict", "--strict param.json",
         both(thrust(burn_end, number(118)), end_time(120)), 1,
         "ERROR: stage 1: the burn schedule burns 962.612 kg, more than 95 % of the stage's own "
         "mass 1000 kg; its key \"thrust\" > \"propellant mass[kg]\" would stop the engine "
         "when it is burned (an error with --strict)"},
        {"propellant above the stage's own mass", "param.json",
         thrust("propellant mass[kg]", number(2000)), 1,
         "ERROR: stage 1: key \"thrust\" > \"propellant mass[kg]\" (2000 kg) must not exceed "
         "the stage's own mass 1000 kg"},
        {"propellant not positive", "param.json", thrust("propellant mass[kg]", number(-5)), 1,
         "ERROR: stage 1: key \"thrust\" > \"propellant mass[kg]\" must be a positive finite "
         "number"},
        {"propellant a string", "param.json", thrust("propellant mass[kg]", text("50")), 1,
         "ERROR: stage 1: key \"thrust\" > \"propellant mass[kg]\" is a string, not a number"},
        {"schedule longer than the propellant, strict", "--strict param.json",
         thrust("propellant mass[kg]", number(50)), 1,
         "ERROR: stage 1: the burn schedule burns 81.5773 kg, more than its key \"thrust\" > "
         "\"propellant mass[kg]\" (50 kg): the engine stops when it is burned, at t = 6.12916 s "
         "(an error with --strict)"},

        // Vehicles that fly, but not as meant. A constant thrust F below the weight sinks the
        // vehicle d = g t^2 / 2 + (F / q) ((t - m0 / q) ln(1 - q t / m0) - t) at a mass flow q:
        // 1 m at 0.64614 s for 9000 N, at 0.381047 s for 20 N, from 1000 kg at 250 s.
        {"thrust below the weight", "param.json", thrust("const thrust vac[N]", number(9000)), 0,
         "warning: stage 1: the vehicle, at rest on no pad, sinks 1 m below its launch point "
         "by t = 0.64614 s: its thrust (at most 5025.69 N by then, the vacuum thrust less the "
         "back pressure on the nozzle exit) is below the weight (9820.12 N) for too long; the "
         "vehicle cannot lift off"},
        {"thrust below the weight, strict", "--strict param.json",
         thrust("const thrust vac[N]", number(20)), 1,
         "ERROR: stage 1: the vehicle, at rest on no pad, sinks 1 m below its launch point by "
         "t = 0.381047 s: its thrust (at most -3954.31 N by then, the vacuum thrust less the "
         "back pressure on the nozzle exit) is below the weight (9820.12 N) for too long; the "
         "vehicle cannot lift off (an error with --strict)"},
        // Motors' curves from 0 N (3974.31 N of back pressure at the pad): 5 kN at 0.05 s, then
        // 30 kN by 0.3 s, which sinks the vehicle 17 cm; one that tops out below the weight;
        // one that passes it at 1.1 s, 7 m down; the first at sea level, where the ground lies
        // 1 mm below the pad. The times at 1 m agree with scipy's solve_ivp on the same fall to
        // 1e-6 s.
        {"thrust curve ramping up from 0 N", "--strict param.json",
         both(thrust_table("0,0,0\n0.05,5000,0\n0.3,30000,0\n9,30000,0\n9.2,0,0\n"),
              end_time(20)),
         0, "Simulation Success!", {"warning", "ERROR"}},
        {"thrust curve below the weight", "param.json",
         thrust_table("0,0,0\n0.05,5000,0\n0.5,12000,0\n9,12000,0\n9.2,0,0\n"), 0,
         "warning: stage 1: the vehicle, at rest on no pad, sinks 1 m below its launch point "
         "by t = 0.525856 s: its thrust (at most 8025.69 N by then, the vacuum thrust less the "
         "back pressure on the nozzle exit) is below the weight (9820.12 N) for too long; the "
         "vehicle cannot lift off"},
        {"thrust curve passing the weight late", "param.json",
         thrust_table("0,0,0\n0.05,5000,0\n3,30000,0\n9,30000,0\n9.2,0,0\n"), 0,
         "warning: stage 1: the vehicle, at rest on no pad, sinks 1 m below its launch point "
         "by t = 0.491519 s: its thrust (at most 4787.04 N by then, the vacuum thrust less the "
         "back pressure on the nozzle exit) is below the weight (9820.12 N) for too long; the "
         "vehicle cannot lift off"},
        {"thrust curve ramping up from 0 N at sea level", "param.json",
         both(thrust_table("0,0,0\n0.05,5000,0\n0.3,30000,0\n9,30000,0\n9.2,0,0\n"),
              set({"launch"}, "position LLH[deg,deg,m]", numbers({35, 139, 0}))),
         0, "warning: stage 1: the vehicle, at rest on no pad, sinks 0.001 m below its launch "
         "point, to the ground, by t = 0.0122213 s: its thrust (at most -2729.02 N by then, the "
         "vacuum thrust less the back pressure on the nozzle exit) is below the weight "
         "(9820.15 N) for too long; the vehicle cannot lift off"},
        {"thrust below the weight of a vehicle launched moving",
         "--strict param.json",
         both(thrust("const thrust vac[N]", number(9000)),
              set({"launch"}, "velocity NED[m/s]", numbers({100, 0, 0}))),
         0,
         "Simulation Success!",
         {"warning"}},
        {"power flight mode without thrust", "param.json",
         set({"stage1"}, "power flight mode(int)", number(1)), 0,
         "warning: stage 1: key \"power flight mode(int)\" (1) applies no forces while the "
         "engine burns: the vehicle does not fly its burn; mode 0 flies it"},
        {"power flight mode without thrust, strict", "--strict param.json",
         set({"stage1"}, "power flight mode(int)", number(7)), 1,
         "ERROR: stage 1: key \"power flight mode(int)\" (7) applies no forces while the "
         "engine burns: the vehicle does not fly its burn; mode 0 flies it (an error with "
         "--strict)"},
        {"power flight mode 1 without a burn",
         "--strict param.json",
         both(set({"stage1"}, "power flight mode(int)", number(1)), thrust(burn_end, number(0))),
         0,
         "Simulation Success!",
         {"warning"}},
        {"burn that ends before it starts", "param.json",
         both(thrust("burn start time(time of each stage)[s]", number(5)),
              thrust(burn_end, number(2))),
         0,
         "warning: stage 1: key \"thrust\" > \"burn end time(time of each stage)[s]\" (2 s) is "
         "before \"burn start time(time of each stage)[s]\" (5 s): the engine never burns"},
        {"burn that ends before it starts, strict", "--strict param.json",
         both(thrust("burn start time(time of each stage)[s]", number(5)),
              thrust(burn_end, number(2))),
         1,
         "ERROR: stage 1: key \"thrust\" > \"burn end time(time of each stage)[s]\" (2 s) is "
         "before \"burn start time(time of each stage)[s]\" (5 s): the engine never burns (an "
         "error with --strict)"},

        // Table numbers.
        {"cell with a unit", "param.json", axial_file("mach[-],CA[-]\n0,0.3\n5,80k\n"), 1,
         ca_cell + "80k\" in column \"CA[-]\" in file \"./ca.csv\" in line \"3\" is not a number."},
        {"cell without digits", "param.json", axial_file("mach[-],CA[-]\n.,0.3\n"), 1,
         ca_cell + ".\" in column \"mach[-]\" in file \"./ca.csv\" in line \"2\" is not a number."},
        {"cell beyond a double", "param.json", axial_file("mach[-],CA[-]\n0,0.3\n1e400,0.3\n"), 1,
         ca_cell + "1e400\" in column \"mach[-]\" in file \"./ca.csv\" in line \"3\" overflows "
                   "the range of a double."},

        // Tables that would fly other than they read.
        {"drag rows out of order", "param.json",
         axial_file("mach[-],CA[-]\n0,0.3\n2,0.4\n1,0.5\n10,0.2\n"), 1,
         ca_table + "table file \"./ca.csv\" line 4: \"mach[-]\" 1 comes after 2; the rows must "
                    "be in increasing order of \"mach[-]\""},
        {"drag rows out of order, strict", "--strict param.json",
         axial_file("mach[-],CA[-]\n0,0.3\n2,0.4\n1,0.5\n10,0.2\n"), 1,
         ca_table + "table file \"./ca.csv\" line 4: \"mach[-]\" 1 comes after 2; the rows must "
                    "be in increasing order of \"mach[-]\""},
        {"semicolons and decimal commas", "param.json", axial_file("mach[-];CA[-]\n0;0,3\n"), 1,
         ca_table + "table file \"./ca.csv\": the file uses ';' as separator and decimal "
                    "commas; Quorvane reads comma-separated tables with decimal points"},
        {"blank lines after the last row", "param.json",
         axial_file("mach[-],CA[-]\r\n0,0.3\r\n10,0.3\r\n\r\n\n"), 0, "Simulation Success!"},

        // Tables are read from the working directory, not from the parameter file's folder.
        {"table beside the parameter file", "sub/param.json",
         beside_parameters(axial_file("mach[-],CA[-]\n0,0.3\n")), 1,
         "ERROR: stage 1: Can not open file \"./ca.csv\" because \"No such file or directory\". "
         "(\"sub/ca.csv\" is beside the parameter file, but table files are read from the "
         "working directory: run quorvane in \"sub\")"},
        {"table nowhere", "sub/param.json", beside_parameters(axial_table("ca.csv")), 1,
         "ERROR: stage 1: Can not open file \"./ca.csv\" because \"No such file or directory\"."},
        {"table in the working directory", "sub/param.json",
         both(file("ca.csv", "mach[-],CA[-]\n0,0.3\n"), beside_parameters(axial_table("ca.csv"))),
         0, "Simulation Success!"},

        // Files that are not regular files.
        {"parameter file a FIFO", "fifo", fifo("fifo"), 1,
         "ERROR: parameter file \"fifo\" cannot be opened: Is a FIFO"},
        {"parameter file a device", "zero", link_to("zero", "/dev/zero"), 1,
         "ERROR: parameter file \"zero\" cannot be opened: Is a character device"},
        {"parameter file a socket", "socket", socket_file("socket"), 1,
         "ERROR: parameter file \"socket\" cannot be opened: Is a socket"},
        {"table a FIFO", "param.json", both(axial_table("fifo"), fifo("fifo")), 1,
         "ERROR: stage 1: key \"aero\" > \"axial coefficient file name(str)\": Can not open file "
         "\"./fifo\" because \"Is a FIFO\"."},
        {"table a device", "param.json", both(axial_table("zero"), link_to("zero", "/dev/zero")), 1,
         "ERROR: stage 1: key \"aero\" > \"axial coefficient file name(str)\": Can not open file "
         "\"./zero\" because \"Is a character device\"."},

        // One run of a name at a time.
        {"run name in use",
         "param.json",
         [](Folder& f) {
             // RunLock is given the run's name and no folder, so this process has to be in the
             // folder of the case when it takes the lock; elsewhere it would not stand in the way
             // of the run.
             WorkingDirectory cwd(f.dir);
             // Built inside the Folder so that it outlasts this lambda. The row gives no line
             // because the message contains the path of the temporary folder; the loop still asks
             // for one ERROR line, and the next test checks the full text.
             f.lock.emplace("test");
         },
         1,
         "",
         {"hoge"}},
    };

    for (const Case& c : cases) {
        // Names the row in the report of a failure, since all rows fail at the same source lines.
        SCOPED_TRACE(c.label);
        // Declared before `folder`, so it is destroyed after it: a lock held by the case is
        // released before the folder's own object goes.
        TempDir dir("run_failures");
        Folder folder(dir.path());
        // Has to come before param.json is written, because the setup changes the values that go
        // into it.
        if (c.setup) c.setup(folder);
        // Written in every case, even where the arguments name another file. The case of the
        // missing file thus shows that the program does not fall back on a param.json lying there.
        write_file(dir / "param.json",
                   folder.raw ? *folder.raw : folder.parameters.serialize(true));
        // A run that blocks fails on the time limit instead of hanging the tests.
        const RunResult run =
            run_in(dir.path(), "timeout", "60 '" + std::string(c.executable) + "' " + c.arguments);

        // `timeout` itself ends with status 124 when the limit is reached. No row expects that
        // value, so a blocked run shows up here.
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        if (!c.line.empty()) {
            // Either stream will do here; which one an error or a warning belongs on is checked
            // further down.
            EXPECT_TRUE(has_line(run.out, c.line) || has_line(run.err, c.line))
                << "no line \"" << c.line << "\" in\n"
                << run.out << "\n"
                << run.err;
        }
        // A copy, because the row is const and failures add two texts to it.
        std::vector<std::string> absent = c.absent;
        if (c.status != 0) absent.insert(absent.end(), {"Simulation Success!", "Processing time"});
        // Searched as parts of the output, not as whole lines: "ERROR" is found in the middle of a
        // line too.
        for (const std::string& text : absent) {
            EXPECT_EQ(run.out.find(text), std::string::npos) << run.out;
            EXPECT_EQ(run.err.find(text), std::string::npos) << run.err;
        }
        // A failure of the simulator or the tables tool ends in one ERROR line, on standard error,
        // after the banner (if any) and nothing else on standard output; a usage error gives the
        // usage line before it.
        if (c.status != 0 && c.executable != std::string(QUORVANE_ORBIT_EXE)) {
            // The newline between the streams keeps their lines apart. Without it, standard output
            // that does not end in one would join the first line of standard error, and an ERROR
            // there would not be counted.
            std::istringstream lines(run.out + "\n" + run.err);
            int errors = 0;
            for (std::string line; std::getline(lines, line);) {
                // rfind from position 0 can match at the start only, so this asks whether the line
                // begins with "ERROR". The result adds 0 or 1.
                errors += line.rfind("ERROR", 0) == 0;
            }
            EXPECT_EQ(errors, 1) << run.out << run.err;
            // The search starts before the final newline and so finds the one ahead of the last
            // line. In "usage\nERROR: x\n" (15 characters) it starts at 13, finds 5 and takes the
            // text from 6. With a single line nothing is found, and npos + 1 wraps to 0, the whole
            // text. An empty stream also ends at 0 and gives "", which fails the next check.
            const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
            EXPECT_EQ(last.rfind("ERROR: ", 0), 0u) << run.err;
            if (c.executable == std::string(QUORVANE_EXE)) {
                // The simulator prints its banner first even when the arguments are wrong, whereas
                // the rows for --version and --help demand that "Hello" is absent.
                EXPECT_EQ(run.out.rfind("Hello, Quorvane! version:0.40\n", 0), 0u) << run.out;
            }
        }
        for (const std::string& written : c.files) {
            EXPECT_TRUE(fs::is_regular_file(dir / written)) << written;
            // With --output the results must go to the named folder alone, so the default one must
            // not appear, not even empty.
            EXPECT_FALSE(fs::exists(dir / "output")) << "the default output folder is made";
        }
        // A warning of the load is its one line on standard error, and the flight goes on.
        if (c.status == 0 && c.line.rfind("warning: ", 0) == 0) {
            // Compared with the whole stream, so a second warning fails the case as well. A row
            // must therefore be built to raise just the one it is about.
            EXPECT_EQ(run.err, c.line + "\n");
            EXPECT_TRUE(has_line(run.out, "Simulation Success!")) << run.out;
            if (!folder.raw) {
                // This name comes from the minimal parameters, whose run is called "test", and
                // from the default folder "output".
                EXPECT_TRUE(fs::exists(dir / "output/test_dynamics_1.csv"));
            }
        }
        // Failures before the flight write one ERROR line and no trajectory file.
        if (c.status == 1) {
            // Looks for the file and not for the folder, since a held lock puts its own file in
            // "output".
            EXPECT_FALSE(fs::exists(dir / "output/test_dynamics_1.csv"));
        }
        // Whatever the end, no file is left half written at its temporary name.
        EXPECT_EQ(left_temporaries(dir.path()), std::vector<std::string>{});
    }
}

// The lock names the run and the folder, and holds only while its run goes: afterwards the folder
// has the trajectory files and no lock file.
TEST(RunFailures, SecondRunOfTheSameNameFailsAtOnce) {
    TempDir dir("run_lock");
    write_file(dir / "param.json", minimal_parameters().serialize(true));
    // The message gives the resolved path, so symbolic links in the temporary folder's path have
    // to be resolved here too, or the texts would differ.
    const std::string output = fs::canonical(dir.path()).string() + "/output/";
    {
        // Comes before the lock, which is placed relative to the working directory, and is
        // destroyed after it, so the lock is also released from within this folder.
        WorkingDirectory cwd(dir.path());
        // The same name that param.json gives its run. Held by the test itself, it stands for a
        // first run still going, with no need to time two programs against each other.
        const RunLock held("test");
        const RunResult second = run_in(dir.path(), QUORVANE_EXE, "param.json");
        EXPECT_EQ(second.status, 1);
        // The whole of standard error is compared, so the refusal is this one line with nothing
        // before or after it.
        EXPECT_EQ(second.err, "ERROR: another run named \"test\" is running in " + output +
                                  " (it holds the lock file test.lock there)\n");
        EXPECT_FALSE(fs::exists(dir / "output/test_dynamics_1.csv"));
        // Another name in the same folder is free.
        const RunLock other("other");
    }
    // Checked while this process still lives: releasing the lock takes its file away, without
    // waiting for the process to end.
    EXPECT_FALSE(fs::exists(dir / "output/test.lock"));
    // The same command on the same file now succeeds, which shows that the lock alone made the
    // earlier run fail.
    const RunResult run = run_in(dir.path(), QUORVANE_EXE, "param.json");
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir / "output")) {
        files.push_back(entry.path().filename().string());
    }
    // A directory is listed in no set order, so the names are sorted before they are compared.
    std::sort(files.begin(), files.end());
    // The list has to match exactly. A lock file left behind, that of "other" included, or a
    // temporary file would be an extra name and fail here.
    EXPECT_EQ(files, (std::vector<std::string>{"test_dynamics_1.csv", "test_summary.json"}));
}
