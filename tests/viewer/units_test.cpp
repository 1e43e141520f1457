#include "viewer/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/case_name.h"

namespace quorl {
namespace {

struct UnitCase {
    const char* what;
    double seconds;
    int precision;
    const char* text;
};

class FormatDuration : public ::testing::TestWithParam<UnitCase> {};

TEST_P(FormatDuration, PicksTheLargestUnitOfAtLeastOne) {
    const auto& c = GetParam();
    char buffer[64];
    const int length = format_duration(buffer, sizeof buffer, c.precision, c.seconds);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(length, static_cast<int>(std::string(c.text).size()));
}

INSTANTIATE_TEST_SUITE_P(
    Values, FormatDuration,
    ::testing::Values(UnitCase{"zero on an axis", 0.0, 2, "0.00 ns"},
                      UnitCase{"zero in the sidebar", 0.0, 3, "0.000 ns"},
                      UnitCase{"one minute", 60.0, 2, "1.00 min"},
                      UnitCase{"one second", 1.0, 2, "1.00 s"},
                      UnitCase{"one millisecond", 0.001, 2, "1.00 ms"},
                      UnitCase{"one microsecond", 0.000001, 2, "1.00 us"},
                      UnitCase{"just below a minute rounds up in seconds", 59.999, 2, "60.00 s"},
                      UnitCase{"negative half second", -0.5, 2, "-500.00 ms"},
                      UnitCase{"45 days", 45 * 86400.0, 2, "1.50 mo"},
                      UnitCase{"400 days", 400 * 86400.0, 2, "1.10 y"},
                      UnitCase{"two hours", 7200.0, 1, "2.0 h"},
                      UnitCase{"a day and a half", 1.5 * 86400.0, 2, "1.50 d"},
                      UnitCase{"nanoseconds", 2.5e-9, 2, "2.50 ns"},
                      UnitCase{"not a number", NAN, 2, "nan ns"}),
    testing::NameFromWhat());

TEST(FormatDuration, CutsToTheBufferAndReportsTheFullLength) {
    char buffer[6];
    EXPECT_EQ(format_duration(buffer, sizeof buffer, 2, 0.25), 9);  // "250.00 ms"
    EXPECT_STREQ(buffer, "250.0");
}

TEST(FormatAxisDuration, ScalesThenFormatsAtPrecisionTwo) {
    struct Case {
        double value;
        double scale;
        const char* text;
    };
    for (const Case c : {Case{250.0, 0.001, "250.00 ms"}, Case{0.25, 0.001, "250.00 us"},
                         Case{1500.0, 0.001, "1.50 s"}, Case{90.0, 1.0, "1.50 min"}}) {
        char buffer[32];
        double scale = c.scale;
        format_axis_duration(c.value, buffer, sizeof buffer, &scale);
        EXPECT_STREQ(buffer, c.text) << c.value << " x " << c.scale;
    }
}

}  // namespace
}  // namespace quorl
