// Loading of the parameter file into stages: stage keys, console messages, required and optional
// keys, the tolerant blocks, table files, and the errors that stop a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "stage_support.hpp"

using namespace stage_test;

namespace {

using Edit = std::function<void(picojson::value&)>;

// Every call starts from a newly made minimal document, so an edit in one case can't leak into the
// next. A case that passes nullptr gives an empty std::function, which tests false, and gets the
// minimal document unchanged.
picojson::value edited(const Edit& edit) {
    picojson::value document = minimal_parameters();
    if (edit) edit(document);
    return document;
}

// The stage is copied out of a temporary document in the first statement, so it stays valid once
// that temporary is gone. Erasing a key that isn't there does nothing, so a mistyped key would
// return a complete stage. Called with the required "mass initial[kg]", this gives a stage that
// stops the load if it is ever read, which tests use to show that a stage is left alone.
picojson::value stage1_without(const char* key) {
    picojson::value stage = minimal_parameters().get<picojson::object>().at("stage1");
    stage.get<picojson::object>().erase(key);
    return stage;
}

// Moves the first stage to another key of the same document: the value is copied before the old
// entry is erased. The new key has to differ from "stage1"; with the same key the erase would
// remove the stage altogether.
void rename_stage1(picojson::value& document, const std::string& key) {
    picojson::object& root = group(document, {});
    root[key] = root.at("stage1");
    root.erase("stage1");
}

// Returned by reference into the document, so assigning to the result replaces the whole group and
// indexing it changes one key in place.
picojson::object& dump(picojson::value& d) { return group(d, {"stage1", "dumping product"}); }
picojson::object& separation(picojson::value& d) { return group(d, {"stage1", "stage"}); }

// Stage 1 jettisons a 50 kg product at `time` [s].
void jettison_at(picojson::value& d, double time) {
    // Assigning the list replaces the group, so nothing of the minimal document's product remains.
    // The flag is true and all four other keys are present; tests then erase or overwrite one key
    // to see how the load treats just that one.
    dump(d) = {{"dumping product exist?(bool)", picojson::value(true)},
               {"dumping product separation time[s]", number(time)},
               {"dumping product mass[kg]", number(50)},
               {"dumping product ballistic coefficient[kg/m2]", number(300)},
               {"additional speed at dumping NED[m/s,m/s,m/s]", numbers({1, 2, 3})}};
}

// What loading param.json in `dir` refuses it with, and what the load printed; a load that
// succeeds is a failure of the test.
struct Refusal {
    // Both start empty. If the load wrongly succeeds, `error` stays empty, so the callers'
    // comparisons fail as well as the failure recorded while loading.
    std::string error, printed;
};
// Catches FileError and nothing else: an exception of another type leaves the function and fails
// the calling test, so the type of the error is checked along with its text.
Refusal load_refusal(const TempDir& dir) {
    WorkingDirectory cwd(dir.path());
    Captured out(std::cout);
    Refusal refusal;
    try {
        // The constructor does the loading, so the statement after it is reached just when nothing
        // was thrown.
        const Rocket rocket("param.json");
        ADD_FAILURE() << "loaded " << rocket.stages.size() << " stages";
    } catch (const FileError& error) {
        refusal.error = error.what();
    }
    // Read after the handler, so it includes what the load printed before it threw.
    refusal.printed = out.text();
    return refusal;
}

// The load's standard output is compared with these as a whole, line feed included. They can
// therefore be joined with + in the order in which the blocks are read: dumping product, stage,
// attitude neutrality.
const std::string dump_message = "dumping product json_object not found\n";
const std::string stage_message = "stage json_object not found\n";
const std::string neutrality_message = "attitude neutrality json_object not found\n";

}  // namespace

// Stages are read from "stage1" upwards and reading ends at the first key that is absent or not an
// object. The key must be spelled exactly: another case, a leading zero or a blank makes it an
// unknown key. None of these stops the load; it gives fewer stages, down to zero, and one warning.
TEST(Loading, StagesAreTakenByKeyNumberFromOne) {
    struct Case {
        const char* label;
        Edit edit;
        int stages;
        std::string warning;  // on standard error, after "warning: "
    };
    // The lambdas below capture this by reference, so it has to be declared before `cases` and
    // live as long as the loop that calls them.
    const picojson::value stage1 = minimal_parameters().get<picojson::object>().at("stage1");
    const std::string not_object = " is not an object: it and the stages after it are not read";
    const std::vector<Case> cases = {
        {"one stage", nullptr, 1, ""},
        {"stages 1, 2 and 4: stage 4 is never read",
         [&](picojson::value& d) {
             // Stage 4 lacks its required mass, so reading it would throw. A load that returns
             // with two stages and the warning about the gap at "stage3" shows that stage 4 was
             // not looked into.
             group(d, {})["stage2"] = stage1;
             group(d, {})["stage4"] = stage1_without("mass initial[kg]");
         },
         2, "key \"stage4\" is not read: the stages end at \"stage3\", which is missing"},
        {"stage 2 not an object", [](picojson::value& d) { group(d, {})["stage2"] = text("x"); }, 1,
         "key \"stage2\"" + not_object},
        {"stage 1 a string", [](picojson::value& d) { group(d, {})["stage1"] = text("x"); }, 0,
         "key \"stage1\"" + not_object},
        {"stage 1 a number", [](picojson::value& d) { group(d, {})["stage1"] = number(1); }, 0,
         "key \"stage1\"" + not_object},
        {"stage 1 an array", [](picojson::value& d) { group(d, {})["stage1"] = numbers({1}); }, 0,
         "key \"stage1\"" + not_object},
        {"stage 1 null", [](picojson::value& d) { group(d, {})["stage1"] = picojson::value(); }, 0,
         "key \"stage1\"" + not_object},
        {"capital S", [](picojson::value& d) { rename_stage1(d, "Stage1"); }, 0,
         "unknown key \"Stage1\"; did you mean \"stage1\"?"},
        {"leading zero", [](picojson::value& d) { rename_stage1(d, "stage01"); }, 0,
         "unknown key \"stage01\"; did you mean \"stage1\"?"},
        {"blank before the number", [](picojson::value& d) { rename_stage1(d, "stage 1"); }, 0,
         "unknown key \"stage 1\"; did you mean \"stage1\"?"},
        {"trailing blank", [](picojson::value& d) { rename_stage1(d, "stage1 "); }, 0,
         "unknown key \"stage1 \"; did you mean \"stage1\"?"},
        {"no stage 1, a stage 2", [](picojson::value& d) { rename_stage1(d, "stage2"); }, 0,
         "key \"stage2\" is not read: the stages end at \"stage1\", which is missing"},
    };
    // One directory serves all cases, since each case overwrites the same param.json and needs no
    // other file.
    TempDir dir("loading_keys");
    WorkingDirectory cwd(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_file("param.json", edited(c.edit).serialize());
        // Set up before the load, because the constructor is what prints, and anew in each pass,
        // so that one case's warning isn't counted in the next.
        Captured out(std::cout), err(std::cerr);
        const Rocket rocket("param.json");
        // An ASSERT rather than an EXPECT, since the loop after it indexes `stages` up to the
        // expected count and would run past the end of a shorter vector.
        ASSERT_EQ(rocket.stages.size(), static_cast<std::size_t>(c.stages));
        // Stage numbers count from one while the vector counts from zero: stages[0] carries number
        // 1, stages[1] number 2.
        for (int i = 0; i < c.stages; ++i) EXPECT_EQ(rocket.stages[i].stage_number, i + 1);
        EXPECT_TRUE(rocket.dumping_products.empty());
        EXPECT_EQ(out.text(), "");
        // The whole of standard error is compared, so a second warning, or a warning in a case
        // that expects none, fails too. For the key "Stage1" the full text is: warning: unknown
        // key "Stage1"; did you mean "stage1"? and a line feed.
        EXPECT_EQ(err.text(), c.warning.empty() ? "" : "warning: " + c.warning + "\n");
    }
}

// The count is capped at 99 even when the keys go on without a gap. Stages 100 and 101 are both
// present, so the reading ends because of the cap and not because of a missing key.
TEST(Loading, AtMostNinetyNineStages) {
    picojson::value document = minimal_parameters();
    picojson::object& root = group(document, {});
    const picojson::value stage1 = root.at("stage1");
    // Adds 98 copies to the stage already there, which makes 99 complete stages.
    for (int i = 2; i <= 99; ++i) root["stage" + std::to_string(i)] = stage1;
    // Reading the key of stage 100 would stop the load on its missing mass.
    root["stage100"] = stage1_without("mass initial[kg]");
    // A complete stage, which would load without an error; if it were taken, the count below would
    // give it away.
    root["stage101"] = stage1;

    TempDir dir("loading_cap");
    WorkingDirectory cwd(dir.path());
    write_file("param.json", document.serialize());
    const Rocket rocket("param.json");
    ASSERT_EQ(rocket.stages.size(), 99u);
    // Together with the count this shows that numbers 1 to 99 ran through to the end, with the
    // last stage numbered by its key.
    EXPECT_EQ(rocket.stages.back().stage_number, 99);
}

// The second name has a directory part, and that directory doesn't exist either. Both failures
// give the same message, which quotes the name just as it was passed in, "sub/" included.
TEST(Loading, MissingFileIsReportedAfterTheSecondAttempt) {
    TempDir dir("loading_missing");
    WorkingDirectory cwd(dir.path());
    for (const std::string name : {"absent.json", "sub/absent.json"}) {
        SCOPED_TRACE(name);
        Captured out(std::cout), err(std::cerr);
        try {
            const Rocket rocket(name);
            ADD_FAILURE() << "loaded " << rocket.stages.size() << " stages";
        } catch (const FileError& error) {
            EXPECT_EQ(std::string(error.what()), "parameter file \"" + name + "\" not found");
        }
        // The error is the one line of the failure: nothing is printed on the way.
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(err.text(), "");
    }
}

TEST(Loading, FileThatExistsButCannotBeOpenedIsAnError) {
    // A file that exists but cannot be opened (here a symbolic link to itself, which fails for
    // root too) is not a missing file: an empty run reported as a success would hide it.
    TempDir dir("loading_unopenable");
    // The link's target is relative to the directory that holds the link, so it points to itself
    // wherever the test runs. Opening it fails for too many levels of links, whereas a missing
    // file would be reported in the other way tested above.
    fs::create_symlink("loop.json", dir / "loop.json");
    {
        // The inner block destroys the capture and the working directory object before the program
        // itself is started below.
        WorkingDirectory cwd(dir.path());
        Captured out(std::cout);
        // A string literal is passed here. With a plain variable in the parentheses, the statement
        // would declare a new Rocket of that name instead of making one from the file.
        EXPECT_THROW(Rocket("loop.json"), FileError);
        EXPECT_EQ(out.text(), "");
    }
    const RunResult run = run_in(dir.path(), QUORVANE_EXE, "loop.json");
    EXPECT_EQ(run.status, 1);
    // rfind with position 0 tests whether the text starts with this. What follows the last colon
    // is left open, and is printed if the check fails.
    EXPECT_EQ(run.err.rfind("ERROR: parameter file \"loop.json\" cannot be opened: ", 0), 0u)
        << run.err;
    EXPECT_EQ(run.out.find("Simulation Success!"), std::string::npos);
}

TEST(Loading, SyntaxErrorGivesTheLibraryTextWithItsLine) {
    // Line 5 breaks; the tab after the error position is dropped from the quoted rest of line.
    const std::string document =
        "{\n  \"name(str)\": \"x\",\n  \"a\": 1,\n  \"b\": [1, 2],\n  \"c\": @o\tops, 4\n"
        "  \"d\": 5\n}\n";
    // The quoted part runs from the offending character to the end of its line: "@o", a tab and
    // "ops, 4" become "@oops, 4". The same string is used twice, as the text of the exception and,
    // after "ERROR: ", as the program's whole standard error, so the two can't drift apart.
    const std::string expected =
        "parameter file \"bad.json\": syntax error at line 5 near: @oops, 4";
    TempDir dir("loading_syntax");
    write_file(dir / "bad.json", document);
    {
        WorkingDirectory cwd(dir.path());
        Captured out(std::cout), err(std::cerr);
        try {
            const Rocket rocket("bad.json");
            ADD_FAILURE() << "loaded " << rocket.stages.size() << " stages";
        } catch (const FileError& error) {
            EXPECT_EQ(std::string(error.what()), expected);
        }
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(err.text(), "");
    }
    const RunResult run = run_in(dir.path(), QUORVANE_EXE, "bad.json");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ERROR: " + expected + "\n");
    // The greeting is printed before the file is loaded and nothing follows it. The version is
    // part of the comparison, so a new version number has to be entered here too.
    EXPECT_EQ(run.out, "Hello, Quorvane! version:0.40\n");
}

// Failures that the JSON and CSV libraries would raise: one "ERROR" line on standard error that
// names the key with its group (or the file) and the stage, exit status 1, no summary.
TEST(Loading, FailuresStopTheRunWithOneErrorLine) {
    // Each entry of `named` must occur somewhere in the error; the wording around it is free.
    // `files` are written next to param.json before the load. Both `files` and `raw` have
    // defaults, so most cases can leave them out, and a case with `raw` doesn't use its edit.
    struct Case {
        const char* label;
        Edit edit;
        std::vector<std::string> named;
        std::vector<std::pair<std::string, std::string>> files = {};
        std::string raw = {};  // the whole parameter file, when set
    };
    // Returns an edit that stores `value` at a key of the group reached by `path`; an empty path
    // means the top level. The inner lambda must copy its captures: it is called long after this
    // one has returned, when references to the parameters would dangle.
    auto set = [](std::vector<std::string> path, std::string key, picojson::value value) {
        return [=](picojson::value& d) { group(d, path)[key] = value; };
    };
    // Takes one key out of a group and leaves the group itself in place, so the error has to come
    // from the key. With an empty path it removes a top-level group.
    auto erase = [](std::vector<std::string> path, std::string key) {
        return [=](picojson::value& d) { group(d, path).erase(key); };
    };
    auto name = [&](const std::string& run_name) { return set({}, "name(str)", text(run_name)); };
    // A fault in a top-level key is still reported with a stage number, because top-level values
    // end up in the members of a stage. Just the two `raw` cases below expect no stage in the
    // message.
    const std::vector<std::string> run_name = {"\"name(str)\"", "stage 1"};
    const picojson::value stage1 = minimal_parameters().get<picojson::object>().at("stage1");

    const std::vector<Case> cases = {
        {"required key absent",
         erase({"stage1", "thrust"}, "const Isp vac[s]"),
         {"\"thrust\"", "\"const Isp vac[s]\"", "stage 1"}},
        {"required key null",
         set({"stage1"}, "mass initial[kg]", picojson::value()),
         {"\"mass initial[kg]\"", "stage 1"}},
        {"flag given as a number",
         set({"wind"}, "wind file exist?(bool)", number(0)),
         {"\"wind\"", "\"wind file exist?(bool)\"", "stage 1"}},
        {"number given as a string",
         set({"stage1", "attitude"}, "const azimth[deg]", text("90")),
         {"\"attitude\"", "\"const azimth[deg]\"", "stage 1"}},
        {"file name given as a number",
         set({"stage1", "aero"}, "axial coefficient file name(str)", number(1)),
         {"\"aero\"", "\"axial coefficient file name(str)\"", "stage 1"}},
        {"run name given as a number", set({}, "name(str)", number(5)), run_name},
        {"group not an object", set({"stage1"}, "aero", numbers({1})), {"\"aero\"", "stage 1"}},
        {"top-level group absent", erase({}, "launch"), {"\"launch\"", "stage 1"}},
        {"short position array",
         set({"launch"}, "position LLH[deg,deg,m]", numbers({35, 139})),
         {"\"launch\"", "\"position LLH[deg,deg,m]\"", "stage 1"}},
        {"short constant wind",
         set({"wind"}, "const wind[m/s,deg]", numbers({3})),
         {"\"wind\"", "\"const wind[m/s,deg]\"", "stage 1"}},
        {"array element not a number",
         set({"launch"}, "velocity NED[m/s]",
             picojson::value(picojson::array{text("0"), number(0), number(0)})),
         {"\"launch\"", "\"velocity NED[m/s]\"", "stage 1"}},
        {"short array inside the dumping product block",
         set({"stage1", "dumping product"}, "additional speed at dumping NED[m/s,m/s,m/s]",
             numbers({0, 0})),
         {"\"dumping product\"", "\"additional speed at dumping NED[m/s,m/s,m/s]\"", "stage 1"}},
        {"optional key given as a string",
         set({"calculate condition"}, "variation ratio of air density[%](-100to100, default=0)",
             text("10")),
         {"\"calculate condition\"", "\"variation ratio of air density[%](-100to100, default=0)\"",
          "stage 1"}},
        {"optional key given as a boolean",
         set({"stage1", "thrust"}, "Isp coefficient[-]", picojson::value(true)),
         {"\"thrust\"", "\"Isp coefficient[-]\"", "stage 1"}},
        {"mode too large for an integer",
         set({"stage1"}, "power flight mode(int)", number(1e10)),
         {"\"power flight mode(int)\"", "stage 1"}},
        {"mode given as a boolean",
         set({"stage1"}, "free flight mode(int)", picojson::value(true)),
         {"\"free flight mode(int)\"", "stage 1"}},
        {"failure in stage 2 names stage 2",
         [&](picojson::value& d) {
             // Stage 2 is a copy of a complete stage 1 and loses its key afterwards. Stage 1
             // itself stays whole, so the load gets past it and has to name the second stage.
             group(d, {})["stage2"] = stage1;
             group(d, {"stage2", "thrust"}).erase("burn end time(time of each stage)[s]");
         },
         {"\"thrust\"", "\"burn end time(time of each stage)[s]\"", "stage 2"}},
        {"table file missing",
         [](picojson::value& d) {
             // The flag is turned on and a file name is set, but the case writes no such file, so
             // opening it is what fails.
             group(d, {"stage1", "thrust"})["Isp vac file exist?(bool)"] = picojson::value(true);
             group(d, {"stage1", "thrust"})["Isp vac file name(str)"] = text("isp_missing.csv");
         },
         {"isp_missing.csv", "stage 1"}},
        {"table file without a requested column",
         [](picojson::value& d) {
             // The file has the time and thrust columns but not "nozzle_exhaust_pressure[Pa]", the
             // third column that this table takes. The message must name the file.
             group(d, {"stage1", "thrust"})["thrust vac file exist?(bool)"] = picojson::value(true);
             group(d, {"stage1", "thrust"})["thrust vac file name(str)"] = text("thrust.csv");
         },
         {"thrust.csv", "stage 1"},
         {{"thrust.csv", "time[s],thrust vac[N]\n0,1000\n"}}},
        {"table cell not a number",
         [](picojson::value& d) {
             // The header has both columns that are wanted, so the load gets as far as the cell
             // "abc".
             group(d, {"stage1", "aero"})["axial coefficient file exist?(bool)"] =
                 picojson::value(true);
             group(d, {"stage1", "aero"})["axial coefficient file name(str)"] = text("ca.csv");
         },
         {"ca.csv", "stage 1"},
         {{"ca.csv", "mach[-],CA[-]\n0,abc\n"}}},
        {"normal coefficient table of one row",
         [](picojson::value& d) {
             // The file exists and every cell is a number, so what gets refused is the single row.
             group(d, {"stage1", "aero"})["normal coefficient file exist?(bool)"] =
                 picojson::value(true);
             group(d, {"stage1", "aero"})["normal coefficient file name(str)"] = text("cn.csv");
         },
         {"cn.csv", "stage 1"},
         {{"cn.csv", "0,0,1,2,3,4,5,6,7,8,9,10,11,12,13\n"}}},
        {"centre-of-pressure table of one row",
         [](picojson::value& d) {
             // cg.csv is a valid table with its header and one row of data. That leaves the single
             // row of cp.csv as the cause, and cp.csv is the name expected in the message.
             picojson::object& neutrality = group(d, {"stage1", "attitude neutrality(3DoF)"});
             neutrality["considering neutrality?(bool)"] = picojson::value(true);
             neutrality["CG, Controller position file(str)"] = text("cg.csv");
             neutrality["CP file(str)"] = text("cp.csv");
         },
         {"cp.csv", "stage 1"},
         {{"cg.csv", "time[s],CG_pos_STA[m],Controller_pos_STA[m]\n0,1,2\n"},
          {"cp.csv", "0,0,1,2,3,4,5,6,7,8,9,10,11,12,13\n"}}},
        {"wind table read before any stage key",
         [](picojson::value& d) {
             // Two faults at once: the wind file doesn't exist and the stage has no mass. The
             // error reported is the one about the wind file, which fixes the order in which the
             // two are read.
             group(d, {"wind"})["wind file exist?(bool)"] = picojson::value(true);
             group(d, {"wind"})["wind file name(str)"] = text("wind_missing.csv");
             group(d, {"stage1"}).erase("mass initial[kg]");
         },
         {"wind_missing.csv", "stage 1"}},
        {"run name with a slash", name("runs/a"), run_name},
        {"run name with a backslash", name("runs\\a"), run_name},
        {"run name with a tab", name("run\ta"), run_name},
        {"run name with a newline", name("run\n"), run_name},
        {"run name with an escape", name("run\x1b"), run_name},
        {"run name with a delete", name("run\x7f"), run_name},
        {"run name \".\"", name("."), run_name},
        {"run name \"..\"", name(".."), run_name},
        {"top-level value not an object", nullptr, {"param.json"}, {}, "[1, 2]\n"},
        {"number beyond a double", nullptr, {"param.json"}, {}, "{\"name(str)\": 1e999}\n"},
    };

    // Each case is checked twice, first by loading in this process and then by running the program
    // on the same directory, so both the exception and its way to standard error are covered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each case, so that a table written for one can't be found by another
        // that counts on its absence.
        TempDir dir("loading_failure");
        for (const auto& [file, content] : c.files) write_file(dir / file, content);
        // The two raw documents, a top-level array and the number 1e999, are written as they stand
        // because an edit starts from the minimal object and works on values that a document can
        // hold.
        write_file(dir / "param.json", c.raw.empty() ? edited(c.edit).serialize() : c.raw);
        const Refusal refusal = load_refusal(dir);
        for (const std::string& part : c.named) {
            // Checked part by part, so a failure tells which name is absent from the message.
            EXPECT_NE(refusal.error.find(part), std::string::npos)
                << refusal.error << "\n  does not name " << part;
        }
        const RunResult run = run_in(dir.path(), QUORVANE_EXE, "param.json");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("ERROR", 0), 0u) << run.err;
        // Exactly one line feed, so the error is neither preceded by a warning nor followed by a
        // second line.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The same parts are looked for again in what the user sees, since the program could
        // shorten or replace the exception's text.
        for (const std::string& part : c.named) {
            EXPECT_NE(run.err.find(part), std::string::npos)
                << run.err << "  does not name " << part;
        }
        EXPECT_EQ(run.out.find("Simulation Success!"), std::string::npos);
    }
}

// The counterpart of the refused names above: "." and ".." are refused only as the whole name,
// while "..a" and "..." pass. A name that passes reaches the stage unchanged, blank included.
TEST(Loading, RunNamesThatStayInsideTheOutputDirectory) {
    for (const std::string name : {"my run", "..a", "a.b", "...", "-", "run_2"}) {
        SCOPED_TRACE(name);
        picojson::value document = minimal_parameters();
        group(document, {})["name(str)"] = text(name);
        EXPECT_EQ(stage_from(document).name.get(), name);
    }
}

// The keys within a group get values that differ from one another, such as 0.21 for the normal and
// 0.31 for the axial coefficient, so that a value stored in its neighbour's member is noticed.
TEST(Loading, ParametersGoToTheirMembersUnconverted) {
    picojson::value d = minimal_parameters();
    group(d, {})["name(str)"] = text("run-a");
    // The assignment replaces the group as a whole, here and below, so a value expected further
    // down can't have come from the minimal document.
    group(d, {"calculate condition"}) = {
        {"end time[s]", number(500)},
        {"time step for output[s]", number(0.5)},
        {"variation ratio of air density[%](-100to100, default=0)", number(10)}};
    // Extra array elements are ignored.
    group(d, {"launch"}) = {{"position LLH[deg,deg,m]", numbers({35.5, 139.5, 12, 99})},
                            {"velocity NED[m/s]", numbers({1, 2, 3, 4})}};
    group(d, {"wind"})["const wind[m/s,deg]"] = numbers({3, 270, 5});
    // Groups of the top level placed inside a stage are not read.
    group(d, {"stage1"})["launch"] = picojson::value(group(d, {"launch"}));
    // The copy inside the stage now has a position of its own. If it were read, posLLH_init would
    // be 0, 0, 0 and not the 35.5, 139.5, 12 of the top level.
    group(d, {"stage1", "launch"})["position LLH[deg,deg,m]"] = numbers({0, 0, 0});
    group(d, {"stage1"})["power flight mode(int)"] = number(1);
    group(d, {"stage1"})["free flight mode(int)"] = number(2);
    group(d, {"stage1"})["mass initial[kg]"] = number(1234);
    // The flags are false while the names are set. The names must still be stored, and the files,
    // which don't exist, must not be opened.
    group(d, {"stage1", "thrust"}) = {{"Isp vac file exist?(bool)", picojson::value(false)},
                                      {"Isp vac file name(str)", text("isp.csv")},
                                      {"Isp coefficient[-]", number(1.05)},
                                      {"const Isp vac[s]", number(251)},
                                      {"thrust vac file exist?(bool)", picojson::value(false)},
                                      {"thrust vac file name(str)", text("thrust.csv")},
                                      {"thrust coefficient[-]", number(1.5)},
                                      {"const thrust vac[N]", number(20001)},
                                      {"burn start time(time of each stage)[s]", number(2.5)},
                                      {"burn end time(time of each stage)[s]", number(12.5)},
                                      {"throat diameter[m]", number(0.2)},
                                      {"nozzle expansion ratio[-]", number(10)},
                                      {"nozzle exhaust pressure[Pa]", number(50001)}};
    group(d, {"stage1", "aero"}) = {
        {"body diameter[m]", number(2)},
        {"normal coefficient file exist?(bool)", picojson::value(false)},
        {"normal coefficient file name(str)", text("cn.csv")},
        {"normal multiplier[-]", number(1.25)},
        {"const normal coefficient[-]", number(0.21)},
        {"axial coefficient file exist?(bool)", picojson::value(false)},
        {"axial coefficient file name(str)", text("ca.csv")},
        {"axial multiplier[-]", number(1.35)},
        {"const axial coefficient[-]", number(0.31)},
        {"ballistic coefficient(ballistic flight mode)[kg/m2]", number(1001)}};
    group(d, {"stage1", "attitude"}) = {{"attitude file exist?(bool)", picojson::value(false)},
                                        {"attitude file name(str)", text("attitude.csv")},
                                        {"const elevation[deg]", number(80)},
                                        {"const azimth[deg]", number(95)},
                                        {"elevation offset[deg]", number(-1)},
                                        {"azimth offset[deg]", number(5)}};
    group(d, {"stage1", "attitude neutrality(3DoF)"}) = {
        {"considering neutrality?(bool)", picojson::value(false)},
        {"CG, Controller position file(str)", text("cg.csv")},
        {"CP file(str)", text("cp.csv")}};

    // All three tolerant blocks are complete in this document, so none of them may print its
    // message.
    Captured out(std::cout);
    const RocketStage s = stage_from(d);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(s.name.get(), "run-a");
    EXPECT_EQ(s.calc_end_time, 500);
    EXPECT_EQ(s.time_step_output, 0.5);
    // Stored in percent, as in the file: 10 stays 10 and is not turned into 0.1 or a factor of
    // 1.1. The comparison is exact, as for the other members that are copied without arithmetic.
    EXPECT_EQ(s.air_density_variation, 10);
    // The fourth element of the array, 99, is dropped. Position stays in degrees and metres.
    EXPECT_EQ(s.posLLH_init, Vector3d(35.5, 139.5, 12));
    EXPECT_EQ(s.vel_NED_init, Vector3d(1, 2, 3));
    EXPECT_EQ(s.wind_const_speed, 3);
    EXPECT_EQ(s.wind_const_direction, 270);
    EXPECT_EQ(s.power_flight_mode, 1);
    EXPECT_EQ(s.free_flight_mode, 2);
    EXPECT_EQ(s.mass_initial, 1234);
    EXPECT_EQ(s.Isp_file_name.get(), "isp.csv");
    EXPECT_EQ(s.Isp_coefficient, 1.05);
    EXPECT_EQ(s.Isp_vac_const, 251);
    EXPECT_EQ(s.thrust_file_name.get(), "thrust.csv");
    EXPECT_EQ(s.thrust_coefficient, 1.5);
    EXPECT_EQ(s.thrust_vac_const, 20001);
    EXPECT_EQ(s.burn_start_time, 2.5);
    EXPECT_EQ(s.burn_end_time, 12.5);
    // Derived on loading, from the end and the start of the burn: 12.5 - 2.5 = 10 s. It has no key
    // of its own.
    EXPECT_EQ(s.burn_time, 10);
    EXPECT_EQ(s.throat_diameter, 0.2);
    EXPECT_EQ(s.nozzle_expansion_ratio, 10);
    EXPECT_EQ(s.nozzle_exhaust_pressure, 50001);
    EXPECT_EQ(s.body_diameter, 2);
    // pi/4 times the diameter squared: with 2 m this is pi itself. A computed value, hence the
    // comparison that allows a few units in the last place.
    EXPECT_DOUBLE_EQ(s.body_area, 3.141592653589793);
    EXPECT_EQ(s.CN_file_name.get(), "cn.csv");
    EXPECT_EQ(s.CN_multiplier, 1.25);
    EXPECT_EQ(s.CN_const, 0.21);
    EXPECT_EQ(s.CA_file_name.get(), "ca.csv");
    EXPECT_EQ(s.CA_multiplier, 1.35);
    EXPECT_EQ(s.CA_const, 0.31);
    EXPECT_EQ(s.ballistic_coefficient, 1001);
    EXPECT_EQ(s.attitude_file_name.get(), "attitude.csv");
    // The offset is kept in a member of its own and isn't added here: elevation stays 80 next to
    // an offset of -1, and azimuth 95 next to 5.
    EXPECT_EQ(s.elevation_const, 80);
    EXPECT_EQ(s.azimth_const, 95);
    EXPECT_EQ(s.elevation_offset, -1);
    EXPECT_EQ(s.azimth_offset, 5);
    EXPECT_EQ(s.CG_controller_file_name.get(), "cg.csv");
    EXPECT_EQ(s.CP_file_name.get(), "cp.csv");
    // pi/4 * 0.2^2 = 0.01 pi.
    EXPECT_DOUBLE_EQ(s.throat_area, 0.01 * 3.141592653589793);
    // The throat area times the expansion ratio: 0.01 pi * 10 = 0.1 pi.
    EXPECT_DOUBLE_EQ(s.nozzle_exit_area, 0.1 * 3.141592653589793);
    // Nothing of a run's state comes from the file.
    EXPECT_EQ(s.stage_number, 0);
    // The three members from here and above describe a stage's place in a run. A stage built
    // straight from a document leaves them at zero, even its number, whereas the stages of a
    // Rocket are numbered from one.
    EXPECT_EQ(s.previous_separation_time, 0);
    EXPECT_EQ(s.calc_start_time, 0);
}

TEST(Loading, OptionalKeysTakeTheirDefaultWhenAbsentOrNull) {
    // The pointer to member lets one loop read a different member for each key, with `.*k.member`
    // on the loaded stage.
    struct Key {
        std::vector<std::string> group;
        const char* key;
        double RocketStage::*member;
        double default_value;
    };
    // The defaults are the neutral values: 1 for what multiplies, 0 for what is added or given as
    // a variation.
    const std::vector<Key> keys = {
        {{"calculate condition"},
         "variation ratio of air density[%](-100to100, default=0)",
         &RocketStage::air_density_variation,
         0.0},
        {{"stage1", "thrust"}, "Isp coefficient[-]", &RocketStage::Isp_coefficient, 1.0},
        {{"stage1", "thrust"}, "thrust coefficient[-]", &RocketStage::thrust_coefficient, 1.0},
        {{"stage1", "aero"}, "normal multiplier[-]", &RocketStage::CN_multiplier, 1.0},
        {{"stage1", "aero"}, "axial multiplier[-]", &RocketStage::CA_multiplier, 1.0},
        {{"stage1", "attitude"}, "elevation offset[deg]", &RocketStage::elevation_offset, 0.0},
        {{"stage1", "attitude"}, "azimth offset[deg]", &RocketStage::azimth_offset, 0.0},
    };
    for (const Key& k : keys) {
        SCOPED_TRACE(k.key);
        picojson::value document = minimal_parameters();
        // A reference into `document`, so each change below is seen by the next stage_from. The
        // four steps build on one another and take the key through absent, null, a number and a
        // string.
        picojson::object& object = group(document, k.group);
        object.erase(k.key);
        EXPECT_EQ(stage_from(document).*k.member, k.default_value);
        // For an optional key null counts as absent. For a required key it is an error, as the
        // failure cases show.
        object[k.key] = picojson::value();
        EXPECT_EQ(stage_from(document).*k.member, k.default_value);
        object[k.key] = number(0.75);
        // 0.75 is neither of the two defaults, so this shows that the value was really read.
        EXPECT_EQ(stage_from(document).*k.member, 0.75);
        object[k.key] = text("0.75");
        // A string is refused even when its text is a number; nothing is converted.
        EXPECT_THROW(stage_from(document), FileError);
    }
}

// The values tell truncation from other roundings. 1.9 and 3.999 give 1 and 3, where rounding to
// nearest would give 2 and 4; -0.5 and -1.7 give 0 and -1, where rounding down would give -1 and
// -2.
TEST(Loading, ModeKeysAreTruncatedTowardZero) {
    const std::vector<std::pair<double, int>> cases = {
        {1.9, 1}, {-0.5, 0}, {2.0, 2}, {-1.7, -1}, {3.999, 3}};
    for (const char* key : {"power flight mode(int)", "free flight mode(int)"}) {
        for (const auto& [value, mode] : cases) {
            SCOPED_TRACE(std::string(key) + " " + std::to_string(value));
            picojson::value document = minimal_parameters();
            group(document, {"stage1"})[key] = number(value);
            const RocketStage stage = stage_from(document);
            // The first letter tells the two keys apart, "power" from "free", and picks the member
            // to compare.
            EXPECT_EQ(key[0] == 'p' ? stage.power_flight_mode : stage.free_flight_mode, mode);
        }
    }
}

// Three blocks may be absent or lack a key without stopping the load: each prints one message and
// the load goes on to the next block. What the block had read before it failed can stay in the
// stage, which is why the cases check the members as well as the message.
TEST(Loading, TolerantBlocksPrintTheirMessageAndGoOn) {
    struct Case {
        const char* label;
        Edit edit;
        std::string messages;
        std::function<void(const RocketStage&)> check;
    };
    // The return type is written out because without it the lambda would return a copy of the
    // group, and the edits made through it would be lost.
    auto neutrality = [](picojson::value& d) -> picojson::object& {
        return group(d, {"stage1", "attitude neutrality(3DoF)"});
    };
    // The state of a stage whose product block was not read, or was read with its flag false.
    auto no_jettison = [](const RocketStage& s) {
        EXPECT_FALSE(s.dump_exist);
        EXPECT_EQ(s.dump_separation_time, 1e100);
        EXPECT_EQ(s.dump_mass, 0);
        EXPECT_EQ(s.dump_ballistic_coefficient, 0);
    };
    auto no_following = [](const RocketStage& s) {
        EXPECT_FALSE(s.following_stage_exist);
        EXPECT_EQ(s.separation_time, 1e100);
    };
    // The tables are checked as well as the flag: with the flag false, neither file may have been
    // loaded.
    auto no_neutrality = [](const RocketStage& s) {
        EXPECT_FALSE(s.consider_neutrality);
        EXPECT_EQ(s.CG_controller_table->size(), 0);
        EXPECT_EQ(s.CP_table->size(), 0);
    };

    const std::vector<Case> cases = {
        {"all blocks, nothing jettisoned or following", nullptr, "",
         [&](const RocketStage& s) {
             no_jettison(s);
             no_following(s);
             no_neutrality(s);
         }},
        {"all blocks read",
         [&](picojson::value& d) {
             // The two times differ, 40 for the product and 30 for the stage, so that a mix-up
             // between them would show.
             jettison_at(d, 40);
             separation(d) = {{"following stage exist?(bool)", picojson::value(true)},
                              {"separation time[s]", number(30)}};
         },
         "",
         [](const RocketStage& s) {
             EXPECT_TRUE(s.dump_exist);
             EXPECT_EQ(s.dump_separation_time, 40);
             EXPECT_EQ(s.dump_mass, 50);
             EXPECT_EQ(s.dump_ballistic_coefficient, 300);
             EXPECT_EQ(s.dump_additional_speed_NED, Vector3d(1, 2, 3));
             EXPECT_TRUE(s.following_stage_exist);
             EXPECT_EQ(s.separation_time, 30);
         }},
        {"dumping product group absent",
         [](picojson::value& d) { group(d, {"stage1"}).erase("dumping product"); }, dump_message,
         no_jettison},
        {"dumping product group null",
         [](picojson::value& d) { group(d, {"stage1"})["dumping product"] = picojson::value(); },
         dump_message, no_jettison},
        {"nothing jettisoned, mass still required",
         [&](picojson::value& d) {
             // The flag is false in this document, yet the block still wants the mass and prints
             // its message without it. The ballistic coefficient is given as 300 and must still
             // end up as 0 in the stage.
             dump(d).erase("dumping product mass[kg]");
             dump(d)["dumping product ballistic coefficient[kg/m2]"] = number(300);
         },
         dump_message, no_jettison},
        {"nothing jettisoned, separation time not read",
         [&](picojson::value& d) { dump(d)["dumping product separation time[s]"] = text("x"); }, "",
         no_jettison},
        {"jettison without its time",
         [&](picojson::value& d) {
             // The flag stays true and a mass of 50 is in the document, but the stage ends with a
             // mass of 0: the time is read before the mass and the block stops there. Without a
             // time this is just a message; once the time is known, a missing mass is an error, as
             // the next test but one of this kind shows.
             jettison_at(d, 40);
             dump(d).erase("dumping product separation time[s]");
         },
         dump_message,
         [](const RocketStage& s) {
             EXPECT_TRUE(s.dump_exist);
             EXPECT_EQ(s.dump_separation_time, 1e100);
             EXPECT_EQ(s.dump_mass, 0);
         }},
        {"stage group absent", [](picojson::value& d) { group(d, {"stage1"}).erase("stage"); },
         stage_message, no_following},
        {"following stage without its separation time",
         [&](picojson::value& d) {
             // No separation time is added, so turning the flag on is enough to make the block
             // fail. The flag was read first and remains true.
             separation(d)["following stage exist?(bool)"] = picojson::value(true);
         },
         stage_message,
         [](const RocketStage& s) {
             EXPECT_TRUE(s.following_stage_exist);
             EXPECT_EQ(s.separation_time, 1e100);
         }},
        {"following stage with a null separation time",
         [&](picojson::value& d) {
             // Null is treated like an absent key here: the same message and the same members as
             // in the case before.
             separation(d)["following stage exist?(bool)"] = picojson::value(true);
             separation(d)["separation time[s]"] = picojson::value();
         },
         stage_message,
         [](const RocketStage& s) {
             EXPECT_TRUE(s.following_stage_exist);
             EXPECT_EQ(s.separation_time, 1e100);
         }},
        {"no following stage, separation time ignored",
         [&](picojson::value& d) { separation(d)["separation time[s]"] = number(30); }, "",
         no_following},
        {"neutrality group absent",
         [](picojson::value& d) { group(d, {"stage1"}).erase("attitude neutrality(3DoF)"); },
         neutrality_message, no_neutrality},
        {"neutrality off, a file name missing",
         [&](picojson::value& d) { neutrality(d).erase("CP file(str)"); }, neutrality_message,
         no_neutrality},
        {"two blocks fail: messages in block order",
         [](picojson::value& d) {
             // The groups are erased in the opposite order to the one expected in the output. The
             // messages follow the order in which the blocks are read.
             group(d, {"stage1"}).erase("attitude neutrality(3DoF)");
             group(d, {"stage1"}).erase("dumping product");
         },
         dump_message + neutrality_message,
         [&](const RocketStage& s) {
             no_jettison(s);
             no_neutrality(s);
         }},
        {"three blocks fail",
         [](picojson::value& d) {
             for (const char* key : {"attitude neutrality(3DoF)", "stage", "dumping product"}) {
                 group(d, {"stage1"}).erase(key);
             }
         },
         dump_message + stage_message + neutrality_message,
         [&](const RocketStage& s) {
             no_jettison(s);
             no_following(s);
             no_neutrality(s);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Built before the capture starts, so what is compared comes from loading the stage.
        const picojson::value document = edited(c.edit);
        Captured out(std::cout);
        const RocketStage stage = stage_from(document);
        // Compared as a whole, so a case that expects an empty string also fails on any unexpected
        // output.
        EXPECT_EQ(out.text(), c.messages);
        c.check(stage);
    }
}

// A value present with the wrong JSON type is an error wherever it is, the tolerant groups and
// the groups themselves included: the message names the key path, the type found and the type
// expected, and no block message is printed before it. So is a key that a jettisoned product
// lacks, named rather than the default it would leave behind.
TEST(Loading, WrongTypesAndMissingProductKeysAreNamed) {
    // `messages` is empty by default: a value of the wrong type is reported without the block's
    // message. Just the cases where a key of a jettisoned product is missing or null set it.
    struct Case {
        const char* label;
        Edit edit;
        std::string error;          // after "ERROR: stage 1: "
        std::string messages = {};  // standard output of the load
    };
    auto set = [](std::vector<std::string> path, std::string key, picojson::value value) {
        return [=](picojson::value& d) { group(d, path)[key] = value; };
    };
    // The start of the key path, from the outer group to the key inside it, as the errors below
    // spell it.
    const std::string product = "key \"dumping product\" > ";
    const std::vector<Case> cases = {
        {"separation time a string",
         [&](picojson::value& d) {
             // The flag has to be true here: without a following stage the separation time is
             // ignored, so its type would not matter.
             separation(d) = {{"following stage exist?(bool)", picojson::value(true)},
                              {"separation time[s]", text("22")}};
         },
         "key \"stage\" > \"separation time[s]\" is a string, not a number"},
        {"following flag a string",
         [&](picojson::value& d) { separation(d)["following stage exist?(bool)"] = text("true"); },
         "key \"stage\" > \"following stage exist?(bool)\" is a string, not true or false"},
        {"following flag a number",
         [&](picojson::value& d) { separation(d)["following stage exist?(bool)"] = number(1); },
         "key \"stage\" > \"following stage exist?(bool)\" is a number, not true or false"},
        {"stage group a number", set({"stage1"}, "stage", number(2)),
         "key \"stage\" is a number, not an object"},
        {"dumping product group a string", set({"stage1"}, "dumping product", text("none")),
         "key \"dumping product\" is a string, not an object"},
        {"dumping product flag a string",
         [&](picojson::value& d) { dump(d)["dumping product exist?(bool)"] = text("false"); },
         product + "\"dumping product exist?(bool)\" is a string, not true or false"},
        {"product mass a string",
         [&](picojson::value& d) {
             // The time of 4 s makes the product a jettisoned one, so that its other keys are
             // needed. A mass of the wrong type is reported by its type alone; the errors for
             // missing keys further down also quote the time.
             jettison_at(d, 4);
             dump(d)["dumping product mass[kg]"] = text("50");
         },
         product + "\"dumping product mass[kg]\" is a string, not a number"},
        {"product speed element a string",
         [&](picojson::value& d) {
             jettison_at(d, 4);
             // The array has the right length and just its first element is wrong. The message
             // counts elements from zero, so it names element 0.
             dump(d)["additional speed at dumping NED[m/s,m/s,m/s]"] =
                 picojson::value(picojson::array{text("1"), number(2), number(3)});
         },
         product + "\"additional speed at dumping NED[m/s,m/s,m/s]\" element 0 is a string, not a "
                   "number"},
        {"neutrality group an array", set({"stage1"}, "attitude neutrality(3DoF)", numbers({0})),
         "key \"attitude neutrality(3DoF)\" is an array, not an object"},
        {"neutrality flag a number",
         set({"stage1", "attitude neutrality(3DoF)"}, "considering neutrality?(bool)", number(1)),
         "key \"attitude neutrality(3DoF)\" > \"considering neutrality?(bool)\" is a number, "
         "not true or false"},
        {"required number a string", set({"stage1", "attitude"}, "const azimth[deg]", text("90")),
         "key \"attitude\" > \"const azimth[deg]\" is a string, not a number"},
        {"required number null", set({"stage1"}, "mass initial[kg]", picojson::value()),
         "key \"mass initial[kg]\" is null, not a number"},
        {"required flag an object",
         set({"wind"}, "wind file exist?(bool)", picojson::value(picojson::object{})),
         "key \"wind\" > \"wind file exist?(bool)\" is an object, not true or false"},
        {"jettisoned product without its mass",
         [&](picojson::value& d) {
             // The time has been read and the flag is true, so the missing mass is an error and
             // not just a message. The block's message is still printed first, and the "4 s" in
             // the error is the time set here.
             jettison_at(d, 4);
             dump(d).erase("dumping product mass[kg]");
         },
         product + "\"dumping product mass[kg]\" is missing, and the product is jettisoned at 4 s",
         dump_message},
        {"jettisoned product without its ballistic coefficient",
         [&](picojson::value& d) {
             jettison_at(d, 4);
             dump(d).erase("dumping product ballistic coefficient[kg/m2]");
         },
         product +
             "\"dumping product ballistic coefficient[kg/m2]\" is missing, and the product is "
             "jettisoned at 4 s",
         dump_message},
        {"jettisoned product with a null speed",
         [&](picojson::value& d) {
             jettison_at(d, 4);
             // Null is treated as a missing key, with the block's message and the jettison time,
             // but the error says that it was null.
             dump(d)["additional speed at dumping NED[m/s,m/s,m/s]"] = picojson::value();
         },
         product +
             "\"additional speed at dumping NED[m/s,m/s,m/s]\" is null, not an array, and the "
             "product is jettisoned at 4 s",
         dump_message},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir("loading_types");
        write_file(dir / "param.json", edited(c.edit).serialize());
        const Refusal refusal = load_refusal(dir);
        // Compared in full, unlike the failure cases above, which look for parts: here the wording
        // itself, with the type found and the type expected, is under test.
        EXPECT_EQ(refusal.error, "stage 1: " + c.error);
        EXPECT_EQ(refusal.printed, c.messages);
        // The same file is run with and without --strict, and both runs must give the same status,
        // error and output.
        for (const std::string options : {"param.json", "--strict param.json"}) {
            const RunResult run = run_in(dir.path(), QUORVANE_EXE, options);
            EXPECT_EQ(run.status, 1) << options;
            EXPECT_EQ(run.err, "ERROR: stage 1: " + c.error + "\n") << options;
            // The greeting comes first and then the block's message, if there is one. The error
            // itself doesn't appear on standard output.
            EXPECT_EQ(run.out, "Hello, Quorvane! version:0.40\n" + c.messages) << options;
            // The load fails before the program creates its output directory. The directory is
            // shared by the two runs, so the check after the second covers both.
            EXPECT_FALSE(fs::exists(dir / "output")) << options;
        }
    }
}

TEST(Loading, NeutralityReadAsOnThenFailingLoadsTheEmptyName) {
    // The flag is already true when the centre-of-pressure file name fails, so "./" is read as a
    // table file and the load stops after the block's message.
    TempDir dir("loading_neutrality");
    // A valid table, so that the position file is not what stops the load.
    write_file(dir / "cg.csv", "time[s],CG_pos_STA[m],Controller_pos_STA[m]\n0,1,2\n");
    picojson::value document = minimal_parameters();
    // Replaces the group and leaves out "CP file(str)". The flag and the position file name are
    // there to be read before the missing name is reached.
    group(document, {"stage1", "attitude neutrality(3DoF)"}) = {
        {"considering neutrality?(bool)", picojson::value(true)},
        {"CG, Controller position file(str)", text("cg.csv")}};
    WorkingDirectory cwd(dir.path());
    Captured out(std::cout);
    // Accepts any standard exception and not just FileError. The comparison after it shows that
    // the block's message came out before the load stopped.
    EXPECT_THROW(stage_from(document), std::exception);
    EXPECT_EQ(out.text(), neutrality_message);
}

// First every flag is false and all tables must stay empty; then one flag at a time, or the pair
// of neutrality tables, is turned on, and the tables that don't belong to it must still be empty.
TEST(Loading, TablesAreLoadedOnlyWhenTheirFlagIsTrue) {
    using TableMember = Table RocketStage::*;
    // Every table that is checked for being empty is in this list. A table member added to the
    // stage has to be added here, or nothing notices when it is loaded by mistake.
    const std::vector<TableMember> all_tables = {&RocketStage::wind_table,
                                                 &RocketStage::Isp_table,
                                                 &RocketStage::thrust_table,
                                                 &RocketStage::CN_table,
                                                 &RocketStage::CA_table,
                                                 &RocketStage::attitude_table,
                                                 &RocketStage::CG_controller_table,
                                                 &RocketStage::CP_table};

    // Flags false: the named files do not exist and are not opened.
    {
        // None of the names set here has a file behind it. An attempt to open one would stop the
        // load, so getting a stage back already shows that they were left alone.
        picojson::value d = minimal_parameters();
        group(d, {"wind"})["wind file name(str)"] = text("none_wind.csv");
        group(d, {"stage1", "thrust"})["Isp vac file name(str)"] = text("none_isp.csv");
        group(d, {"stage1", "thrust"})["thrust vac file name(str)"] = text("none_thrust.csv");
        group(d, {"stage1", "aero"})["normal coefficient file name(str)"] = text("none_cn.csv");
        group(d, {"stage1", "aero"})["axial coefficient file name(str)"] = text("none_ca.csv");
        group(d, {"stage1", "attitude"})["attitude file name(str)"] = text("none_att.csv");
        group(d, {"stage1", "attitude neutrality(3DoF)"})["CG, Controller position file(str)"] =
            text("none_cg.csv");
        group(d, {"stage1", "attitude neutrality(3DoF)"})["CP file(str)"] = text("none_cp.csv");
        TempDir dir("loading_noflags");
        WorkingDirectory cwd(dir.path());
        const RocketStage stage = stage_from(d);
        // The parentheses are needed: -> binds tighter than .*, so without them it would be
        // applied to the member pointer.
        for (TableMember table : all_tables) EXPECT_EQ((stage.*table)->size(), 0);
    }

    // Flag true: the columns come in the order requested, whatever their order in the file, and
    // columns not requested are skipped.
    struct Case {
        // `files` are the names and contents to write, `tables` the members that must be filled
        // and with what.
        const char* label;
        Edit edit;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::pair<TableMember, Matrix>> tables;
    };
    // Makes an edit that turns a table on and names its file in the same group. The inner lambda
    // copies the strings because it is called after this one has returned.
    auto flag = [](std::vector<std::string> path, std::string flag_key, std::string name_key,
                   std::string file) {
        return [=](picojson::value& d) {
            group(d, path)[flag_key] = picojson::value(true);
            group(d, path)[name_key] = text(file);
        };
    };
    // Writes a matrix as nested lists. The width is taken from the first row, so there must be at
    // least one row and no row may be longer than the first.
    auto rows = [](std::initializer_list<std::initializer_list<double>> values) {
        Matrix m(values.size(), values.begin()->size());
        Eigen::Index i = 0;
        for (const auto& row : values) {
            Eigen::Index j = 0;
            for (double x : row) m(i, j++) = x;
            ++i;
        }
        return m;
    };
    // Both arguments enter with different weights, so exchanged axes would change the table: m = 1
    // and a = 10 give 1.01.
    const Matrix cn = table_2d({0, 1, 2}, [](double m, double a) { return 0.1 * a + 0.01 * m; });
    // A different formula and other values of m than above, so that the two kinds of table can't
    // be taken for each other: m = 2 and a = 10 give 7.5.
    const Matrix cp = table_2d({0, 2}, [](double m, double a) { return 5 + 0.05 * a + m; });

    // The files have their columns out of order, and some have one that isn't wanted. In the wind
    // file the row 90,1,0,5 holds direction, gust, altitude and speed; the table takes altitude,
    // speed and direction, so it becomes 0, 5, 90 and the gust is left out.
    const std::vector<Case> cases = {
        {"wind",
         flag({"wind"}, "wind file exist?(bool)", "wind file name(str)", "wind.csv"),
         {{"wind.csv",
           "direction[deg],gust[m/s],altitude[m],wind_speed[m/s]\n"
           "90,1,0,5\n180,2,1000,10\n"}},
         {{&RocketStage::wind_table, rows({{0, 5, 90}, {1000, 10, 180}})}}},
        {"specific impulse",
         flag({"stage1", "thrust"}, "Isp vac file exist?(bool)", "Isp vac file name(str)",
              "isp.csv"),
         {{"isp.csv", "remark,Isp vac[s],time[s]\n7,300,0\n8,310.5,50\n"}},
         {{&RocketStage::Isp_table, rows({{0, 300}, {50, 310.5}})}}},
        {"thrust",
         flag({"stage1", "thrust"}, "thrust vac file exist?(bool)", "thrust vac file name(str)",
              "thrust.csv"),
         {{"thrust.csv",
           "nozzle_exhaust_pressure[Pa],thrust vac[N],mass[kg],time[s]\n"
           "20000,1000,9,0\n40000,3000,8,40\n"}},
         {{&RocketStage::thrust_table, rows({{0, 1000, 20000}, {40, 3000, 40000}})}}},
        {"normal coefficient",
         flag({"stage1", "aero"}, "normal coefficient file exist?(bool)",
              "normal coefficient file name(str)", "cn.csv"),
         {{"cn.csv", csv_2d(cn)}},
         {{&RocketStage::CN_table, cn}}},
        {"axial coefficient",
         flag({"stage1", "aero"}, "axial coefficient file exist?(bool)",
              "axial coefficient file name(str)", "ca.csv"),
         {{"ca.csv", "CA[-],mach[-]\n0.3,0\n0.5,2\n"}},
         {{&RocketStage::CA_table, rows({{0, 0.3}, {2, 0.5}})}}},
        {"attitude",
         flag({"stage1", "attitude"}, "attitude file exist?(bool)", "attitude file name(str)",
              "attitude.csv"),
         {{"attitude.csv",
           "elevation[deg],time[s],roll[deg],azimth[deg]\n90,0,0,10\n80,100,0,20\n"}},
         {{&RocketStage::attitude_table, rows({{0, 10, 90}, {100, 20, 80}})}}},
        {"neutrality",
         [](picojson::value& d) {
             // One flag loads two files. The row 12,0,6 of the first holds controller position,
             // time and centre of gravity, and is expected as 0, 6, 12.
             group(d, {"stage1", "attitude neutrality(3DoF)"}) = {
                 {"considering neutrality?(bool)", picojson::value(true)},
                 {"CG, Controller position file(str)", text("cg.csv")},
                 {"CP file(str)", text("cp.csv")}};
         },
         {{"cg.csv", "Controller_pos_STA[m],time[s],CG_pos_STA[m]\n12,0,6\n12.5,100,5\n"},
          {"cp.csv", csv_2d(cp)}},
         {{&RocketStage::CG_controller_table, rows({{0, 6, 12}, {100, 5, 12.5}})},
          {&RocketStage::CP_table, cp}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir("loading_tables");
        // The tables have to be on disk before the stage is made, since they are read while it is
        // loaded. The parameters themselves are passed in memory, so no param.json is written.
        for (const auto& [file, content] : c.files) write_file(dir / file, content);
        WorkingDirectory cwd(dir.path());
        const RocketStage stage = stage_from(edited(c.edit));
        for (TableMember table : all_tables) {
            const auto expected =
                std::find_if(c.tables.begin(), c.tables.end(),
                             [&](const auto& entry) { return entry.first == table; });
            // A table that the case doesn't list must be empty, so one flag can't load another's
            // table.
            if (expected == c.tables.end()) {
                EXPECT_EQ((stage.*table)->size(), 0);
            } else {
                // The table reader sums decimal digits, so decimals may differ in the last place.
                const Matrix& loaded = stage.*table;
                // The shapes are settled first, because isApprox needs two matrices of the same
                // size and the test must stop before it if they differ.
                ASSERT_EQ(loaded.rows(), expected->second.rows());
                ASSERT_EQ(loaded.cols(), expected->second.cols());
                // The tolerance is relative to the norm of the whole matrix and not to each
                // element. For the wind table, whose norm is about 1020, it allows a total
                // difference of about 1e-11.
                EXPECT_TRUE(loaded.isApprox(expected->second, 1e-14)) << loaded;
            }
        }
    }
}
