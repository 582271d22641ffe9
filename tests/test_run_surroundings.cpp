// Runs of the program in the conditions around a run: what stands at its output paths, signals
// that stop it, a full disk, and requests it refuses to run. Each case runs under a time limit
// and checks the exit status, the one ERROR line, that nothing outside the run's folder changed,
// and that no summary of an earlier run stands beside this run's files as if it were this run's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stage_support.hpp"

using namespace stage_test;

namespace {

const std::string earlier_summary = "{\"status\": \"ok\", \"earlier\": true}\n";
const std::string outside_text = "a file outside the run's folder\n";

// The run's folder with an earlier run's "ok" summary in ./output/, and a file elsewhere that
// no run may change.
struct Scene {
    Scene() : dir("surroundings"), elsewhere("surroundings_outside") {
        fs::create_directory(dir / "output");
        write_file(outside(), outside_text);
    }
    fs::path output(const std::string& name) const { return dir / "output" / name; }
    fs::path outside() const { return elsewhere / "file"; }
    void earlier_run() const { write_file(output("test_summary.json"), earlier_summary); }
    TempDir dir, elsewhere;
};

picojson::value summary_of(const Scene& scene) {
    picojson::value summary;
    const std::string error =
        picojson::parse(summary, read_file(scene.output("test_summary.json")));
    EXPECT_EQ(error, "");
    return summary;
}

// What every case asks of the folder afterwards: the file elsewhere as it was, no lock left, and
// a summary (if one is there) that is no earlier run's and says "ok" only for a run that did.
void expect_folder_sound(const Scene& scene, int status) {
    EXPECT_EQ(read_file(scene.outside()), outside_text);
    EXPECT_FALSE(fs::exists(scene.output("test.lock")));
    EXPECT_EQ(left_temporaries(scene.dir.path()), std::vector<std::string>{});
    const fs::path summary = scene.output("test_summary.json");
    if (!fs::is_regular_file(fs::symlink_status(summary))) return;
    const picojson::value read = summary_of(scene);
    EXPECT_FALSE(read.contains("earlier")) << read.serialize();
    EXPECT_EQ(read.get("status").to_str(), status == 0 ? "ok" : "error");
}

RunResult run(const Scene& scene, const picojson::value& parameters,
              const std::string& options = "") {
    write_file(scene.dir / "param.json", parameters.serialize(true));
    return run_in(scene.dir.path(), "timeout",
                  "60 '" + std::string(QUORVANE_EXE) + "' " + options + " param.json");
}

// A vehicle on a circular orbit at 400 km without thrust: 10^7 s of flight time, with a row and
// a progress line every 1000 s (10^4 progress lines, some 300 kB of console).
picojson::value orbiting() {
    picojson::value p = minimal_parameters();
    group(p, {"calculate condition"})["end time[s]"] = number(1e7);
    group(p, {"calculate condition"})["time step for output[s]"] = number(1000);
    group(p, {"launch"})["position LLH[deg,deg,m]"] = numbers({0, 0, 400000});
    group(p, {"launch"})["velocity NED[m/s]"] = numbers({0, 7200, 0});
    group(p, {"stage1", "thrust"})["const thrust vac[N]"] = number(0);
    return p;
}

bool ends_with_whole_line(const fs::path& file) {
    const std::string text = read_file(file);
    return !text.empty() && text.back() == '\n';
}

}  // namespace

// Files and links standing at the output paths before the run.
TEST(RunSurroundings, WhatStandsAtTheOutputPaths) {
    using Place = std::function<void(const Scene&)>;
    const auto link_outside = [](const char* name) -> Place {
        return [=](const Scene& s) { fs::create_symlink(s.outside(), s.output(name)); };
    };
    const auto fifo = [](const char* name) -> Place {
        return [=](const Scene& s) { ASSERT_EQ(::mkfifo(s.output(name).c_str(), 0600), 0); };
    };
    const std::string in_the_way = " is in the way: ";
    const std::string remedy = ", not a regular file; remove it or choose another run name\n";
    const std::string trajectory =
        "ERROR: stage 1: trajectory file \"./output/test_dynamics_1.csv\"";
    const std::string summary = "ERROR: run summary \"./output/test_summary.json\"";
    struct Case {
        const char* label;
        Place place;
        bool earlier_run;  // an earlier run's summary stands at the summary's path
        int status;
        std::string err;  // the whole of standard error
    };
    const std::vector<Case> cases = {
        {"trajectory file a link to a file elsewhere", link_outside("test_dynamics_1.csv"), true, 1,
         trajectory + in_the_way + "Is a symbolic link" + remedy},
        {"trajectory file a FIFO", fifo("test_dynamics_1.csv"), true, 1,
         trajectory + in_the_way + "Is a FIFO" + remedy},
        {"trajectory file a directory",
         [](const Scene& s) { fs::create_directory(s.output("test_dynamics_1.csv")); }, true, 1,
         trajectory + in_the_way + "Is a directory" + remedy},
        {"summary a link to a file elsewhere", link_outside("test_summary.json"), false, 1,
         summary + in_the_way + "Is a symbolic link" + remedy},
        {"summary a FIFO", fifo("test_summary.json"), false, 1,
         summary + in_the_way + "Is a FIFO" + remedy},
        // Names the run does not write are left alone, links or not.
        {"summary's former temporary name a link", link_outside("test_summary.json.tmp"), true, 0,
         ""},
        // A hard link is replaced by the new file, not written through.
        {"trajectory file a hard link to a file elsewhere",
         [](const Scene& s) { fs::create_hard_link(s.outside(), s.output("test_dynamics_1.csv")); },
         true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Scene scene;
        if (c.earlier_run) scene.earlier_run();
        c.place(scene);
        const RunResult result = run(scene, minimal_parameters());
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err, c.err);
        expect_folder_sound(scene, c.status);
        if (c.status == 0) {
            EXPECT_TRUE(ends_with_whole_line(scene.output("test_dynamics_1.csv")));
        } else {
            EXPECT_EQ(result.out.find("Simulation Success!"), std::string::npos);
        }
    }
}

// A run name that makes the summary's file name longer than the 255 characters a file system
// takes: its file cannot be created, which the run says naming it, and leaves nothing behind.
TEST(RunSurroundings, ANameTooLongForAFileIsRefused) {
    const Scene scene;
    const std::string name(256 - std::string("_summary.json").size(), 'n');
    const RunResult result = run(scene, minimal_parameters(), "--no-trajectory --name " + name);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ERROR: cannot create run summary \"./output/" + name +
                              "_summary.json\": File name too long\n");
    expect_folder_sound(scene, 1);
    EXPECT_TRUE(fs::is_empty(scene.dir / "output"));
}

// A run stopped by a signal mid-flight: exit status 128 + the signal, one ERROR line, the summary
// saying why, no lock, whole rows. SIGPIPE is the console's pipe closed by its reader.
TEST(RunSurroundings, SignalsStopTheRunWithItsSummarySayingSo) {
    struct Case {
        int signal;
        const char* name;
    };
    for (const Case& c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"},
                          Case{SIGPIPE, "SIGPIPE"}}) {
        SCOPED_TRACE(c.name);
        const Scene scene;
        scene.earlier_run();
        write_file(scene.dir / "param.json", orbiting().serialize(true));
        int console[2];
        ASSERT_EQ(::pipe(console), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::chdir(scene.dir.path().c_str()) != 0) ::_exit(120);
            const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::close(console[0]);
            ::dup2(console[1], 1);
            ::dup2(err, 2);
            ::signal(SIGPIPE, SIG_DFL);
            ::execl(QUORVANE_EXE, QUORVANE_EXE, "param.json", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(console[1]);
        // The console is a pipe: closed by its reader for SIGPIPE, else held and not read until
        // the signal, so that the flight stops in its progress lines once the pipe is full and
        // cannot end by itself before it is signalled, however fast the machine.
        if (c.signal == SIGPIPE) ::close(console[0]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        pid_t ended = 0;
        bool signalled = c.signal == SIGPIPE;
        while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!signalled && fs::exists(scene.output("test_dynamics_1.csv")) &&
                fs::file_size(scene.output("test_dynamics_1.csv")) > 5000) {
                ::kill(child, c.signal);
                signalled = true;
                ::fcntl(console[0], F_SETFL, O_NONBLOCK);
            }
            if (signalled && c.signal != SIGPIPE) {  // what the run writes on its way out
                char discard[65536];
                while (::read(console[0], discard, sizeof discard) > 0) {
                }
            }
            ended = ::waitpid(child, &status, WNOHANG);
        }
        if (c.signal != SIGPIPE) ::close(console[0]);
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the run did not stop in time";
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
        EXPECT_EQ(read_file(scene.dir / ".stderr"),
                  "ERROR: stopped by " + std::string(c.name) + "\n");
        expect_folder_sound(scene, 1);
        EXPECT_EQ(summary_of(scene).get("error").to_str(), "stopped by " + std::string(c.name));
        EXPECT_TRUE(ends_with_whole_line(scene.output("test_dynamics_1.csv")));
    }
}

// A disk that fills during the flight: one ERROR line naming the file and the reason, exit
// status 1, and no summary that says "ok".
TEST(RunSurroundings, FullDiskNamesTheFile) {
    const Scene scene;
    const std::string output = (scene.dir / "output").string();
    if (::mount("tmpfs", output.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "no small file system can be mounted here";
    }
    scene.earlier_run();
    picojson::value parameters = orbiting();
    group(parameters, {"calculate condition"})["time step for output[s]"] = number(10);
    const RunResult result = run(scene, parameters);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "ERROR: stage 1: cannot write trajectory file \"./output/test_dynamics_1.csv\": No "
              "space left on device\n");
    expect_folder_sound(scene, 1);
    EXPECT_TRUE(ends_with_whole_line(scene.output("test_dynamics_1.csv")));
    EXPECT_EQ(::umount(output.c_str()), 0);
}

// Requests refused at load, before any file is written: each ERROR line names the key.
TEST(RunSurroundings, RunawayAndOutOfRangeRequestsAreRefused) {
    using Edit = std::function<std::string(picojson::value&)>;  // the text of the file
    const auto set = [](std::vector<std::string> path, std::string key, picojson::value value) {
        return Edit([=](picojson::value& p) {
            group(p, path)[key] = value;
            return p.serialize(true);
        });
    };
    // The parameters with `text` put in place of the name's value "test" as it stands.
    const auto name_text = [](std::string text) {
        return Edit([=](picojson::value& p) {
            std::string file = p.serialize(true);
            return file.replace(file.find("\"test\""), 6, "\"" + text + "\"");
        });
    };
    const auto launch = [&](double latitude, double longitude) {
        return set({"launch"}, "position LLH[deg,deg,m]", numbers({latitude, longitude, 10}));
    };
    const auto step = [&](double seconds) {
        return set({"calculate condition"}, "time step for output[s]", number(seconds));
    };
    const auto limit = [](double times, double seconds) {
        return Edit([=](picojson::value& p) {
            group(p, {"calculate condition"})["max output times[-](default=1e8)"] = number(times);
            group(p, {"calculate condition"})["time step for output[s]"] = number(seconds);
            return p.serialize(true);
        });
    };
    // "launch" given a second time, before the one the file has.
    const Edit twice = [](picojson::value& p) {
        std::string file = p.serialize(true);
        return file.insert(1, "\"launch\": {}, ");
    };
    const Edit twice_nested = [](picojson::value& p) {
        std::string file = p.serialize(true);
        const std::string key = "\"end time[s]\":";
        return file.insert(file.find(key), key + " 5, ");
    };
    const std::string launch_key = "ERROR: stage 1: key \"launch\" > \"position LLH[deg,deg,m]\" ";
    const std::string step_key =
        "ERROR: stage 1: key \"calculate condition\" > \"time step for output[s]\" ";
    const std::string raise =
        ", more than 1e+08; give a larger step, or raise \"calculate condition\" > \"max output "
        "times[-](default=1e8)\"";
    struct Case {
        const char* label;
        Edit edit;
        std::string options;
        int status;
        std::string line;  // a whole line of standard error
    };
    const std::vector<Case> cases = {
        {"latitude 1000", launch(1000, 139), "", 1,
         launch_key + "latitude (element 0) must lie in -90 to 90 (1000)"},
        {"latitude beyond the south pole", launch(-90.5, 139), "", 1,
         launch_key + "latitude (element 0) must lie in -90 to 90 (-90.5)"},
        {"longitude beyond a turn", launch(35, 360.5), "", 1,
         launch_key + "longitude (element 1) must lie in -360 to 360 (360.5)"},
        {"pole and a turn west", launch(-90, -360), "", 0, ""},
        {"output step of a nanosecond", step(1e-9), "", 1,
         step_key + "(1e-09) gives 2e+10 output times up to the end time (20 s)" + raise},
        {"denormal output step, no trajectory", step(5e-324), "--no-trajectory", 1,
         step_key + "(4.94066e-324) gives inf output times up to the end time (20 s)" + raise},
        {"a limit of 1000", limit(1000, 0.01), "", 1,
         step_key + "(0.01) gives 2000 output times up to the end time (20 s), more than 1000; "
                    "give a larger step, or raise \"calculate condition\" > \"max output "
                    "times[-](default=1e8)\""},
        {"the limit raised", limit(3000, 0.01), "", 0, ""},
        {"a limit that is no number", limit(-1, 1), "", 1,
         "ERROR: stage 1: key \"calculate condition\" > \"max output times[-](default=1e8)\" "
         "must be a positive finite number"},
        {"key given twice", twice, "", 0,
         "warning: key \"launch\" is given more than once; the last one is read"},
        {"key given twice, strict", twice, "--strict", 1,
         "ERROR: key \"launch\" is given more than once; the last one is read (an error with "
         "--strict)"},
        {"key given twice in a group", twice_nested, "", 0,
         "warning: key \"calculate condition\" > \"end time[s]\" is given more than once; the "
         "last one is read"},
        {"run name not UTF-8", name_text("te\xFFst"), "", 1,
         "ERROR: stage 1: key \"name(str)\" is not UTF-8 text"},
        {"run name an overlong slash", name_text("\xC0\xAF"), "", 1,
         "ERROR: stage 1: key \"name(str)\" is not UTF-8 text"},
        {"run name with a C1 control character", name_text("te\xC2\x85st"), "", 1,
         "ERROR: stage 1: key \"name(str)\" must not contain '/', '\\' or control characters, "
         "nor be \".\" or \"..\""},
        {"run name in Greek", name_text("\xCE\xB4\xCE\xBF\xCE\xBA"), "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Scene scene;
        picojson::value parameters = minimal_parameters();
        write_file(scene.dir / "param.json", c.edit(parameters));
        const RunResult result =
            run_in(scene.dir.path(), "timeout",
                   "60 '" + std::string(QUORVANE_EXE) + "' " + c.options + " param.json");
        EXPECT_EQ(result.status, c.status) << result.err;
        if (!c.line.empty()) {
            EXPECT_NE(("\n" + result.err).find("\n" + c.line + "\n"), std::string::npos)
                << result.err;
        }
        if (c.status != 0) {
            EXPECT_EQ(result.err.rfind("ERROR", 0), 0u) << result.err;
            EXPECT_TRUE(fs::is_empty(scene.dir / "output")) << "a refused run wrote a file";
        }
        EXPECT_EQ(read_file(scene.outside()), outside_text);
    }
}
