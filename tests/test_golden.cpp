// Both bundled examples against their stored outputs in tests/golden/<example>/: the console
// without its processing-time line, and every trajectory file byte for byte (stored
// gzip-compressed). A change of the outputs that is meant is stored with
// `bash tests/golden/update.sh`; one nobody meant fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "support.hpp"

namespace {

const char* const update_hint = "if the change is intended: bash tests/golden/update.sh";

// The console as stored: every line but those starting with "Processing time: ", each ended by a
// line feed (as grep -v writes them).
std::string without_timing(const std::string& console) {
    std::string kept;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Processing time: ", 0) != 0) kept += line + "\n";
    }
    return kept;
}

// A run summary as stored: without its "processing_time_ms" line, the one that varies.
std::string without_processing_time(const std::string& summary) {
    std::string kept;
    std::istringstream lines(summary);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"processing_time_ms\"") == std::string::npos) kept += line + "\n";
    }
    return kept;
}

std::string gunzip(const fs::path& file) {
    const std::string command = "gzip -dc '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "";
    std::string content;
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        content.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return content;
}

// Where two texts first differ, by line: its number and both versions.
std::string first_difference(const std::string& stored, const std::string& now) {
    std::istringstream a(stored), b(now);
    std::string line_a, line_b;
    for (int n = 1;; ++n) {
        const bool more_a = static_cast<bool>(std::getline(a, line_a));
        const bool more_b = static_cast<bool>(std::getline(b, line_b));
        if (!more_a && !more_b) return "same lines, different line ends";
        if (!more_a || !more_b || line_a != line_b) {
            auto cut = [](const std::string& s) {
                return s.size() > 300 ? s.substr(0, 300) + "..." : s;
            };
            return "first difference at line " + std::to_string(n) +
                   "\n  stored: " + (more_a ? cut(line_a) : "(end of file)") +
                   "\n  now:    " + (more_b ? cut(line_b) : "(end of file)");
        }
    }
}

// The names of the files in a directory, less a suffix that they all end in.
std::set<std::string> files_in(const fs::path& dir, const std::string& suffix = "") {
    std::set<std::string> names;
    if (!fs::is_directory(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.insert(name.substr(0, name.size() - suffix.size()));
        }
    }
    return names;
}

}  // namespace

TEST(Golden, ExamplesMatchTheStoredOutputs) {
    std::set<std::string> examples;
    for (const auto& entry : fs::directory_iterator(QUORVANE_EXAMPLES)) {
        if (fs::exists(entry.path() / "param_sample.json"))
            examples.insert(entry.path().filename().string());
    }
    ASSERT_EQ(examples, (std::set<std::string>{"launcher", "sounding"}));
    for (const std::string& example : examples) {
        SCOPED_TRACE(example);
        const fs::path golden = fs::path(QUORVANE_GOLDEN) / example;
        ASSERT_TRUE(fs::is_directory(golden)) << "no stored outputs; " << update_hint;

        TempDir dir("golden_" + example);
        for (const auto& entry : fs::directory_iterator(fs::path(QUORVANE_EXAMPLES) / example)) {
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), dir / entry.path().filename().string());
        }
        const RunResult run = run_in(dir.path(), QUORVANE_EXE, "param_sample.json");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const std::string stored_console = read_file(golden / "console.txt");
        const std::string console = without_timing(run.out);
        EXPECT_TRUE(console == stored_console)
            << "console: " << first_difference(stored_console, console) << "\n"
            << update_hint;

        const std::set<std::string> stored = files_in(golden, ".gz");
        const std::set<std::string> written = files_in(dir / "output");
        EXPECT_EQ(written, stored) << update_hint;
        for (const std::string& file : written) {
            if (!stored.count(file)) continue;
            const std::string expected = gunzip(golden / (file + ".gz"));
            std::string actual = read_file(dir / ("output/" + file));
            if (fs::path(file).extension() == ".json") actual = without_processing_time(actual);
            EXPECT_TRUE(actual == expected)
                << file << ": " << first_difference(expected, actual) << "\n"
                << update_hint;
        }
    }
}
