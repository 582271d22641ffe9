// Table files (CSV) read into matrices, and 1-D and 2-D lookups in them.
#include "fileio.hpp"

// The CSV library copies file names into a fixed buffer with strncpy, which GCC flags when it
// inlines the copy; the truncation is the library's documented limit, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#include <csv.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace {

// A table cell: a double in the CSV library's number syntax and arithmetic (see the parse below).
struct TableNumber {
    double value;
};

// The library reads a negative exponent that saturates at the least int (as in
// "1e-99999999999") and then negates it, which is undefined behaviour and in practice an endless
// loop. Such an exponent underflows every double anyway: it is rewritten in place, inside the
// cell, to the most negative exponent the library can negate, which yields the same value (a zero
// signed like the mantissa) and the same errors.
void clamp_negative_exponent(char* cell) {
    const auto is_digit = [](char c) { return '0' <= c && c <= '9'; };
    char* c = cell;
    if (*c == '-' || *c == '+') ++c;
    while (is_digit(*c)) ++c;
    if (*c == '.' || *c == ',') {
        ++c;
        while (is_digit(*c)) ++c;
    }
    if ((*c != 'e' && *c != 'E') || c[1] != '-') return;
    char* const digits = c + 2;
    constexpr long long least_int_magnitude = 2147483648LL;
    long long magnitude = 0;
    for (c = digits; is_digit(*c); ++c) {
        magnitude = magnitude * 10 + (*c - '0');
        if (magnitude > least_int_magnitude) {
            // Saturated: the library ignores the rest of the cell. At least ten digits were read,
            // so the replacement and its terminator fit.
            std::memcpy(digits, "2147483647", 11);
            return;
        }
    }
    // Exactly the least int up to the end of the cell. With text after it the library reports
    // the cell before it negates.
    if (magnitude == least_int_magnitude && *c == '\0') c[-1] = '7';
}

}  // namespace

namespace io::detail {

template <>
void parse<throw_on_overflow, TableNumber>(char* col, TableNumber& x) {
    clamp_negative_exponent(col);
    parse_float(col, x.value);
}

}  // namespace io::detail

namespace {

// Blank- and tab-trimmed cells, comma-separated without quoting, no comment lines. Library
// errors (io::error, naming the file, line and column) pass through the readers unchanged.
template <unsigned N>
using TableReader = io::CSVReader<N, io::trim_chars<' ', '\t'>, io::no_quote_escape<','>,
                                  io::throw_on_overflow, io::no_comment>;

// The library opens a directory without complaint and reads it as an empty file, which would be
// reported as a missing header or as an empty table. It is refused as a file that cannot be
// opened, in the library's own error.
void refuse_directory(const std::string& filename) {
    std::error_code ignored;
    if (std::filesystem::is_directory(filename, ignored)) {
        io::error::can_not_open_file error;
        error.set_file_name(filename.c_str());
        error.set_errno(EISDIR);
        throw error;
    }
}

// One matrix row per data line, in file order. The 1xN zeros stand for a file without data lines.
template <unsigned N, std::size_t... k>
Matrix read_rows(TableReader<N>& in, std::index_sequence<k...>) {
    // Rows are gathered first so that a long table is not copied once per line.
    std::vector<std::array<double, N>> rows;
    std::array<TableNumber, N> row{};
    while (in.read_row(row[k]...)) rows.push_back({row[k].value...});
    Matrix table = Matrix::Zero(std::max<Eigen::Index>(1, rows.size()), N);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (unsigned c = 0; c < N; ++c) table(i, c) = rows[i][c];
    }
    return table;
}

// The first line names the columns; matrix column k is the k-th name wherever it stands in the
// file, and file columns not named are skipped.
template <unsigned N, class... Names>
Matrix read_header_table(const std::string& filename, Names... col_names) {
    refuse_directory(filename);
    TableReader<N> in(filename);
    in.read_header(io::ignore_extra_column, std::move(col_names)...);
    return read_rows(in, std::make_index_sequence<N>{});
}

// Last column of a 2-D table that holds a second-axis breakpoint.
constexpr Eigen::Index last_col_2d = 14;

// Strictly increasing column 0: every neighbour pair ordered, which a NaN never is (the NaN test
// is for a table of one row, which has no pair).
bool increases(const Matrix& table) {
    if (table.rows() == 0 || table.cols() == 0 || std::isnan(table(0, 0))) return false;
    for (Eigen::Index i = 0; i + 1 < table.rows(); ++i) {
        if (!(table(i, 0) < table(i + 1, 0))) return false;
    }
    return true;
}

// The value in segment i (x_i <= x < x_(i+1)); the one formula of both 1-D lookups, so that they
// agree to the last bit.
double segment_value(double x, const Matrix& table, Eigen::Index i, int column) {
    return (x - table(i, 0)) / (table(i + 1, 0) - table(i, 0)) *
               (table(i + 1, column) - table(i, column)) +
           table(i, column);
}

}  // namespace

Table::Table(Matrix matrix)
    : matrix_(std::move(matrix)), abscissa_increases_(increases(matrix_.get())) {}

Matrix read_csv_vector_2d(std::string filename, std::string col_name_0, std::string col_name_1) {
    return read_header_table<2>(filename, std::move(col_name_0), std::move(col_name_1));
}

Matrix read_csv_vector_3d(std::string filename, std::string col_name_0, std::string col_name_1,
                          std::string col_name_2) {
    return read_header_table<3>(filename, std::move(col_name_0), std::move(col_name_1),
                                std::move(col_name_2));
}

Matrix read_csv_vector_4d(std::string filename, std::string col_name_0, std::string col_name_1,
                          std::string col_name_2, std::string col_name_3) {
    return read_header_table<4>(filename, std::move(col_name_0), std::move(col_name_1),
                                std::move(col_name_2), std::move(col_name_3));
}

Matrix read_csv_vector_15d(std::string filename) {
    // No header line: the first line is already the second-axis row. The names only label errors.
    refuse_directory(filename);
    TableReader<15> in(filename);
    in.set_header("1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15");
    return read_rows(in, std::make_index_sequence<15>{});
}

double interp_matrix(double x, const Matrix& table, int column) {
    const Eigen::Index last = table.rows() - 1;
    double y = 0.0;
    // Every segment is tried: with an abscissa that does not increase, the last hit counts.
    for (Eigen::Index i = 0; i < last; ++i) {
        if (table(i, 0) <= x && x < table(i + 1, 0)) y = segment_value(x, table, i, column);
    }
    if (x < table(0, 0)) return table(0, column);
    if (x >= table(last, 0)) return table(last, column);
    return y;
}

double interp_matrix(double x, const Table& table, int column) {
    if (!table.abscissa_increases()) return interp_matrix(x, table.get(), column);
    const Matrix& matrix = table.get();
    const Eigen::Index last = matrix.rows() - 1;
    if (x < matrix(0, 0)) return matrix(0, column);
    if (x >= matrix(last, 0)) return matrix(last, column);
    // A NaN query lies in no segment, which leaves the scan's result at 0.
    if (std::isnan(x)) return 0.0;
    // x_0 <= x < x_last here: the first abscissa above x closes the one segment that holds x.
    const double* abscissa = matrix.col(0).data();
    const Eigen::Index above = std::upper_bound(abscissa + 1, abscissa + last, x) - abscissa;
    return segment_value(x, matrix, above - 1, column);
}

double interp_matrix_2d(double x, double y, const Matrix& table) {
    const Eigen::Index rows = table.rows();

    // Inside-checks rather than outside-checks, so that a NaN query fails them, and a table that
    // lacks the breakpoints of an axis rejects every query on that axis before any is read.
    const bool x_inside =
        rows >= 2 && table.cols() >= 1 && x >= table(1, 0) && x <= table(rows - 1, 0);
    if (!x_inside) {
        throw FlightStop(
            "ERROR : interp_matrix_2d. First argument is out of the boundary of matrix.");
    }
    // A query at the last breakpoint (the only one a two-row table accepts) has no breakpoint
    // above it: it takes the last cell at fraction 1, which yields the tabulated edge value (in a
    // two-row table that cell's lower corners are second-axis breakpoints, weighted by zero).
    Eigen::Index i = rows - 2;
    double a = 1.0;
    for (Eigen::Index j = 2; j < rows; ++j) {
        if (table(j, 0) > x) {
            i = j - 1;
            a = (x - table(i, 0)) / (table(i + 1, 0) - table(i, 0));
            break;
        }
    }

    const bool y_inside =
        table.cols() > last_col_2d && y >= table(0, 1) && y <= table(0, last_col_2d);
    if (!y_inside) {
        throw FlightStop(
            "ERROR : interp_matrix_2d. Second argument is out of the boundary of matrix.");
    }
    Eigen::Index l = last_col_2d - 1;
    double b = 1.0;
    for (Eigen::Index k = 2; k <= last_col_2d; ++k) {
        if (table(0, k) > y) {
            l = k - 1;
            b = (y - table(0, l)) / (table(0, l + 1) - table(0, l));
            break;
        }
    }

    // Plane through the corner nearest to the query and its two neighbours along the axes; a
    // fraction of exactly 0.5 belongs to the upper corner.
    const double f00 = table(i, l);
    const double f10 = table(i + 1, l);
    const double f01 = table(i, l + 1);
    const double f11 = table(i + 1, l + 1);
    if (a < 0.5 && b < 0.5) return f00 + a * (f10 - f00) + b * (f01 - f00);
    if (a < 0.5) return f01 + a * (f11 - f01) + (b - 1.0) * (f01 - f00);
    if (b < 0.5) return f10 + (a - 1.0) * (f10 - f00) + b * (f11 - f10);
    return f11 + (a - 1.0) * (f11 - f01) + (b - 1.0) * (f11 - f10);
}
