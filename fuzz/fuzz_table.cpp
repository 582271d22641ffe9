// A table file through one of the readers: any bytes end in a matrix of the reader's width with
// at least one row, or in the CSV library's io::error or the readers' TableError. Anything else,
// a crash, a sanitizer report or a hang is a finding.
//
// The first byte picks the reader ('2', '3': the header readers of that many columns, 'd', 'D':
// the readers of flight data with two and fifteen columns, anything else: the 15-column reader);
// the rest is the file. One reader per input, because each
// reader allocates the CSV library's 48 MB line buffer, which AddressSanitizer poisons page by
// page.
#include <csv.h>

#include "fileio.hpp"
#include "fuzz_support.hpp"

namespace {

// The header names of the thrust and Isp tables; one file can satisfy both header readers.
const char* const time_name = "time[s]";
const char* const thrust_name = "thrust vac[N]";
const char* const pressure_name = "nozzle_exhaust_pressure[Pa]";
const char* const isp_name = "Isp vac[s]";

template <class Read>
void read_table(Eigen::Index columns, Read read) {
    try {
        const Matrix table = read();
        fuzz::require(table.cols() == columns, "table width");
        fuzz::require(table.rows() >= 1, "table without rows");
    } catch (const io::error::base&) {
    } catch (const TableError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::write_input("table.csv", data + 1, size - 1);
    switch (data[0]) {
        case '2':
            read_table(2, [] { return read_csv_vector_2d("table.csv", time_name, isp_name); });
            break;
        case '3':
            read_table(3, [] {
                return read_csv_vector_3d("table.csv", time_name, thrust_name, pressure_name);
            });
            break;
        case 'd':
            read_table(2, [] { return read_csv_data_2d("table.csv", time_name, isp_name); });
            break;
        case 'D':
            read_table(15, [] { return read_csv_data_15d("table.csv"); });
            break;
        default:
            read_table(15, [] { return read_csv_vector_15d("table.csv"); });
    }
    return 0;
}
