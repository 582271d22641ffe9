// Table files (CSV) read into matrices, and 1-D and 2-D lookups in them.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "errors.hpp"

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;

// An immutable value shared by every copy that holds it, so that copying a stage record costs a
// reference count per table or text and never an allocation. Default-constructed, it holds T{}.
template <class T>
class Shared {
public:
    Shared() = default;
    Shared(T value) : value_(std::make_shared<const T>(std::move(value))) {}
    const T& get() const { return value_ ? *value_ : empty(); }
    operator const T&() const { return get(); }
    const T* operator->() const { return &get(); }

private:
    static const T& empty() {
        static const T value{};
        return value;
    }
    std::shared_ptr<const T> value_;
};

// A table matrix, shared like any Shared value, that knows from its making whether its abscissa
// (column 0) strictly increases, so that the 1-D lookup need not find out on every call.
class Table {
public:
    Table() = default;
    Table(Matrix matrix);
    const Matrix& get() const { return matrix_.get(); }
    operator const Matrix&() const { return get(); }
    const Matrix* operator->() const { return &get(); }
    bool abscissa_increases() const { return abscissa_increases_; }

private:
    Shared<Matrix> matrix_;
    bool abscissa_increases_ = false;
};

// A file opened for reading only if it is a regular file (symbolic links followed): a FIFO, a
// device, a socket or a directory is refused at once, without blocking on it or reading from it
// (a FIFO without a writer would block the run, a device such as /dev/zero never ends).
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool is_open() const { return descriptor_ >= 0; }
    // Why it is not open: the error number of a failed open (EISDIR for a directory, 0 for any
    // other file that is not a regular file) and the reason as text ("Is a FIFO", ...).
    int error_number() const { return error_number_; }
    const std::string& reason() const { return reason_; }

    // The whole content; throws std::system_error when reading fails.
    std::string read_all();

private:
    int descriptor_ = -1;
    int error_number_ = 0;
    std::string reason_;
};

// An output file of the run (`what` names it in messages: "trajectory file"), written afresh
// under a temporary name of its own in the path's folder and put at the path by a rename: a link
// standing at the path, symbolic or hard, is replaced and never written through, so nothing
// outside the folder is written. Anything at the path that is not a regular file (a symbolic
// link, a FIFO, a directory, a device) is refused, as a FileError naming it. Every failure is a
// FileError naming the file and the system's reason ("No space left on device").
class OutputFile {
public:
    OutputFile(std::string path, std::string what);
    // The temporary file is removed unless the file was put at its path.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // A piece that cannot be written whole is taken back whole.
    void write(const char* data, std::size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    // Puts the file at its path now (a file read while it is written); close() does it too.
    void place();
    void close();
    const std::string& path() const { return path_; }

private:
    [[noreturn]] void fail(const char* action) const;
    std::string named() const;
    std::string path_, what_, temporary_;
    int descriptor_ = -1;
    long long length_ = 0;  // [bytes] written
    bool placed_ = false;
};

// Table files that are not regular files are refused with a TableError (a directory with the CSV
// library's can_not_open_file). Blank lines at the end of a file are ignored. A file that the
// CSV library refuses and whose first line is separated by semicolons or tabs is refused with a
// TableError that says so (and whether it uses decimal commas). A cell holds an optional sign,
// digits with an optional fraction and an optional exponent, and is read with correct rounding; an
// empty cell reads as 0. A cell that is not such a number, or whose value overflows a double, ends
// the read with an error of the CSV library's kind naming the file, line and column; one that
// underflows reads as a zero of its sign.

// Header tables: the columns named, in that order, whatever their order in the file.
Matrix read_csv_vector_2d(std::string filename, std::string col_name_0, std::string col_name_1);
Matrix read_csv_vector_3d(std::string filename, std::string col_name_0, std::string col_name_1,
                          std::string col_name_2);
// 2-D tables: fifteen columns, no header line.
Matrix read_csv_vector_15d(std::string filename);
// Tables whose data a flight needs, read like the readers above, and refused with a TableError
// naming the file, the line and the values where the data would fly other than they read:
// - a header table with its header line and no data line (those readers stand for it with one
//   row of zeros, which would fly as a real thrust or attitude programme), or whose first column
//   goes down from one row to the next (equal neighbours are a step and stay);
// - a 2-D table without a first-axis row, or whose axes do not strictly increase.
Matrix read_csv_data_2d(std::string filename, std::string col_name_0, std::string col_name_1);
Matrix read_csv_data_3d(std::string filename, std::string col_name_0, std::string col_name_1,
                        std::string col_name_2);
Matrix read_csv_data_15d(std::string filename);
// A header table of up to six named columns in any order, of which the first `required` must be
// there; a column the file lacks reads as NaN. Data are required, as above.
Matrix read_csv_columns_6d(std::string filename, const std::array<std::string, 6>& col_names,
                           int required);

// What to add to the message of `error` when it is a table file not found under a relative
// path that does name a file beside the parameter file (tables are read from the working
// directory, a common slip when the run is started elsewhere): " (...)" saying so, or "".
std::string note_on_missing_table(const std::exception& error, const std::string& parameter_file);

// Linear interpolation along column 0, holding the end values outside the table. Every segment
// is scanned, so with an abscissa that does not increase the last segment holding x counts.
double interp_matrix(double x, const Matrix& table, int column);
// The same result found by bisection when the table's abscissa strictly increases (a query then
// lies in one segment at most), by the scan above otherwise. `row`, where given, holds the
// segment the caller's last lookup found: it is tried first (a flight's successive lookups
// mostly fall in one segment) and then holds the one found.
double interp_matrix(double x, const Table& table, int column, Eigen::Index* row = nullptr);
// Two columns of one lookup, the segment found once: each as interp_matrix gives it.
std::pair<double, double> interp_matrix(double x, const Table& table, int column0, int column1,
                                        Eigen::Index* row = nullptr);
// Nearest-corner planar interpolation in a 2-D table (first axis in column 0, second in row 0);
// throws FlightStop when a query lies outside the breakpoints.
double interp_matrix_2d(double x, double y, const Matrix& table);
// Two lookups at one first-axis value, its cell found once: each as interp_matrix_2d gives it,
// and the same stop where one of them lies outside, in their order.
std::pair<double, double> interp_matrix_2d(double x, double y0, double y1, const Matrix& table);
// The breakpoints of a 2-D table's first axis (axis 0, the rows) or second axis (axis 1).
struct AxisRange {
    double low, high;
    bool contains(double v) const { return v >= low && v <= high; }
};
AxisRange axis_range_2d(const Matrix& table, int axis);
