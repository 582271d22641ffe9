// The 1-D lookup by bisection on increasing tables (one column or two) against the linear scan,
// bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fileio.hpp"

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Equal results are equal bit patterns: a NaN must be a NaN and -0 must stay -0.
std::uint64_t bits(double value) {
    std::uint64_t pattern;
    std::memcpy(&pattern, &value, sizeof pattern);
    return pattern;
}

// Every breakpoint, its neighbours one unit in the last place away, the segment midpoints, the
// far outside, the infinities and NaN, and random points over and beyond the range.
std::vector<double> queries_for(const Matrix& table, std::mt19937_64& random) {
    std::vector<double> queries = {-infinity, infinity, not_a_number, -not_a_number, 0.0, -0.0};
    for (Eigen::Index i = 0; i < table.rows(); ++i) {
        const double x = table(i, 0);
        queries.insert(queries.end(), {x, std::nextafter(x, -infinity), std::nextafter(x, infinity),
                                       x - 1e6, x + 1e6});
        if (i + 1 < table.rows()) queries.push_back(0.5 * (x + table(i + 1, 0)));
    }
    double low = table(0, 0);
    double high = table(table.rows() - 1, 0);
    if (!(std::isfinite(high - low) && high > low)) {
        low = -1.0;
        high = 1.0;
    }
    const double margin = 0.2 * (high - low);
    std::uniform_real_distribution<double> uniform(low - margin, high + margin);
    for (int k = 0; k < 50; ++k) queries.push_back(uniform(random));
    return queries;
}

void expect_same_as_scan(const Matrix& matrix, std::mt19937_64& random) {
    const Table table(matrix);
    for (int column = 0; column < matrix.cols(); ++column) {
        for (double x : queries_for(matrix, random)) {
            const double scanned = interp_matrix(x, matrix, column);
            const double searched = interp_matrix(x, table, column);
            ASSERT_EQ(bits(searched), bits(scanned)) << "x = " << x << ", column " << column << ": "
                                                     << searched << " vs " << scanned << "\n"
                                                     << matrix;
            // Two columns of one lookup: each the scan's, whichever the second column is.
            const int other = static_cast<int>(matrix.cols()) - 1 - column;
            const auto [first, second] = interp_matrix(x, table, column, other);
            ASSERT_EQ(bits(first), bits(scanned)) << "x = " << x << ", pair, column " << column;
            ASSERT_EQ(bits(second), bits(interp_matrix(x, matrix, other)))
                << "x = " << x << ", pair, column " << other;
        }
    }
}

// Rows sorted by a strictly increasing abscissa whose steps span many magnitudes, with ordinates
// of either sign.
Matrix increasing_table(std::mt19937_64& random, int rows) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 12);
    Matrix table(rows, 3);
    double x = (unit(random) - 0.5) * std::pow(10.0, exponent(random));
    for (int i = 0; i < rows; ++i) {
        table(i, 0) = x;
        table(i, 1) = (unit(random) - 0.5) * 1e5;
        table(i, 2) = (unit(random) - 0.5) * std::pow(10.0, exponent(random));
        x = std::nextafter(x + unit(random) * std::pow(10.0, exponent(random)), infinity);
    }
    return table;
}

}  // namespace

TEST(InterpMatrixSearch, IncreasingTablesGiveTheScanResult) {
    std::mt19937_64 random(20240611);
    std::uniform_int_distribution<int> rows(1, 40);
    for (int n = 0; n < 400; ++n) {
        const Matrix matrix = increasing_table(random, rows(random));
        ASSERT_TRUE(Table(matrix).abscissa_increases()) << matrix;
        expect_same_as_scan(matrix, random);
    }
}

TEST(InterpMatrixSearch, EdgeTablesGiveTheScanResult) {
    std::mt19937_64 random(7);
    const Matrix tables[] = {
        Matrix{{5, 7, -1}},                                      // one row
        Matrix::Zero(1, 3),                                      // a header-only file as read
        Matrix{{-infinity, 1, 2}, {0, 3, 4}, {infinity, 5, 6}},  // infinite ends
        Matrix{{-0.0, 1, 2}, {1, 3, 4}},                         // a negative-zero breakpoint
        Matrix{{0, 1, 2}, {5e-324, 3, 4}, {1e-323, 5, 6}},       // subnormal spacing
        Matrix{{-1e308, -1e308, 0}, {1e308, 1e308, 0}},          // a span that overflows
        Matrix{{0, infinity, not_a_number}, {1, 0, 1}, {2, -infinity, 0}},  // odd ordinates
    };
    for (const Matrix& matrix : tables) {
        ASSERT_TRUE(Table(matrix).abscissa_increases()) << matrix;
        expect_same_as_scan(matrix, random);
    }
}

TEST(InterpMatrixSearch, TablesThatDoNotIncreaseKeepTheScan) {
    std::mt19937_64 random(99);
    const Matrix tables[] = {
        Matrix{{0, 0}, {2, 100}, {1, 10}, {3, 30}},  // overlapping segments: the last hit counts
        Matrix{{3, 1}, {2, 2}, {1, 3}},              // decreasing
        Matrix{{0, 1}, {1, 2}, {1, 5}, {2, 3}},      // a repeated breakpoint
        Matrix{{-0.0, 1}, {0.0, 2}, {1, 3}},         // -0 and 0 are the same abscissa
        Matrix{{0, 1}, {not_a_number, 2}, {2, 3}},   // NaN orders with nothing
        Matrix{{not_a_number, 4}},                   // a one-row NaN gives 0 to every query
    };
    for (const Matrix& matrix : tables) {
        ASSERT_FALSE(Table(matrix).abscissa_increases()) << matrix;
        expect_same_as_scan(matrix, random);
    }
    // Shuffled rows of increasing tables.
    for (int n = 0; n < 100; ++n) {
        Matrix matrix = increasing_table(random, 3 + n % 20);
        for (Eigen::Index i = matrix.rows() - 1; i > 0; --i) {
            matrix.row(i).swap(
                matrix.row(std::uniform_int_distribution<Eigen::Index>(0, i)(random)));
        }
        if (Table(matrix).abscissa_increases()) continue;  // the shuffle kept the order
        expect_same_as_scan(matrix, random);
    }
    EXPECT_DOUBLE_EQ(interp_matrix(1.5, Table(tables[0]), 1), 15);
}

TEST(InterpMatrixSearch, TableSharesItsMatrixAndKeepsItsFlagInCopies) {
    const Table table(Matrix{{0, 10}, {1, 20}, {2, 40}});
    const Table copy = table;
    EXPECT_EQ(&copy.get(), &table.get());
    EXPECT_TRUE(copy.abscissa_increases());
    EXPECT_EQ(copy->rows(), 3);
    const Matrix& matrix = copy;
    EXPECT_EQ(matrix(2, 1), 40);
    EXPECT_DOUBLE_EQ(interp_matrix(0.5, copy, 1), 15);
    EXPECT_FALSE(Table().abscissa_increases());
    EXPECT_EQ(Table()->size(), 0);
}
