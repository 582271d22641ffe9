// Table files (CSV) read into matrices, and 1-D and 2-D lookups in them.
#include "fileio.hpp"

// The CSV library copies file names into a fixed buffer with strncpy, which GCC flags when it
// inlines the copy; the truncation is the library's documented limit, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#include <csv.h>
#pragma GCC diagnostic pop

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// A table cell: a double read by read_number below.
struct TableNumber {
    double value;
};

// Errors of one cell. The CSV library completes them with the file, line, column and cell text.
struct cell_error : io::error::base,
                    io::error::with_file_name,
                    io::error::with_file_line,
                    io::error::with_column_name,
                    io::error::with_column_content {
    void format(const char* what) const {
        std::snprintf(error_message_buffer, sizeof(error_message_buffer),
                      "The cell \"%s\" in column \"%s\" in file \"%s\" in line \"%d\" %s.",
                      column_content, column_name, file_name, file_line, what);
    }
};
struct cell_not_a_number : cell_error {
    void format_error_message() const override { format("is not a number"); }
};
struct cell_out_of_range : cell_error {
    void format_error_message() const override { format("overflows the range of a double"); }
};

bool is_digit(char c) { return '0' <= c && c <= '9'; }

const char* skip_digits(const char* c) {
    while (is_digit(*c)) ++c;
    return c;
}

// The decimal exponent of the first significant digit of a number whose mantissa is not zero,
// saturated far beyond the range of a double: positive for a number too large for a double,
// negative for one too small. `fraction` is the point, or the end of the integer digits.
long long decimal_order(const char* integer, const char* fraction, const char* exponent) {
    const char* first = integer;
    while (first < fraction && *first == '0') ++first;
    long long order = 0;
    if (first < fraction) {
        order = (fraction - first) - 1;
    } else {
        const char* digit = fraction + (*fraction == '.');
        while (*digit == '0') ++digit;
        order = -(digit - fraction);
    }
    if (*exponent == 'e' || *exponent == 'E') {
        const char* c = exponent + 1;
        const bool negative = *c == '-';
        if (*c == '-' || *c == '+') ++c;
        long long power = 0;
        for (; is_digit(*c); ++c) power = std::min(power * 10 + (*c - '0'), 1000000000LL);
        order += negative ? -power : power;
    }
    return order;
}

// A cell: an optional sign, digits with an optional fraction (one digit at least), an optional
// exponent (e or E, an optional sign, digits). Empty reads as 0. The syntax is checked here and
// the value found by from_chars, which rounds correctly but takes no '+' sign.
double read_number(const char* cell) {
    if (*cell == '\0') return 0.0;
    const bool negative = *cell == '-';
    const char* const integer = cell + (*cell == '-' || *cell == '+');
    const char* const fraction = skip_digits(integer);
    const char* const exponent = *fraction == '.' ? skip_digits(fraction + 1) : fraction;
    const bool has_digits = fraction > integer || exponent > fraction + 1;
    const char* end = exponent;
    if (*end == 'e' || *end == 'E') {
        const char* const power = end + 1 + (end[1] == '-' || end[1] == '+');
        end = is_digit(*power) ? skip_digits(power) : exponent;
    }
    if (!has_digits || *end != '\0') throw cell_not_a_number();

    double value = 0.0;
    const auto result = std::from_chars(negative ? cell : integer, end, value);
    if (result.ec == std::errc() && result.ptr == end) return value;
    if (result.ec != std::errc::result_out_of_range) throw cell_not_a_number();
    if (decimal_order(integer, fraction, exponent) > 0) throw cell_out_of_range();
    return negative ? -0.0 : 0.0;
}

}  // namespace

namespace io::detail {

template <>
void parse<throw_on_overflow, TableNumber>(char* col, TableNumber& x) {
    x.value = read_number(col);
}

}  // namespace io::detail

namespace {

// Blank- and tab-trimmed cells, comma-separated without quoting, no comment lines. Library
// errors (io::error, naming the file, line and column) pass through the readers unchanged.
template <unsigned N>
using TableReader = io::CSVReader<N, io::trim_chars<' ', '\t'>, io::no_quote_escape<','>,
                                  io::throw_on_overflow, io::no_comment>;

// The stream of a table file for the CSV library, which would open a directory without complaint
// and read it as an empty file, block on a FIFO and never end on a device. A directory and a
// file that cannot be opened are reported in the library's own error.
std::FILE* open_table(const std::string& filename) {
    InputFile file(filename);
    if (file.is_open()) return file.release();
    if (file.error_number() != 0) {
        io::error::can_not_open_file error;
        error.set_file_name(filename.c_str());
        error.set_errno(file.error_number());
        throw error;
    }
    throw TableError("Can not open file \"" + filename + "\" because \"" + file.reason() + "\".");
}

// One matrix row per data line, in file order. The 1xN zeros stand for a file without data
// lines, which is refused instead when data are required.
template <unsigned N, std::size_t... k>
Matrix read_rows(TableReader<N>& in, bool data_required, std::index_sequence<k...>) {
    // Rows are gathered first so that a long table is not copied once per line.
    std::vector<std::array<double, N>> rows;
    std::array<TableNumber, N> row{};
    while (in.read_row(row[k]...)) rows.push_back({row[k].value...});
    if (rows.empty() && data_required) {
        throw TableError("table file \"" + std::string(in.get_truncated_file_name()) +
                         "\" has a header line and no data lines");
    }
    Matrix table = Matrix::Zero(std::max<Eigen::Index>(1, rows.size()), N);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (unsigned c = 0; c < N; ++c) table(i, c) = rows[i][c];
    }
    return table;
}

// The first line names the columns; matrix column k is the k-th name wherever it stands in the
// file, and file columns not named are skipped.
template <unsigned N, class... Names>
Matrix read_header_table(const std::string& filename, bool data_required, Names... col_names) {
    TableReader<N> in(filename, open_table(filename));
    in.read_header(io::ignore_extra_column, std::move(col_names)...);
    return read_rows(in, data_required, std::make_index_sequence<N>{});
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

InputFile::InputFile(const std::string& path) {
    // Non-blocking, so that opening a FIFO without a writer returns at once.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0) {
        error_number_ = errno;
        reason_ = std::strerror(error_number_);
        // Opening a socket fails as if it were a device without its driver.
        if (error_number_ == ENXIO && ::stat(path.c_str(), &status) == 0 &&
            S_ISSOCK(status.st_mode)) {
            error_number_ = 0;
            reason_ = "Is a socket";
        }
        return;
    }
    if (::fstat(descriptor, &status) != 0 || ::fcntl(descriptor, F_SETFL, 0) != 0) {
        error_number_ = errno;
        reason_ = std::strerror(error_number_);
    } else if (!S_ISREG(status.st_mode)) {
        const mode_t mode = status.st_mode;
        error_number_ = S_ISDIR(mode) ? EISDIR : 0;
        reason_ = S_ISDIR(mode)    ? std::strerror(EISDIR)
                  : S_ISFIFO(mode) ? "Is a FIFO"
                  : S_ISCHR(mode)  ? "Is a character device"
                  : S_ISBLK(mode)  ? "Is a block device"
                  : S_ISSOCK(mode) ? "Is a socket"
                                   : "Is not a regular file";
    } else {
        descriptor_ = descriptor;
        return;
    }
    ::close(descriptor);
}

InputFile::~InputFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::string InputFile::read_all() {
    std::string content;
    char block[1 << 16];
    for (;;) {
        const ssize_t count = ::read(descriptor_, block, sizeof block);
        if (count == 0) return content;
        if (count < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        content.append(block, static_cast<std::size_t>(count));
    }
}

std::FILE* InputFile::release() {
    std::FILE* stream = ::fdopen(descriptor_, "rb");
    if (stream == nullptr) throw std::system_error(errno, std::generic_category());
    descriptor_ = -1;
    return stream;
}

Table::Table(Matrix matrix)
    : matrix_(std::move(matrix)), abscissa_increases_(increases(matrix_.get())) {}

Matrix read_csv_vector_2d(std::string filename, std::string col_name_0, std::string col_name_1) {
    return read_header_table<2>(filename, false, std::move(col_name_0), std::move(col_name_1));
}

Matrix read_csv_vector_3d(std::string filename, std::string col_name_0, std::string col_name_1,
                          std::string col_name_2) {
    return read_header_table<3>(filename, false, std::move(col_name_0), std::move(col_name_1),
                                std::move(col_name_2));
}

Matrix read_csv_vector_15d(std::string filename) {
    // No header line: the first line is already the second-axis row. The names only label errors.
    TableReader<15> in(filename, open_table(filename));
    in.set_header("1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15");
    return read_rows(in, false, std::make_index_sequence<15>{});
}

Matrix read_csv_data_2d(std::string filename, std::string col_name_0, std::string col_name_1) {
    return read_header_table<2>(filename, true, std::move(col_name_0), std::move(col_name_1));
}

Matrix read_csv_data_3d(std::string filename, std::string col_name_0, std::string col_name_1,
                        std::string col_name_2) {
    return read_header_table<3>(filename, true, std::move(col_name_0), std::move(col_name_1),
                                std::move(col_name_2));
}

Matrix read_csv_columns_6d(std::string filename, const std::array<std::string, 6>& col_names,
                           int required) {
    TableReader<6> in(filename, open_table(filename));
    in.read_header(io::ignore_extra_column | io::ignore_missing_column, col_names[0], col_names[1],
                   col_names[2], col_names[3], col_names[4], col_names[5]);
    for (int c = 0; c < required; ++c) {
        if (!in.has_column(col_names[c])) {
            throw TableError("table file \"" + filename + "\" has no column \"" + col_names[c] +
                             "\"");
        }
    }
    std::vector<std::array<double, 6>> rows;
    std::array<TableNumber, 6> row{};
    const double absent = std::numeric_limits<double>::quiet_NaN();
    while (true) {
        // The library leaves the cells of missing columns as they are.
        for (auto& cell : row) cell.value = absent;
        if (!in.read_row(row[0], row[1], row[2], row[3], row[4], row[5])) break;
        rows.push_back({row[0].value, row[1].value, row[2].value, row[3].value, row[4].value,
                        row[5].value});
    }
    if (rows.empty()) {
        throw TableError("table file \"" + filename + "\" has a header line and no data lines");
    }
    Matrix table(rows.size(), 6);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (int c = 0; c < 6; ++c) table(i, c) = rows[i][c];
    }
    return table;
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

AxisRange axis_range_2d(const Matrix& table, int axis) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (axis == 0) {
        if (table.rows() < 2 || table.cols() < 1) return {nan, nan};
        return {table(1, 0), table(table.rows() - 1, 0)};
    }
    if (table.cols() <= last_col_2d || table.rows() < 1) return {nan, nan};
    return {table(0, 1), table(0, last_col_2d)};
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
