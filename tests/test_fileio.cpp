// Table readers on fixture files written here; lookups against hand-computed interpolation values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

// The CSV library's header declares a member with redundant parentheses.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wparentheses"
#include <csv.h>
#pragma GCC diagnostic pop

#include "fileio.hpp"
#include "support.hpp"

namespace {

using Reader = Matrix (*)(const std::string&);

// The named-column readers take different arguments, so wrappers like this one bring them to the
// single Reader signature that the case tables store as a plain function pointer.
Matrix read_isp(const std::string& path) {
    return read_csv_vector_2d(path, "time[s]", "Isp vac[s]");
}
// The names are passed in the order the result must have: time, thrust, pressure. A file that
// lists thrust first still gives time in column 0.
Matrix read_thrust(const std::string& path) {
    return read_csv_vector_3d(path, "time[s]", "thrust vac[N]", "nozzle_exhaust_pressure[Pa]");
}
// This layout goes by position and not by name: the first line is already data, holding the corner
// cell and the second-axis breakpoints.
Matrix read_2d(const std::string& path) { return read_csv_vector_15d(path); }

// It has no line end, so a case can append LF or CRLF, or put a byte-order mark in front.
const std::string thrust_header = "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]";

// One line of a 15-column table: the first cell, then the second-axis breakpoints 0, 10 ... 130.
std::string axis_line(const std::string& corner) {
    // The line has 15 cells and no line feed, which callers add. An empty corner makes it begin
    // with a comma, and that cell is expected to read as 0.
    std::string line = corner;
    for (int j = 0; j < 14; ++j) line += "," + std::to_string(10 * j);
    return line;
}

// The numbers that axis_line's text must turn into, so the two have to change together. An empty
// corner in the text corresponds to axis_row(0) here.
Matrix axis_row(double corner) {
    Matrix row(1, 15);
    row(0, 0) = corner;
    // Column 0 belongs to the corner, so breakpoint j sits in column j + 1: column 1 holds 0 and
    // column 14 holds 130.
    for (int j = 0; j < 14; ++j) row(0, j + 1) = 10 * j;
    return row;
}

// Replaces the first "{file}" and no later one. The text must contain the mark: without it find
// gives npos and replace throws std::out_of_range. The text is taken by value, so the message in
// the case stays as it was.
std::string replace_file(std::string text, const std::string& path) {
    const std::string mark = "{file}";
    text.replace(text.find(mark), mark.size(), path);
    return text;
}

// Writes one fixture file into the test's directory and returns its path.
std::string write_fixture(const TempDir& dir, const std::string& name, const std::string& text) {
    // The case loops pass the same name again and again, so each case relies on this write
    // replacing the content that the one before it left.
    write_file(dir / name, text);
    return (dir / name).string();
}

// One file text and the matrix it must give. The same text may go to any Reader, so the expected
// column count depends on the chosen reader.
struct ReadCase {
    const char* name;
    Reader read;
    std::string text;
    Matrix expected;
};

TEST(TableFiles, ReadsTablesAsTheLinesGiveThem) {
    const TempDir dir("fileio_read");
    Matrix expected_2d(3, 15);
    // Eigen's comma initializer stacks the three 1 x 15 rows. The blocks must fill the 3 x 15
    // matrix exactly, so another row here needs a larger size above.
    expected_2d << axis_row(0), axis_row(1), axis_row(2.5);
    // The third line of that fixture ends in "7,-1," after 100. The final comma opens a fifteenth,
    // empty cell, which reads as 0.
    expected_2d.row(2).tail(3) << 7, -1, 0;
    // The rules pinned here are: an empty cell is 0, a file without data rows gives one row of
    // zeros and not an empty matrix, blank lines count for nothing at the end of the file, and
    // rows stay in file order with duplicates kept. Cells of columns that were not requested are
    // never converted, so "abc" and x"y do no harm.
    const ReadCase cases[] = {
        {"two columns", read_isp, "time[s],Isp vac[s]\n0,300\n10,310.5\n",
         Matrix{{0, 300}, {10, 310.5}}},
        {"columns in requested order", read_thrust,
         "thrust vac[N],time[s],nozzle_exhaust_pressure[Pa]\n1000,0,5\n900,10,6\n",
         Matrix{{0, 1000, 5}, {10, 900, 6}}},
        {"trimmed names and cells", read_thrust,
         " \ttime[s] ,\tthrust vac[N]\t,  nozzle_exhaust_pressure[Pa]\t\n \t1 ,\t2\t, 3  \n",
         Matrix{{1, 2, 3}}},
        {"extra columns skipped unconverted", read_thrust,
         "note,time[s],thrust vac[N],\"q\",nozzle_exhaust_pressure[Pa]\nabc,0,1,x\"y,2\n",
         Matrix{{0, 1, 2}}},
        {"CRLF", read_thrust, thrust_header + "\r\n0,1,2\r\n3,4,5\r\n",
         Matrix{{0, 1, 2}, {3, 4, 5}}},
        {"byte-order mark, no final LF", read_thrust,
         "\xEF\xBB\xBF" + thrust_header + "\n0,1,2\n3,4,5", Matrix{{0, 1, 2}, {3, 4, 5}}},
        {"number forms and empty cells", read_thrust, thrust_header + "\n,2.5e2,-2\n+1.5,1E3,\n",
         Matrix{{0, 250, -2}, {1.5, 1000, 0}}},
        {"rows as read", read_isp, "time[s],Isp vac[s]\n10,1\n0,2\n0,2\n",
         Matrix{{10, 1}, {0, 2}, {0, 2}}},
        {"header only", read_thrust, thrust_header + "\n", Matrix::Zero(1, 3)},
        {"blank lines at the end", read_isp, "time[s],Isp vac[s]\r\n0,1\r\n\r\n \t\n\n",
         Matrix{{0, 1}}},
        {"blank line after the header only", read_thrust, thrust_header + "\n\n",
         Matrix::Zero(1, 3)},
        {"15 columns, blank line at the end", read_2d, axis_line("7") + "\n\n", axis_row(7)},
        {"15 columns, empty corner", read_2d,
         axis_line("") + "\n" + axis_line("1") + "\n" +
             "2.5,0,10,20,30,40,50,60,70,80,90,100,7,-1,\n",
         expected_2d},
        {"15 columns, empty file", read_2d, "", Matrix::Zero(1, 15)},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix table = c.read(write_fixture(dir, "table.csv", c.text));
        // The sizes are asserted, not just expected, because the loops below index both matrices
        // with the bounds of the table that was read.
        ASSERT_EQ(table.rows(), c.expected.rows());
        ASSERT_EQ(table.cols(), c.expected.cols());
        for (Eigen::Index i = 0; i < table.rows(); ++i) {
            for (Eigen::Index j = 0; j < table.cols(); ++j) {
                // This comparison allows a few units in the last place; exact rounding is the
                // subject of CellsAreTheNearestDoubles.
                EXPECT_DOUBLE_EQ(table(i, j), c.expected(i, j)) << "at (" << i << ", " << j << ")";
            }
        }
    }
}

// The message of the library error of type E that reading the file raises.
template <class E>
std::string error_of(Reader read, const std::string& path) {
    // E derives from io::error::base, so its handler must come first. Another library error comes
    // back with a prefix, which makes the comparison fail and still shows what was raised. An
    // exception outside the library's family passes through to the test framework.
    try {
        read(path);
    } catch (const E& error) {
        return error.what();
    } catch (const io::error::base& error) {
        return std::string("other error: ") + error.what();
    }
    return "no error";
}

// The message of a cell error, which is the readers' own kind of library error.
std::string cell_error(Reader read, const std::string& path) {
    // Unlike error_of this adds no prefix for an unexpected type: any library error returns its
    // bare text, and the wording alone decides the case.
    try {
        read(path);
    } catch (const io::error::base& error) {
        return error.what();
    }
    return "no error";
}

// The error member picks the function that reads the file and catches, so a case fixes the kind of
// exception as well as its text. The text member is a bare pointer: a case built from a
// std::string needs that string to outlive the array.
struct ErrorCase {
    const char* name;
    Reader read;
    const char* text;  // nullptr: no file is written
    std::string (*error)(Reader, const std::string&);
    std::string message;  // "{file}" stands for the path
};

TEST(TableFiles, ReportsErrorsWithFileLineAndColumn) {
    const TempDir dir("fileio_errors");
    const std::string header = thrust_header + "\n";
    const std::string long_line = "time[s],Isp vac[s]\n0," + std::string((1 << 24) - 2, '1') + "\n";
    // Just above the largest double and its half unit in the last place.
    const std::string too_large =
        "time[s],Isp vac[s]\n0,1\n17976931348623159" + std::string(292, '0') + ",2\n";
    const ErrorCase cases[] = {
        {"no such file", read_thrust, nullptr, error_of<io::error::can_not_open_file>,
         "Can not open file \"{file}\" because \"No such file or directory\"."},
        {"empty header table", read_thrust, "", error_of<io::error::header_missing>,
         "Header missing in file \"{file}\"."},
        {"name with capital", read_thrust, "Time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]\n",
         error_of<io::error::missing_column_in_header>,
         "Missing column \"time[s]\" in header of file \"{file}\"."},
        {"quoted name", read_isp, "\"time[s]\",Isp vac[s]\n",
         error_of<io::error::missing_column_in_header>,
         "Missing column \"time[s]\" in header of file \"{file}\"."},
        {"duplicated name", read_isp, "time[s],Isp vac[s], time[s]\n",
         error_of<io::error::duplicated_column_in_header>,
         "Duplicated column \"time[s]\" in header of file \"{file}\"."},
        {"no cell for extra column", read_isp, "time[s],note,Isp vac[s]\n0,a,1\n2,3\n",
         error_of<io::error::too_few_columns>, "Too few columns in line 3 in file \"{file}\"."},
        {"blank line", read_isp, "time[s],Isp vac[s]\n0,1\n\n2,3\n",
         error_of<io::error::too_few_columns>, "Too few columns in line 3 in file \"{file}\"."},
        {"too many cells", read_isp, "time[s],Isp vac[s]\n0,1,2\n",
         error_of<io::error::too_many_columns>, "Too many columns in line 2 in file \"{file}\"."},
        {"comma inside quotes", read_isp, "time[s],Isp vac[s]\n0,\"1,5\"\n",
         error_of<io::error::too_many_columns>, "Too many columns in line 2 in file \"{file}\"."},
        {"nan", read_isp, "time[s],Isp vac[s]\n0,1\n1, nan\n", cell_error,
         "The cell \"nan\" in column \"Isp vac[s]\" in file \"{file}\" in line \"3\" is not a "
         "number."},
        {"inf", read_thrust, "nozzle_exhaust_pressure[Pa],time[s],thrust vac[N]\n0,inf,1\n",
         cell_error,
         "The cell \"inf\" in column \"time[s]\" in file \"{file}\" in line \"2\" is not a "
         "number."},
        {"hexadecimal", read_isp, "time[s],Isp vac[s]\n0x1A,1\n", cell_error,
         "The cell \"0x1A\" in column \"time[s]\" in file \"{file}\" in line \"2\" is not a "
         "number."},
        {"incomplete number .", read_isp, "time[s],Isp vac[s]\n0,1\n2,.\n", cell_error,
         "The cell \".\" in column \"Isp vac[s]\" in file \"{file}\" in line \"3\" is not a "
         "number."},
        {"incomplete number 1e", read_isp, "time[s],Isp vac[s]\n0,1\n2,1e\n", cell_error,
         "The cell \"1e\" in column \"Isp vac[s]\" in file \"{file}\" in line \"3\" is not a "
         "number."},
        {"incomplete number e5", read_isp, "time[s],Isp vac[s]\n0,1\n2,e5\n", cell_error,
         "The cell \"e5\" in column \"Isp vac[s]\" in file \"{file}\" in line \"3\" is not a "
         "number."},
        {"incomplete number 80k", read_isp, "time[s],Isp vac[s]\n0,1\n2,80k\n", cell_error,
         "The cell \"80k\" in column \"Isp vac[s]\" in file \"{file}\" in line \"3\" is not a "
         "number."},
        {"incomplete number -", read_isp, "time[s],Isp vac[s]\n0,1\n2,-\n", cell_error,
         "The cell \"-\" in column \"Isp vac[s]\" in file \"{file}\" in line \"3\" is not a "
         "number."},
        {"incomplete number 1e+", read_isp, "time[s],Isp vac[s]\n0,1\n2,1e+\n", cell_error,
         "The cell \"1e+\" in column \"Isp vac[s]\" in file \"{file}\" in line \"3\" is not a "
         "number."},
        {"incomplete number 1.2.3", read_isp, "time[s],Isp vac[s]\n0,1\n2,1.2.3\n", cell_error,
         "The cell \"1.2.3\" in column \"Isp vac[s]\" in file \"{file}\" in line \"3\" is not a "
         "number."},
        {"incomplete number 1e5.5", read_isp, "time[s],Isp vac[s]\n0,1\n2,1e5.5\n", cell_error,
         "The cell \"1e5.5\" in column \"Isp vac[s]\" in file \"{file}\" in line \"3\" is not a "
         "number."},
        {"incomplete number 5 5", read_isp, "time[s],Isp vac[s]\n0,1\n2,5 5\n", cell_error,
         "The cell \"5 5\" in column \"Isp vac[s]\" in file \"{file}\" in line \"3\" is not a "
         "number."},
        {"overflow 1e400", read_isp, "time[s],Isp vac[s]\n0,1\n1e400,2\n", cell_error,
         "The cell \"1e400\" in column \"time[s]\" in file \"{file}\" in line \"3\" overflows the "
         "range of a double."},
        {"overflow -0.1e310", read_isp, "time[s],Isp vac[s]\n0,1\n-0.1e310,2\n", cell_error,
         "The cell \"-0.1e310\" in column \"time[s]\" in file \"{file}\" in line \"3\" overflows "
         "the "
         "range of a double."},
        {"overflow, 309 digits", read_isp, too_large.c_str(), cell_error,
         "The cell \"179769313486231590000000000000000000000000000000000000000000000\" in column "
         "\"time[s]\" in file \"{file}\" in line \"3\" overflows the range of a double."},
        {"line too long", read_isp, long_line.c_str(),
         error_of<io::error::line_length_limit_exceeded>,
         "Line number 2 in file \"{file}\" exceeds the maximum length of 2^24-1."},
        {"15 columns, corner label", read_2d, "mach\\deg,0,1,2,3,4,5,6,7,8,9,10,11,12,13\n",
         cell_error,
         "The cell \"mach\\deg\" in column \"1\" in file \"{file}\" in line \"1\" is not a "
         "number."},
        {"15 columns, label in last cell", read_2d, ",0,1,2,3,4,5,6,7,8,9,10,11,12,x\n", cell_error,
         "The cell \"x\" in column \"15\" in file \"{file}\" in line \"1\" is not a number."},
        {"15 columns, 14 cells", read_2d, ",0,1,2,3,4,5,6,7,8,9,10,11,12,13\n1,2\n",
         error_of<io::error::too_few_columns>, "Too few columns in line 2 in file \"{file}\"."},
        {"15 columns, 16 cells", read_2d, ",0,1,2,3,4,5,6,7,8,9,10,11,12,13,14\n",
         error_of<io::error::too_many_columns>, "Too many columns in line 1 in file \"{file}\"."},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A null text must not reach write_fixture, which takes a std::string. That case uses a
        // name of its own, because table.csv is there from other cases.
        const std::string path =
            c.text ? write_fixture(dir, "table.csv", c.text) : (dir / "absent.csv").string();
        // The reader and the expected message get the same path string, since the messages quote
        // the path exactly as it was passed in.
        EXPECT_EQ(c.error(c.read, path), replace_file(c.message, path));
    }
}

// The message of the TableError that reading the file raises.
std::string table_error(Reader read, const std::string& path) {
    // The second handler takes any std::exception, which includes the CSV library's errors. A file
    // refused with the library's own message therefore shows up as "other error: ..." and fails
    // the case.
    try {
        read(path);
    } catch (const TableError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other error: ") + error.what();
    }
    return "no error";
}

// Each case's file, read by its reader, gives its message.
template <std::size_t n>
void expect_errors(const TempDir& dir, const ErrorCase (&cases)[n]) {
    // The array is taken by reference so that its length n is deduced and the loop covers each
    // case. There is no branch for a missing file here, so text must not be null.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_fixture(dir, "table.csv", c.text);
        EXPECT_EQ(c.error(c.read, path), replace_file(c.message, path));
    }
}

// Tables written for a spreadsheet of another locale: the library's refusal says why.
TEST(TableFiles, NamesTheFormatOfTablesThatAreNotCommaSeparated) {
    const TempDir dir("fileio_formats");
    // These endings are shared by the cases below. The first two are complete reasons, while
    // decimal_commas begins with " as separator" and needs "the file uses ';'" or "the file uses
    // tabs" in front of it.
    const std::string semicolons =
        "the file uses ';' as separator; Quorvane reads comma-separated tables";
    const std::string tabs =
        "the file uses tabs as separator; Quorvane reads comma-separated tables";
    const std::string decimal_commas =
        " as separator and decimal commas; Quorvane reads comma-separated tables with decimal "
        "points";
    // Decimal commas may appear in a data row, as in 0;1000,5;0, or in the first line, as in the
    // tab-separated axis row with 0,5. That row is still to be reported as tab-separated, so a
    // single comma in the first line does not by itself make a file comma-separated.
    const ErrorCase cases[] = {
        {"semicolons", read_isp, "time[s];Isp vac[s]\n0;300\n", table_error,
         "table file \"{file}\": " + semicolons},
        {"semicolons and decimal commas", read_thrust,
         "time[s];thrust vac[N];nozzle_exhaust_pressure[Pa]\n0;1000,5;0\n", table_error,
         "table file \"{file}\": the file uses ';'" + decimal_commas},
        {"tabs", read_isp, "time[s]\tIsp vac[s]\n0\t300\n", table_error,
         "table file \"{file}\": " + tabs},
        {"tabs and decimal commas", read_isp, "time[s]\tIsp vac[s]\n0\t300,5\n", table_error,
         "table file \"{file}\": the file uses tabs" + decimal_commas},
        {"15 columns, semicolons", read_2d,
         "0;0;1;2;3;4;5;6;7;8;9;10;11;12;13\n0;1;1;1;1;1;1;1;1;1;1;1;1;1;1\n", table_error,
         "table file \"{file}\": " + semicolons},
        {"15 columns, tabs and decimal commas", read_2d,
         "0\t0\t0,5\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\n", table_error,
         "table file \"{file}\": the file uses tabs" + decimal_commas},
        // Commas in the first line: a comma-separated table, refused for what it is.
        {"a semicolon in a comma-separated file", read_isp, "time[s],Isp vac[s]\n0;300,1\n",
         cell_error,
         "The cell \"0;300\" in column \"time[s]\" in file \"{file}\" in line \"2\" is not a "
         "number."},
        {"tabs around the cells", read_isp, "\ttime[s]\t,\tIsp vac[s]\t\n0,1\n0\t1\n",
         error_of<io::error::too_few_columns>, "Too few columns in line 3 in file \"{file}\"."},
        // A one-column line with blanks and tabs at its ends only is no tab-separated table.
        {"one name between tabs", read_isp, "\ttime[s]\t\n",
         error_of<io::error::missing_column_in_header>,
         "Missing column \"Isp vac[s]\" in header of file \"{file}\"."},
    };
    // The array and the strings its messages were built from are all local to this test, and
    // expect_errors finishes with them before it returns.
    expect_errors(dir, cases);
    // A file in a foreign format that the library reads without complaint is read.
    const Matrix one_column =
        read_csv_vector_2d(write_fixture(dir, "table.csv", "time[s],Isp vac[s]; note\n0,300\n"),
                           "time[s]", "Isp vac[s]; note");
    // The semicolon is part of the second column's name, so header and row both have two cells and
    // nothing fails. The extra parentheses keep the commas inside the braces from splitting the
    // macro's argument.
    EXPECT_EQ(one_column, (Matrix{{0, 300}}));
}

// The read_csv_data functions wrapped here also check the order of the rows, which the
// read_csv_vector functions used above do not.
Matrix read_cg(const std::string& path) {
    return read_csv_data_3d(path, "time[s]", "CG_pos_STA[m]", "Controller_pos_STA[m]");
}
Matrix read_ca(const std::string& path) { return read_csv_data_2d(path, "mach[-]", "CA[-]"); }
Matrix read_data_2d(const std::string& path) { return read_csv_data_15d(path); }

// A 2-D table of the given axis row and first-axis breakpoints, with zeros inside.
std::string table_2d(const std::string& axis, const std::vector<std::string>& machs) {
    // Each breakpoint is followed by 14 commas, which makes 15 cells with 14 of them empty. The
    // loop below then writes the zeros.
    std::string text = axis + "\n";
    for (const std::string& mach : machs) text += mach + std::string(14, ',') + "\n";
    // A "0" goes between each pair of adjacent commas: "0.5,,," becomes "0.5,0,0,0,". The size is
    // read again on each pass because the text grows. The last cell of a row has no comma after it
    // and stays empty, which also reads as 0. An axis text with adjacent commas would be filled in
    // the same way.
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text.compare(k, 2, ",,") == 0) text.insert(k + 1, "0");
    }
    return text;
}

// Tables that a flight reads fly what they say or are refused: rows out of order would fly
// another curve (the lookups hold no order of their own).
TEST(TableFiles, DataTablesAreInIncreasingOrder) {
    const TempDir dir("fileio_order");
    const std::string axis = axis_line("");
    const std::string mach_down = table_2d(axis, {"0", "2", "1"});
    // Equal neighbours are refused on both axes of a 2-D table, while a table of named columns may
    // repeat a value, as the step table below does.
    const std::string mach_equal = table_2d(axis, {"0", "0.8", "0.8"});
    // Columns are counted from 1 with the corner included: 0, 10 and 5 are in columns 2, 3 and 4,
    // so the break is reported at column 4.
    const std::string angle_down =
        table_2d(",0,10,5,30,40,50,60,70,80,90,100,110,120,130", {"0", "1"});
    const std::string angle_equal =
        table_2d(",0,10,20,30,40,50,60,60,80,90,100,110,120,130", {"0", "1"});
    const std::string axis_only = axis + "\n";
    // The 2-D texts are named variables because the cases keep only their c_str() pointers; a
    // temporary string would be gone before the loop reads it. For named columns the order is
    // checked on the column requested first, wherever it stands in the file: in the second case
    // time[s] is the middle column, and -0.25 after 10.5 is refused.
    const ErrorCase refused[] = {
        {"drag rows 0, 2, 1, 10", read_ca, "mach[-],CA[-]\n0,0.3\n2,0.4\n1,0.5\n10,0.2\n",
         table_error,
         "table file \"{file}\" line 4: \"mach[-]\" 1 comes after 2; the rows must be in "
         "increasing order of \"mach[-]\""},
        {"first column anywhere in the file", read_cg,
         "Controller_pos_STA[m],time[s],CG_pos_STA[m]\n1,0,2\n1,10.5,2\n1,-0.25,2\n", table_error,
         "table file \"{file}\" line 4: \"time[s]\" -0.25 comes after 10.5; the rows must be "
         "in increasing order of \"time[s]\""},
        {"a last row before the first", read_ca, "mach[-],CA[-]\n1,0.3\n0.1,0.4\n\n", table_error,
         "table file \"{file}\" line 3: \"mach[-]\" 0.1 comes after 1; the rows must be in "
         "increasing order of \"mach[-]\""},
        {"2-D, Mach rows 0, 2, 1", read_data_2d, mach_down.c_str(), table_error,
         "2-D table \"{file}\" line 4: the first-axis breakpoint 1 does not increase from 2 in "
         "line 3; the rows must be in increasing order"},
        {"2-D, two equal Mach rows", read_data_2d, mach_equal.c_str(), table_error,
         "2-D table \"{file}\" line 4: the first-axis breakpoint 0.8 does not increase from 0.8 "
         "in line 3; the rows must be in increasing order"},
        {"2-D, angles 0, 10, 5", read_data_2d, angle_down.c_str(), table_error,
         "2-D table \"{file}\" line 1: the second-axis breakpoint 5 in column 4 does not "
         "increase from 10 in column 3; the breakpoints must increase from left to right"},
        {"2-D, two equal angles", read_data_2d, angle_equal.c_str(), table_error,
         "2-D table \"{file}\" line 1: the second-axis breakpoint 60 in column 9 does not "
         "increase from 60 in column 8; the breakpoints must increase from left to right"},
        {"2-D, axis row only", read_data_2d, axis_only.c_str(), table_error,
         "2-D table \"{file}\" has fewer than two rows (an axis row and one data row are "
         "needed)"},
    };
    expect_errors(dir, refused);
    // A repeated abscissa is a step: the lookup jumps there.
    const Matrix step =
        read_ca(write_fixture(dir, "step.csv", "mach[-],CA[-]\n0,1\n1,1\n1,3\n2,3\n"));
    // Just below the step the query lies between the rows (0, 1) and (1, 1), so the value is still
    // 1.
    EXPECT_DOUBLE_EQ(interp_matrix(0.999, step, 1), 1.0);
    // At the step itself the segment that starts there applies, from (1, 3) to (2, 3), and gives
    // 3.
    EXPECT_DOUBLE_EQ(interp_matrix(1.0, step, 1), 3.0);
    // An axis row and one data row are the smallest 2-D table accepted; the axis_only case above
    // has one row fewer and is refused.
    const Matrix two_rows = read_data_2d(write_fixture(dir, "cn.csv", table_2d(axis, {"0.5"})));
    EXPECT_EQ(two_rows.rows(), 2);
    // The readers of the tables as given keep them as read.
    EXPECT_EQ(read_csv_vector_2d(write_fixture(dir, "rows.csv", "mach[-],CA[-]\n2,0\n1,0\n"),
                                 "mach[-]", "CA[-]"),
              (Matrix{{2, 0}, {1, 0}}));
}

// Cells are read with correct rounding: each is the double nearest to its text, which is what the
// compiler makes of the same text as a literal. Numbers below the range of a double read as a zero
// of their sign.
TEST(TableFiles, CellsAreTheNearestDoubles) {
    const TempDir dir("fileio_exact");
    const std::string path =
        write_fixture(dir, "table.csv",
                      "time[s],Isp vac[s]\n"
                      "0.3,0.1\n"
                      "2.675,-1.0000000000000002\n"
                      "4.9406564584124654e-324,1.7976931348623158e308\n"
                      "+.5,5.\n"
                      "0.000000000000000000000123456789,123456789012345678901234\n"
                      "1e-400,-5e-99999999999\n");
    const Matrix table = read_isp(path);
    // The literals repeat the cells in order. One differs on purpose: 1.7976931348623158e308 is
    // nearer to the largest double, written here with a final 57, than to the overflow limit, so
    // it must round down and not be refused. The last row has exponents far below the range and
    // must give 0 and -0.
    const Matrix expected{{0.3, 0.1},
                          {2.675, -1.0000000000000002},
                          {4.9406564584124654e-324, 1.7976931348623157e308},
                          {0.5, 5.0},
                          {0.000000000000000000000123456789, 123456789012345678901234.0},
                          {0.0, -0.0}};
    ASSERT_EQ(table.rows(), expected.rows());
    for (Eigen::Index i = 0; i < table.rows(); ++i) {
        for (Eigen::Index j = 0; j < 2; ++j) {
            // Exact equality is needed here, since EXPECT_DOUBLE_EQ would accept a neighbouring
            // double.
            EXPECT_EQ(table(i, j), expected(i, j)) << "at (" << i << ", " << j << ")";
            // 0.0 and -0.0 compare equal, so the sign of the last row's zeros has to be checked
            // separately.
            EXPECT_EQ(std::signbit(table(i, j)), std::signbit(expected(i, j)));
        }
    }
}

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The column selects which value column is interpolated; column 0 holds the abscissae that x is
// compared with.
struct Lookup1dCase {
    double x;
    int column;
    double expected;
};

TEST(InterpMatrix, InterpolatesInsideAndHoldsTheEnds) {
    const Matrix table{{0, 10, 1}, {1, 20, -1}, {2, 40, 3}};
    // Inside a segment the value is linear: x = 1.75 in column 2 gives -1 + 0.75 * (3 + 1) = 2.
    // Queries before the first or after the last row take that row's value, so x = -5 gives 1 in
    // column 2 and x = 3 gives 40 in column 1. A NaN query gives 0 and not NaN.
    const Lookup1dCase cases[] = {
        {0.5, 1, 15}, {1, 1, 20},  {-1, 1, 10},  {2, 1, 40}, {3, 1, 40},           {1.5, 1, 30},
        {0, 1, 10},   {0.5, 2, 0}, {1.75, 2, 2}, {-5, 2, 1}, {not_a_number, 1, 0},
    };
    for (const Lookup1dCase& c : cases) {
        EXPECT_DOUBLE_EQ(interp_matrix(c.x, table, c.column), c.expected)
            << "x = " << c.x << ", column " << c.column;
    }
}

TEST(InterpMatrix, SingleRowGivesItsValue) {
    // One row forms no segment, so queries below, at and above its abscissa must all give 7.
    const Matrix table{{5, 7}};
    for (double x : {4.0, 5.0, 6.0}) EXPECT_EQ(interp_matrix(x, table, 1), 7) << "x = " << x;
}

TEST(InterpMatrix, LaterSegmentContainingTheQueryWins) {
    // Segments [0, 2) and [1, 3) both hold 1.5: the second gives 15, the first would give 75.
    const Matrix table{{0, 0}, {2, 100}, {1, 10}, {3, 30}};
    // The second segment gives 10 + 0.5 / 2 * 20 = 15. The pair of rows between them runs from 2
    // down to 1 and is empty as a half-open range. A table in this order can reach the lookup only
    // when built by hand or read by a reader that keeps rows as given.
    EXPECT_DOUBLE_EQ(interp_matrix(1.5, table, 1), 15);
}

// First axis 1, 2, 4 (rows 1 to 3), second axis 0, 10 ... 130 (columns 1 to 14), values
// 100 i + j^2, except the cell of rows 1-2 and columns 1-2 whose corners are f00 = 0, f10 = 10,
// f01 = 100, f11 = 200, so that a query (1 + a, 10 b) has the fractions a and b in that cell.
Matrix table_2d() {
    Matrix table(4, 15);
    table.row(0) = axis_row(0);
    const double first_axis[] = {1, 2, 4};
    for (int i = 1; i <= 3; ++i) {
        table(i, 0) = first_axis[i - 1];
        // Row and column numbers enter the value, so a wrong cell shows in the result: first axis
        // 2 and second axis 30 are row 2, column 4, and give 200 + 16 = 216.
        for (int j = 1; j <= 14; ++j) table(i, j) = 100 * i + j * j;
    }
    // These four assignments must follow the loop, which would otherwise overwrite them. The
    // corner values do not lie in one plane, so the choice of corner changes the result.
    table(1, 1) = 0;
    table(2, 1) = 10;
    table(1, 2) = 100;
    table(2, 2) = 200;
    return table;
}

// A tolerance of 0 asks for the exact double.
struct Lookup2dCase {
    const char* name;
    double x;
    double y;
    double expected;
    double tolerance;
};

TEST(InterpMatrix2d, TakesThePlaneOfTheNearestCorner) {
    const Matrix table = table_2d();
    // The nearest corner gives the start value and its two cell edges give the slopes. For a = b =
    // 0.25 that is 0 + 0.25 * 10 + 0.25 * 100 = 27.5. At a = 0.5 the corner changes to f10, giving
    // 10 - 0.5 * 10 + 0.25 * 190 = 52.5, while just below it the value is 30: the surface jumps
    // there. Bilinear interpolation at a = b = 0.75 would give 133.125 and not 127.5. The last
    // breakpoint of each axis is inside the table.
    const Lookup2dCase cases[] = {
        {"a = b = 0.25", 1.25, 2.5, 27.5, 0},
        {"a = 0.5 is upper", 1.5, 2.5, 52.5, 0},
        {"a just below 0.5", std::nextafter(1.5, 0.0), 2.5, 30, 1e-12},
        {"b = 0.5 is upper", 1.25, 5, 75, 0},
        {"a = b = 0.75, not bilinear", 1.75, 7.5, 200 - 0.25 * 100 - 0.25 * 190, 0},
        {"first breakpoints", 1, 0, 0, 0},
        {"interior breakpoints", 2, 30, 216, 0},
        {"interior breakpoints near the end", 2, 120, 369, 0},
        {"last second-axis breakpoint", 1, 130, 296, 0},
        {"last first-axis breakpoint", 4, 50, 336, 0},
        {"both last breakpoints", 4, 130, 496, 0},
        {"last first-axis breakpoint, inside second axis", 4, 45, 336 - 0.5 * (336 - 325), 0},
    };
    for (const Lookup2dCase& c : cases) {
        EXPECT_NEAR(interp_matrix_2d(c.x, c.y, table), c.expected, c.tolerance) << c.name;
    }
}

TEST(InterpMatrix2d, TwoRowTableAcceptsItsOneBreakpoint) {
    Matrix table(2, 15);
    table.row(0) = axis_row(0);
    // The value 3 is both the first and the last breakpoint, so there is no neighbouring row to
    // take a slope from, and only the second axis is interpolated: 25 lies midway between 109 and
    // 116 and gives 112.5.
    table(1, 0) = 3;
    for (int j = 1; j <= 14; ++j) table(1, j) = 100 + j * j;
    EXPECT_EQ(interp_matrix_2d(3, 20, table), 109);
    EXPECT_EQ(interp_matrix_2d(3, 25, table), 112.5);
    EXPECT_EQ(interp_matrix_2d(3, 130, table), 296);
    // The range has no width, so even a query slightly above the one breakpoint stops.
    EXPECT_THROW(interp_matrix_2d(3.1, 20, table), FlightStop);
}

// A lookup that returns normally gives a text unlike either message, so a missing stop fails the
// comparison.
std::string stop_message(double x, double y, const Matrix& table) {
    try {
        interp_matrix_2d(x, y, table);
    } catch (const FlightStop& stop) {
        return stop.what();
    }
    return "no FlightStop";
}

// Each case owns its table, because some of them need a malformed one; first_axis tells which of
// the two messages must come.
struct Stop2dCase {
    const char* name;
    double x;
    double y;
    Matrix table;
    bool first_axis;
};

TEST(InterpMatrix2d, StopsOutsideTheBreakpoints) {
    const std::string first =
        "ERROR : interp_matrix_2d. First argument is out of the boundary of matrix.";
    const std::string second =
        "ERROR : interp_matrix_2d. Second argument is out of the boundary of matrix.";
    // A NaN must stop like a value outside the range. The one-row and empty tables have no
    // first-axis breakpoint, so even x = 0 stops on the first argument. The table cut to 3 columns
    // still holds x = 1 and a breakpoint at y = 0, yet it must stop on the second argument because
    // the full second axis is absent.
    const Stop2dCase cases[] = {
        {"first below", 0.5, 50, table_2d(), true},
        {"first above", 4.5, 50, table_2d(), true},
        {"second below", 2, -1, table_2d(), false},
        {"second above", 2, 131, table_2d(), false},
        {"both out: first wins", 0.5, 200, table_2d(), true},
        {"first NaN", not_a_number, 50, table_2d(), true},
        {"second NaN", 2, not_a_number, table_2d(), false},
        {"one-row table", 0, 0, Matrix::Zero(1, 15), true},
        {"empty table", 0, 0, Matrix(), true},
        {"table without second axis", 1, 0, table_2d().leftCols(3), false},
    };
    for (const Stop2dCase& c : cases) {
        EXPECT_EQ(stop_message(c.x, c.y, c.table), c.first_axis ? first : second) << c.name;
    }
}

// Two second-axis values at one first-axis value: each the value of its own lookup (the cases
// of TakesThePlaneOfTheNearestCorner), and the stop of the first one outside the breakpoints.
TEST(InterpMatrix2d, TwoLookupsAtOneFirstAxisValue) {
    const Matrix table = table_2d();
    // The pair follows the order of the arguments, and each half must equal the single lookup
    // exactly.
    EXPECT_EQ(interp_matrix_2d(1.25, 2.5, 5, table), std::make_pair(27.5, 75.0));
    // The second-axis values come in falling order here, so callers need not sort them.
    EXPECT_EQ(interp_matrix_2d(2, 120, 30, table), std::make_pair(369.0, 216.0));
    // The lambda returns the same texts as stop_message, so the stops of both overloads can be
    // compared directly.
    const auto stop = [&](double x, double y0, double y1) {
        try {
            interp_matrix_2d(x, y0, y1, table);
        } catch (const FlightStop& e) {
            return std::string(e.what());
        }
        return std::string("no FlightStop");
    };
    // The first value, 2.5, is inside the table; the second alone has to stop the lookup.
    EXPECT_EQ(stop(1.25, 2.5, 131), stop_message(1.25, 131, table));
    // Both 4.5 and -1 are outside the table, and the first axis is reported, as in the single
    // lookup.
    EXPECT_EQ(stop(4.5, -1, 2.5), stop_message(4.5, -1, table));
    EXPECT_EQ(stop(1.25, -1, 131), stop_message(1.25, -1, table));
}

}  // namespace
