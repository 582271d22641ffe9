// The trajectory number format, std::to_chars general at precision 8, against the standard
// stream's default notation at precision 8 (the printf %.8g conversion), character for character.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string with_to_chars(double value) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 8);
    return std::string(buffer, result.ptr);
}

std::string with_stream(std::ostringstream& stream, double value) {
    stream.str("");
    stream << value;
    return stream.str();
}

double from_bits(std::uint64_t pattern) {
    double value;
    std::memcpy(&value, &pattern, sizeof value);
    return value;
}

void expect_same_text(const std::vector<double>& values) {
    std::ostringstream stream;
    stream << std::setprecision(8);
    for (double value : values) {
        ASSERT_EQ(with_to_chars(value), with_stream(stream, value))
            << std::hexfloat << "value " << value;
    }
}

// A value and its neighbours a few units in the last place away, with both signs.
void add_around(std::vector<double>& values, double centre) {
    double below = centre;
    double above = centre;
    for (int k = 0; k < 4; ++k) {
        values.insert(values.end(), {below, above, -below, -above});
        below = std::nextafter(below, 0.0);
        above = std::nextafter(above, std::numeric_limits<double>::infinity());
    }
}

}  // namespace

TEST(NumberFormat, SpecialValuesAndZeros) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    expect_same_text({0.0, -0.0, inf, -inf, nan, -nan, std::numeric_limits<double>::signaling_NaN(),
                      from_bits(0x7ff8000000000001), from_bits(0xfff0000000000001)});
    // The literal forms the trajectory file relies on.
    EXPECT_EQ(with_to_chars(0.0), "0");
    EXPECT_EQ(with_to_chars(0.01), "0.01");
    EXPECT_EQ(with_to_chars(123456789.0), "1.2345679e+08");
    EXPECT_EQ(with_to_chars(0.1 * 180 / 3.141592653589793), "5.729578");
}

TEST(NumberFormat, ExponentSwitchPoints) {
    // Plain form for decimal exponents -4 to 7 after rounding to 8 digits, exponent form beyond;
    // values that round up across 1e-4 or 1e8 switch with the rounded exponent.
    std::vector<double> values;
    for (double centre :
         {1e-5, 1e-4, 1e7, 1e8, 9.99999995e-5, 9.9999999e-5, 9.99999994999e-5, 99999999.5,
          99999999.4999, 99999999.0, 9999999.95, 12345678.9, 0.000123456785, 1.0, 10.0, 0.5, 0.1}) {
        add_around(values, centre);
    }
    // Every power of ten across the range, and the 8-digit rounding ties just above each.
    for (int e = -330; e <= 308; ++e) {
        const double power = std::pow(10.0, e);
        add_around(values, power);
        add_around(values, power * 1.00000005);
        add_around(values, power * 9.99999995);
    }
    expect_same_text(values);
}

TEST(NumberFormat, LargeTinyAndSubnormalMagnitudes) {
    using limits = std::numeric_limits<double>;
    std::vector<double> values;
    for (double centre : {limits::max(), limits::min(), limits::denorm_min(), limits::epsilon(),
                          limits::min() / 3, 2.2250738585072009e-308, 4.9406564584124654e-322}) {
        add_around(values, centre);
    }
    for (std::uint64_t mantissa = 1; mantissa < (std::uint64_t{1} << 52);
         mantissa = mantissa * 3 + 1) {
        values.push_back(from_bits(mantissa));  // subnormals
    }
    expect_same_text(values);
}

TEST(NumberFormat, RandomBitPatternsAndTrajectoryMagnitudes) {
    std::mt19937_64 random(580658);
    std::vector<double> values;
    for (int k = 0; k < 200000; ++k) values.push_back(from_bits(random()));
    // Values of the size a trajectory holds: positions of 1e7 m, angles, tiny accelerations.
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 12);
    for (int k = 0; k < 200000; ++k)
        values.push_back(mantissa(random) * std::pow(10.0, exponent(random)));
    expect_same_text(values);
}
