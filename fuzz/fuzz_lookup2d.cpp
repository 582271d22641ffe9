// The 2-D lookup on a table and queries decoded from the bytes. Any table and query end in a value
// or in FlightStop. On a table with increasing axes and moderate values the lookup must also stop
// exactly when a query lies outside the breakpoints, return a value between the smallest and the
// largest tabulated value (each of the four planes is a convex combination of cell corners), and
// return the tabulated value itself at a breakpoint.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fileio.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr Eigen::Index columns = 15;
constexpr Eigen::Index last_col = 14;

// Any bit pattern: NaN, infinities, subnormals.
double raw_double(FuzzedDataProvider& in) {
    const auto bytes = in.ConsumeBytes<std::uint8_t>(sizeof(double));
    std::uint64_t bits = 0;
    if (!bytes.empty()) std::memcpy(&bits, bytes.data(), bytes.size());
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Breakpoints that increase strictly, in steps of 1/8 to 8.
double next_breakpoint(FuzzedDataProvider& in, double previous) {
    return previous + in.ConsumeIntegralInRange<int>(1, 64) / 8.0;
}

double moderate_value(FuzzedDataProvider& in) {
    return in.ConsumeIntegralInRange<int>(-4096, 4096) / 16.0;
}

void ordered_case(FuzzedDataProvider& in, Eigen::Index rows) {
    Matrix table(rows, columns);
    table(0, 0) = moderate_value(in);
    double x = in.ConsumeIntegralInRange<int>(-64, 64) / 4.0;
    for (Eigen::Index i = 1; i < rows; ++i) table(i, 0) = x = next_breakpoint(in, x);
    double y = in.ConsumeIntegralInRange<int>(-64, 64) / 4.0;
    for (Eigen::Index j = 1; j < columns; ++j) table(0, j) = y = next_breakpoint(in, y);
    double low = INFINITY, high = -INFINITY;
    for (Eigen::Index i = 1; i < rows; ++i) {
        for (Eigen::Index j = 1; j < columns; ++j) {
            table(i, j) = moderate_value(in);
            low = std::min(low, table(i, j));
            high = std::max(high, table(i, j));
        }
    }

    while (in.remaining_bytes() > 0) {
        // A breakpoint pair, or any point around the table.
        const bool on_breakpoints = in.ConsumeBool();
        double qx, qy;
        Eigen::Index row = 0, col = 0;
        if (on_breakpoints && rows >= 2) {
            row = in.ConsumeIntegralInRange<Eigen::Index>(1, rows - 1);
            col = in.ConsumeIntegralInRange<Eigen::Index>(1, last_col);
            qx = table(row, 0);
            qy = table(0, col);
        } else {
            qx = in.ConsumeFloatingPointInRange<double>(-40.0, 560.0);
            qy = in.ConsumeFloatingPointInRange<double>(-40.0, 140.0);
        }
        const bool inside = rows >= 2 && qx >= table(1, 0) && qx <= table(rows - 1, 0) &&
                            qy >= table(0, 1) && qy <= table(0, last_col);
        try {
            const double value = interp_matrix_2d(qx, qy, table);
            fuzz::require(inside, "query outside the table accepted");
            const double tolerance = 1e-12 * (std::abs(low) + std::abs(high) + 1.0);
            fuzz::require(value >= low - tolerance && value <= high + tolerance,
                          "value outside the tabulated range");
            if (row > 0) {
                fuzz::require(value == table(row, col), "breakpoint query not the tabulated value");
            }
        } catch (const FlightStop&) {
            fuzz::require(!inside, "query inside the table refused");
        }
    }
}

// Any cells and queries: only a value or FlightStop may come out.
void raw_case(FuzzedDataProvider& in, Eigen::Index rows) {
    Matrix table(rows, columns);
    for (Eigen::Index i = 0; i < rows; ++i) {
        for (Eigen::Index j = 0; j < columns; ++j) table(i, j) = raw_double(in);
    }
    while (in.remaining_bytes() > 0) {
        const double qx = raw_double(in);
        const double qy = raw_double(in);
        try {
            interp_matrix_2d(qx, qy, table);
        } catch (const FlightStop&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // One row (the axis row alone) is the shape that a reader can deliver and the lookup refuses.
    const auto rows = in.ConsumeIntegralInRange<Eigen::Index>(1, 12);
    if (in.ConsumeBool()) {
        ordered_case(in, rows);
    } else {
        raw_case(in, rows);
    }
    return 0;
}
