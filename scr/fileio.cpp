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
#include <filesystem>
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

// The text of a table file, read whole. The CSV library would open a directory without
// complaint and read it as an empty file, block on a FIFO and never end on a device; a directory
// and a file that cannot be opened are reported in the library's own error.
std::string table_text(const std::string& filename) {
    InputFile file(filename);
    if (file.is_open()) {
        try {
            return file.read_all();
        } catch (const std::system_error& error) {
            throw TableError("cannot read table file \"" + filename + "\": " + error.what());
        }
    }
    if (file.error_number() != 0) {
        io::error::can_not_open_file error;
        error.set_file_name(filename.c_str());
        error.set_errno(file.error_number());
        throw error;
    }
    throw TableError("Can not open file \"" + filename + "\" because \"" + file.reason() + "\".");
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Blank lines at the end (which many editors add) end no table: the text up to its last
// non-blank character. Blanks at the end of the last line are trimmed off its cell anyway.
std::size_t end_of_table(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && is_blank(text[end - 1])) --end;
    return end;
}

bool is_digit_at(const std::string& text, std::size_t i) {
    return i < text.size() && is_digit(text[i]);
}

// A comma with a digit on either side, which a decimal comma always is.
bool has_decimal_comma(const std::string& text) {
    for (std::size_t i = text.find(','); i != std::string::npos; i = text.find(',', i + 1)) {
        if (i > 0 && is_digit(text[i - 1]) && is_digit_at(text, i + 1)) return true;
    }
    return false;
}

// A tab inside a cell of the line, not at the ends, where the cells are trimmed of it.
bool has_inner_tab(const std::string& line) {
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = std::min(line.find(',', begin), line.size());
        const std::size_t first = line.find_first_not_of(" \t\r", begin);
        const std::size_t last = line.find_last_not_of(" \t\r", end - 1);
        if (first < end && last != std::string::npos && last > first &&
            line.find('\t', first) < last) {
            return true;
        }
        if (end == line.size()) return false;
        begin = end + 1;
    }
}

// Why a table that the CSV library refused was written for another program, or "": a first line
// separated by semicolons (which is how a decimal comma is kept apart from the separator) or by
// tabs between its cells.
std::string foreign_format(const std::string& text) {
    const std::string first = text.substr(0, text.find('\n'));
    const auto semicolons = std::count(first.begin(), first.end(), ';');
    std::string separator;
    if (semicolons > 0 && semicolons >= std::count(first.begin(), first.end(), ',')) {
        separator = "';'";
    } else if (has_inner_tab(first)) {
        separator = "tabs";
    } else {
        return "";
    }
    if (has_decimal_comma(text)) {
        return "the file uses " + separator +
               " as separator and decimal commas; Quorvane reads comma-separated tables with "
               "decimal points";
    }
    return "the file uses " + separator + " as separator; Quorvane reads comma-separated tables";
}

// Reads a table with `read` from the text of the file; a refusal of the CSV library for a file
// in another format says so instead.
template <class Read>
Matrix read_table_text(const std::string& filename, Read read) {
    const std::string text = table_text(filename);
    const char* const begin = text.data();
    try {
        return read(begin, begin + end_of_table(text));
    } catch (const io::error::base&) {
        const std::string format = foreign_format(text);
        if (format.empty()) throw;
        throw TableError("table file \"" + filename + "\": " + format);
    }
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
    return read_table_text(filename, [&](const char* begin, const char* end) {
        TableReader<N> in(filename, begin, end);
        in.read_header(io::ignore_extra_column, col_names...);
        return read_rows(in, data_required, std::make_index_sequence<N>{});
    });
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

// A number as the shortest text that reads back as it.
std::string shortest(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// A 1-D table's rows are in the order of their first column; equal neighbours make a step.
void check_rows_in_order(const std::string& filename, const Matrix& table,
                         const std::string& col_name_0) {
    for (Eigen::Index i = 1; i < table.rows(); ++i) {
        if (table(i, 0) < table(i - 1, 0)) {
            // Line 1 is the header.
            throw TableError("table file \"" + filename + "\" line " + std::to_string(i + 2) +
                             ": \"" + col_name_0 + "\" " + shortest(table(i, 0)) + " comes after " +
                             shortest(table(i - 1, 0)) +
                             "; the rows must be in increasing order of \"" + col_name_0 + "\"");
        }
    }
}

// The axes of a 2-D table increase strictly (the lookup divides by the step between two
// breakpoints).
void check_axes_in_order(const std::string& filename, const Matrix& table) {
    const std::string in_file = "2-D table \"" + filename + "\" ";
    for (Eigen::Index j = 2; j <= last_col_2d; ++j) {
        if (!(table(0, j) > table(0, j - 1))) {
            throw TableError(in_file + "line 1: the second-axis breakpoint " +
                             shortest(table(0, j)) + " in column " + std::to_string(j + 1) +
                             " does not increase from " + shortest(table(0, j - 1)) +
                             " in column " + std::to_string(j) +
                             "; the breakpoints must increase from left to right");
        }
    }
    for (Eigen::Index i = 2; i < table.rows(); ++i) {
        if (!(table(i, 0) > table(i - 1, 0))) {
            throw TableError(in_file + "line " + std::to_string(i + 1) +
                             ": the first-axis breakpoint " + shortest(table(i, 0)) +
                             " does not increase from " + shortest(table(i - 1, 0)) + " in line " +
                             std::to_string(i) + "; the rows must be in increasing order");
        }
    }
}

// What a file that is not a regular file is, as the system's error texts say it.
const char* file_kind(mode_t mode) {
    return S_ISDIR(mode)    ? std::strerror(EISDIR)
           : S_ISFIFO(mode) ? "Is a FIFO"
           : S_ISCHR(mode)  ? "Is a character device"
           : S_ISBLK(mode)  ? "Is a block device"
           : S_ISSOCK(mode) ? "Is a socket"
           : S_ISLNK(mode)  ? "Is a symbolic link"
                            : "Is not a regular file";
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
        error_number_ = S_ISDIR(status.st_mode) ? EISDIR : 0;
        reason_ = file_kind(status.st_mode);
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

OutputFile::OutputFile(std::string path, std::string what)
    : path_(std::move(path)), what_(std::move(what)) {
    struct stat standing {};
    if (::lstat(path_.c_str(), &standing) == 0 && !S_ISREG(standing.st_mode)) {
        throw FileError(named() + " is in the way: " + file_kind(standing.st_mode) +
                        ", not a regular file; remove it or choose another run name");
    }
    // A name of this process's own that nothing can stand at: O_EXCL creates it or fails.
    static int made = 0;
    for (;;) {
        temporary_ = path_ + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(++made);
        descriptor_ =
            ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (descriptor_ >= 0) return;
        if (errno != EEXIST) fail("cannot create");
    }
}

OutputFile::~OutputFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!placed_) ::unlink(temporary_.c_str());
}

void OutputFile::write(const char* data, std::size_t size) {
    const off_t whole = length_;
    while (size > 0) {
        const ssize_t count = ::write(descriptor_, data, size);
        if (count < 0) {
            if (errno == EINTR) continue;
            // What was written of this piece goes again, so that the file ends with a whole one.
            const int error = errno;
            if (length_ != whole && ::ftruncate(descriptor_, whole) == 0) length_ = whole;
            errno = error;
            fail("cannot write");
        }
        data += count;
        size -= static_cast<std::size_t>(count);
        length_ += count;
    }
}

void OutputFile::place() {
    if (placed_) return;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) fail("cannot write");
    placed_ = true;
}

void OutputFile::close() {
    place();
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0) fail("cannot write");
}

void OutputFile::fail(const char* action) const {
    throw FileError(std::string(action) + " " + named() + ": " + std::strerror(errno));
}

std::string OutputFile::named() const { return what_ + " \"" + path_ + "\""; }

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
    return read_table_text(filename, [&](const char* begin, const char* end) {
        // No header line: the first line is already the second-axis row. The names only label
        // errors.
        TableReader<15> in(filename, begin, end);
        in.set_header("1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
                      "15");
        return read_rows(in, false, std::make_index_sequence<15>{});
    });
}

Matrix read_csv_data_2d(std::string filename, std::string col_name_0, std::string col_name_1) {
    Matrix table = read_header_table<2>(filename, true, col_name_0, std::move(col_name_1));
    check_rows_in_order(filename, table, col_name_0);
    return table;
}

Matrix read_csv_data_3d(std::string filename, std::string col_name_0, std::string col_name_1,
                        std::string col_name_2) {
    Matrix table = read_header_table<3>(filename, true, col_name_0, std::move(col_name_1),
                                        std::move(col_name_2));
    check_rows_in_order(filename, table, col_name_0);
    return table;
}

Matrix read_csv_data_15d(std::string filename) {
    Matrix table = read_csv_vector_15d(filename);
    if (table.rows() < 2) {
        throw TableError("2-D table \"" + filename +
                         "\" has fewer than two rows (an axis row and one data row are needed)");
    }
    check_axes_in_order(filename, table);
    return table;
}

std::string note_on_missing_table(const std::exception& error, const std::string& parameter_file) {
    namespace fs = std::filesystem;
    const auto* missing = dynamic_cast<const io::error::can_not_open_file*>(&error);
    if (missing == nullptr || missing->errno_value != ENOENT) return "";
    const fs::path table = missing->file_name;
    const fs::path folder = fs::path(parameter_file).parent_path();
    if (table.is_absolute() || folder.empty()) return "";
    const fs::path beside = (folder / table).lexically_normal();
    std::error_code ignored;
    if (beside == table.lexically_normal() || !fs::is_regular_file(beside, ignored)) return "";
    return " (\"" + beside.string() +
           "\" is beside the parameter file, but table files are read from the working "
           "directory: run quorvane in \"" + folder.string() + "\")";
}

Matrix read_csv_columns_6d(std::string filename, const std::array<std::string, 6>& col_names,
                           int required) {
    return read_table_text(filename, [&](const char* begin, const char* end) {
        TableReader<6> in(filename, begin, end);
        in.read_header(io::ignore_extra_column | io::ignore_missing_column, col_names[0],
                       col_names[1], col_names[2], col_names[3], col_names[4], col_names[5]);
        for (int c = 0; c < required; ++c) {
            if (!in.has_column(col_names[c])) {
                throw TableError("table file \"" + filename + "\" has no column \"" +
                                 col_names[c] + "\"");
            }
        }
        std::vector<std::array<double, 6>> rows;
        std::array<TableNumber, 6> row{};
        const double absent = std::numeric_limits<double>::quiet_NaN();
        while (true) {
            // The library leaves the cells of missing columns as they are.
            for (auto& cell : row) cell.value = absent;
            if (!in.read_row(row[0], row[1], row[2], row[3], row[4], row[5])) break;
            rows.push_back({row[0].value, row[1].value, row[2].value, row[3].value,
                            row[4].value, row[5].value});
        }
        if (rows.empty()) {
            throw TableError("table file \"" + filename + "\" has a header line and no data lines");
        }
        Matrix table(rows.size(), 6);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            for (int c = 0; c < 6; ++c) table(i, c) = rows[i][c];
        }
        return table;
    });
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

namespace {

// Columns of one lookup by bisection, the segment found once: each as the scan gives it.
template <std::size_t N>
std::array<double, N> interp_columns(double x, const Table& table,
                                     const std::array<int, N>& columns, Eigen::Index* row) {
    std::array<double, N> values;
    const Matrix& matrix = table.get();
    if (!table.abscissa_increases()) {
        for (std::size_t k = 0; k < N; ++k) values[k] = interp_matrix(x, matrix, columns[k]);
        return values;
    }
    const Eigen::Index last = matrix.rows() - 1;
    const double* abscissa = matrix.col(0).data();
    const auto segment_values = [&](Eigen::Index i) {
        for (std::size_t k = 0; k < N; ++k) values[k] = segment_value(x, matrix, i, columns[k]);
        return values;
    };
    // In an increasing abscissa a segment that holds x lies within its ends: the previous one is
    // tried before the ends are.
    if (row && *row >= 0 && *row < last && abscissa[*row] <= x && x < abscissa[*row + 1]) {
        return segment_values(*row);
    }
    const auto row_values = [&](Eigen::Index i) {
        for (std::size_t k = 0; k < N; ++k) values[k] = matrix(i, columns[k]);
        return values;
    };
    if (x < matrix(0, 0)) return row_values(0);
    if (x >= matrix(last, 0)) return row_values(last);
    // A NaN query lies in no segment, which leaves the scan's result at 0.
    if (std::isnan(x)) return std::array<double, N>{};
    // x_0 <= x < x_last here: the first abscissa above x closes the one segment that holds x.
    const Eigen::Index i = std::upper_bound(abscissa + 1, abscissa + last, x) - abscissa - 1;
    if (row) *row = i;
    return segment_values(i);
}

}  // namespace

double interp_matrix(double x, const Table& table, int column, Eigen::Index* row) {
    return interp_columns<1>(x, table, {column}, row)[0];
}

std::pair<double, double> interp_matrix(double x, const Table& table, int column0, int column1,
                                        Eigen::Index* row) {
    const std::array<double, 2> values = interp_columns<2>(x, table, {column0, column1}, row);
    return {values[0], values[1]};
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

namespace {

// A query's cell on one axis of a 2-D table: the breakpoint below it and the fraction between
// that breakpoint and the next.
struct AxisCell {
    Eigen::Index index;
    double fraction;
};

// Inside-checks rather than outside-checks, so that a NaN query fails them, and a table that
// lacks the breakpoints of an axis rejects every query on that axis before any is read.
AxisCell first_axis_cell(double x, const Matrix& table) {
    const Eigen::Index rows = table.rows();
    const bool x_inside =
        rows >= 2 && table.cols() >= 1 && x >= table(1, 0) && x <= table(rows - 1, 0);
    if (!x_inside) {
        throw FlightStop(
            "ERROR : interp_matrix_2d. First argument is out of the boundary of matrix.");
    }
    // A query at the last breakpoint (the only one a two-row table accepts) has no breakpoint
    // above it: it takes the last cell at fraction 1, which yields the tabulated edge value (in a
    // two-row table that cell's lower corners are second-axis breakpoints, weighted by zero).
    for (Eigen::Index j = 2; j < rows; ++j) {
        if (table(j, 0) > x) {
            const Eigen::Index i = j - 1;
            return {i, (x - table(i, 0)) / (table(i + 1, 0) - table(i, 0))};
        }
    }
    return {rows - 2, 1.0};
}

AxisCell second_axis_cell(double y, const Matrix& table) {
    const bool y_inside =
        table.cols() > last_col_2d && y >= table(0, 1) && y <= table(0, last_col_2d);
    if (!y_inside) {
        throw FlightStop(
            "ERROR : interp_matrix_2d. Second argument is out of the boundary of matrix.");
    }
    for (Eigen::Index k = 2; k <= last_col_2d; ++k) {
        if (table(0, k) > y) {
            const Eigen::Index l = k - 1;
            return {l, (y - table(0, l)) / (table(0, l + 1) - table(0, l))};
        }
    }
    return {last_col_2d - 1, 1.0};
}

// Plane through the corner nearest to the query and its two neighbours along the axes; a
// fraction of exactly 0.5 belongs to the upper corner.
double cell_value(const Matrix& table, AxisCell row, AxisCell column) {
    const Eigen::Index i = row.index, l = column.index;
    const double a = row.fraction, b = column.fraction;
    const double f00 = table(i, l);
    const double f10 = table(i + 1, l);
    const double f01 = table(i, l + 1);
    const double f11 = table(i + 1, l + 1);
    if (a < 0.5 && b < 0.5) return f00 + a * (f10 - f00) + b * (f01 - f00);
    if (a < 0.5) return f01 + a * (f11 - f01) + (b - 1.0) * (f01 - f00);
    if (b < 0.5) return f10 + (a - 1.0) * (f10 - f00) + b * (f11 - f10);
    return f11 + (a - 1.0) * (f11 - f01) + (b - 1.0) * (f11 - f10);
}

}  // namespace

double interp_matrix_2d(double x, double y, const Matrix& table) {
    const AxisCell row = first_axis_cell(x, table);
    return cell_value(table, row, second_axis_cell(y, table));
}

std::pair<double, double> interp_matrix_2d(double x, double y0, double y1, const Matrix& table) {
    const AxisCell row = first_axis_cell(x, table);
    const double first = cell_value(table, row, second_axis_cell(y0, table));
    return {first, cell_value(table, row, second_axis_cell(y1, table))};
}
