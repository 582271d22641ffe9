// The model-table tool run from an empty directory: both tab-separated files, their headers,
// their altitude ranges and their end rows; a table it cannot write.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
    std::istringstream in(read_file(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One row as the stream writes it: default notation, 6 significant digits.
template <class... Values>
std::string row(int altitude, Values... values) {
    std::ostringstream out;
    out << altitude;
    ((out << '\t' << values), ...);
    return out.str();
}

}  // namespace

TEST(ModelTables, ToolWritesBothTablesIntoNewOutputDirectory) {
    const TempDir dir("model_tables");
    const RunResult result = run_in(dir.path(), QUORVANE_TABLES_EXE);
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    const auto air = lines_of(dir / "output/air.csv");
    ASSERT_EQ(air.size(), 1001u);
    EXPECT_EQ(air[0], "altitude(m)\ttemperature (K)\tairspeed (m/s)\tdensity (kg/m3)");
    EXPECT_EQ(air[1], "0\t288.15\t340.294\t1.225");
    for (std::size_t i = 1; i < air.size(); ++i) {
        EXPECT_EQ(air[i].rfind(std::to_string(100 * (i - 1)) + "\t", 0), 0u) << air[i];
    }
    const double p_top = 0.3734 * std::exp((84852 - 99900) * 0.03416284304193196 / 186.95);
    EXPECT_EQ(air[1000],
              row(99900, 186.95, std::sqrt(1.4 * 186.95 * 287.0531), p_top / 287.0531 / 186.95));

    const auto gravity = lines_of(dir / "output/gravity.csv");
    ASSERT_EQ(gravity.size(), 1001u);
    EXPECT_EQ(gravity[0], "altitude(km)\tgravity(m/s2)");
    EXPECT_EQ(gravity[1], "0\t-9.8142");
    for (std::size_t i = 1; i < gravity.size(); ++i) {
        EXPECT_EQ(gravity[i].rfind(std::to_string(i - 1) + "\t", 0), 0u) << gravity[i];
    }
    const double r_top = 6378135.0 + 999000;
    const double k_top = (6378135.0 / r_top) * (0.001623945 * (6378135.0 / r_top));
    EXPECT_EQ(gravity[1000], row(999, -3.986004e14 / r_top / r_top * (1 + k_top)));
}

// A table file that cannot be opened (a directory stands in its place) ends the tool with the
// writers' message on standard error and status 1; the table before it is written.
TEST(ModelTables, TableThatCannotBeWrittenEndsTheTool) {
    for (const std::string blocked : {"air.csv", "gravity.csv"}) {
        SCOPED_TRACE(blocked);
        const TempDir dir("model_tables_blocked");
        fs::create_directories(dir / ("output/" + blocked));
        const RunResult result = run_in(dir.path(), QUORVANE_TABLES_EXE);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "ファイルオープンに失敗\n");
        EXPECT_EQ(fs::is_regular_file(dir / "output/air.csv"), blocked == "gravity.csv");
    }
}
