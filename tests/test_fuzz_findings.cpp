// Inputs found by the fuzz targets (fuzz/), kept as unit tests so that the normal build catches
// them too; the inputs themselves stay in the fuzz corpus.
#include <csv.h>
#include <gtest/gtest.h>

#include <cmath>

#include "fileio.hpp"
#include "support.hpp"

namespace {

// A negative exponent beyond the range of int made the CSV library's own number conversion negate
// the least int, which never returned. Such a cell underflows to a zero signed like its mantissa.
TEST(FuzzFindings, NegativeExponentBeyondTheRangeOfInt) {
    TempDir dir("fuzz_exponent");
    write_file(dir / "table.csv",
               "time[s],Isp vac[s]\n"
               "1e-99999999999,-5e-99999999999\n"     // saturates while it is read
               "1e-2147483648,-2.5E-0002147483648\n"  // exactly the least int
               "1e-2147483647,1e-400\n");             // the library's own range
    const Matrix table = read_csv_vector_2d((dir / "table.csv").string(), "time[s]", "Isp vac[s]");
    ASSERT_EQ(table.rows(), 3);
    for (Eigen::Index i = 0; i < table.rows(); ++i) {
        for (Eigen::Index j = 0; j < 2; ++j) EXPECT_EQ(table(i, j), 0.0) << i << "," << j;
    }
    EXPECT_FALSE(std::signbit(table(0, 0)));
    EXPECT_TRUE(std::signbit(table(0, 1)));
    EXPECT_TRUE(std::signbit(table(1, 1)));

    // Text after an exponent of exactly the least int is still no number.
    write_file(dir / "table.csv", "time[s],Isp vac[s]\n1e-2147483648x,0\n");
    EXPECT_THROW(read_csv_vector_2d((dir / "table.csv").string(), "time[s]", "Isp vac[s]"),
                 io::error::base);
}

}  // namespace
