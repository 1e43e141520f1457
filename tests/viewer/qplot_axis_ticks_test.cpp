// Tick steps of 1, 2 and 5 times a power of ten, tick values on exact decimals, and labels that
// never overlap.

#include "plot/axis_ticks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "viewer/headless_imgui.h"

namespace quorl {
namespace {

// One question to nice_step with its answer: the span to divide, the most intervals the step may
// give, and the expected mantissa times ten to the exponent. A limit below one counts as one, so a
// span of 10 with a limit of 0.2 still expects the step 10.
struct StepCase {
    std::string name;
    double span;
    double max_intervals;
    int mantissa;
    int exponent;
};

TEST(AxisTicks, NiceStepIsTheSmallestOneTwoFiveStepThatFits) {
    const std::vector<StepCase> cases = {
        {"ten in ten", 10.0, 10.0, 1, 0},
        {"ten in five", 10.0, 5.0, 2, 0},
        {"ten in four needs five", 10.0, 4.0, 5, 0},
        {"ten in one", 10.0, 1.0, 1, 1},
        {"one in ten", 1.0, 10.0, 1, -1},
        {"just over a power of ten", 1.0001, 1.0, 2, 0},
        {"exactly a power of ten", 1000.0, 1.0, 1, 3},
        {"milliseconds", 0.0019, 5.0, 5, -4},
        {"huge", 3e200, 3.0, 1, 200},
        {"tiny", 7e-90, 7.0, 1, -90},
        {"fewer than one interval asked", 10.0, 0.2, 1, 1},
        {"empty span falls back to one", 0.0, 10.0, 1, 0},
        {"infinite span falls back to one", INFINITY, 10.0, 1, 0},
        {"NaN span falls back to one", NAN, 10.0, 1, 0},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        const qplot::TickStep step = qplot::nice_step(c.span, c.max_intervals);
        EXPECT_EQ(step.mantissa, c.mantissa);
        EXPECT_EQ(step.exponent, c.exponent);
        // The fallback rows have no span to divide: an empty span gives zero intervals, which
        // would fail the lower bound below, and comparisons with NaN are false. They are checked
        // by mantissa and exponent alone.
        if (std::isfinite(c.span) && c.span > 0.0) {
            EXPECT_LE(c.span / step.value(), std::max(c.max_intervals, 1.0) * (1 + 1e-9));
            // The next smaller step would have been too small, or this is not the smallest.
            const qplot::TickStep smaller{step.mantissa == 1   ? 5
                                          : step.mantissa == 2 ? 1
                                                               : 2,
                                          step.mantissa == 1 ? step.exponent - 1 : step.exponent};
            // One step down the 1, 2, 5 ladder must break the limit. For 0.0019 in 5 intervals the
            // step 0.0005 gives 3.8, while 0.0002 gives 9.5. A mantissa of 1 goes down to 5 of the
            // next lower power, so 10 is tested against 5.
            EXPECT_GT(c.span / smaller.value(), std::max(c.max_intervals, 1.0));
        }
    }
}

TEST(AxisTicks, StepsGrowOneTwoFiveTen) {
    qplot::TickStep step{1, -2};
    const std::vector<double> expected = {0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0};
    for (double value : expected) {
        // next() runs before the first comparison, so the starting 0.01 is not in the list. Each
        // result feeds the next call, and the exponent has to rise at 0.1, 1 and 10.
        step = step.next();
        EXPECT_DOUBLE_EQ(step.value(), value);
    }
}

struct ValuesCase {
    std::string name;
    double min, max;
    qplot::TickStep step;
    std::vector<double> expected;
};

TEST(AxisTicks, ValuesAreTheMultiplesWithinTheRangeOnExactDecimals) {
    // Both ends of the range count. From -3.7 to 4.2 in twos the first multiple is -2, as -4 lies
    // below the range; from 1000 in steps of 2000 it is 2000.
    const std::vector<ValuesCase> cases = {
        {"units", 0.0, 5.0, {1, 0}, {0, 1, 2, 3, 4, 5}},
        {"twos across zero", -3.7, 4.2, {2, 0}, {-2, 0, 2, 4}},
        {"tenths are printed decimals", 0.0, 0.5, {1, -1}, {0.0, 0.1, 0.2, 0.3, 0.4, 0.5}},
        {"fives of a thousandth", 0.0012, 0.0031, {5, -4}, {0.0015, 0.002, 0.0025, 0.003}},
        {"bounds on ticks are kept", 0.3, 0.6, {1, -1}, {0.3, 0.4, 0.5, 0.6}},
        {"far from zero", 123456.0, 123457.0, {5, -1}, {123456.0, 123456.5, 123457.0}},
        {"thousands", 1000.0, 10000.0, {2, 3}, {2000, 4000, 6000, 8000, 10000}},
        {"no multiple inside", 0.1, 0.9, {1, 0}, {}},
        {"negative only", -0.35, -0.05, {1, -1}, {-0.3, -0.2, -0.1}},
    };
    for (const ValuesCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> values;
        qplot::tick_values(c.min, c.max, c.step, 100, values);
        // Exact equality: labels print these, and 0.30000000000000004 would print as such
        // with a precise formatter.
        EXPECT_EQ(values, c.expected);
    }
}

TEST(AxisTicks, ValuesStopAtTheCountLimit) {
    std::vector<double> values;
    // The range holds 1000001 multiples; the limit keeps the first seven, counted from the low
    // end.
    qplot::tick_values(0.0, 1e6, {1, 0}, 7, values);
    EXPECT_EQ(values, (std::vector<double>{0, 1, 2, 3, 4, 5, 6}));
}

// Reads the user pointer as a C string, so it must not be null here. snprintf writes at most
// `size` bytes including the terminator, but returns the length of the whole text, which can be
// larger.
int bracketed(double value, char* buff, int size, void* prefix) {
    return std::snprintf(buff, static_cast<size_t>(size), "%s[%g]",
                         static_cast<const char*>(prefix), value);
}

TEST(AxisTicks, LabelsComeFromTheFormatterOrPercentG) {
    char buff[16];
    qplot::format_tick(0.25, nullptr, nullptr, buff, sizeof buff);
    EXPECT_STREQ(buff, "0.25");
    qplot::format_tick(1e-7, nullptr, nullptr, buff, sizeof buff);
    EXPECT_STREQ(buff, "1e-07");
    char prefix[] = "t";
    qplot::format_tick(3.0, bracketed, prefix, buff, sizeof buff);
    EXPECT_STREQ(buff, "t[3]");
    // A formatter that fills the buffer still leaves a terminated label.
    char small[4];
    // The whole text would be t[123456]; four bytes hold its first three characters and the
    // terminator.
    qplot::format_tick(123456.0, bracketed, prefix, small, sizeof small);
    EXPECT_STREQ(small, "t[1");
}

int long_label(double value, char* buff, int size, void*) {
    return std::snprintf(buff, static_cast<size_t>(size), "%.9f units", value);
}

struct LayoutCase {
    std::string name;
    qplot::Range range;
    qplot::TickLayout layout;
    qplot::Formatter formatter;
};

TEST(AxisTicks, LaidOutLabelsNeverOverlapAndTicksStayNiceAndDense) {
    const std::vector<LayoutCase> cases = {
        {"x axis, short labels", {0.0, 10.0}, {1200.0f, 100.0f, 13.0f, true}, nullptr},
        {"x axis, long labels", {0.0, 10.0}, {1200.0f, 100.0f, 13.0f, true}, long_label},
        {"x axis, long labels, narrow", {-5.0, 5.0}, {300.0f, 100.0f, 13.0f, true}, long_label},
        {"y axis, short plot", {0.0, 1000.0}, {120.0f, 50.0f, 6.0f, false}, nullptr},
        {"y axis, tall plot", {-1.0, 1.0}, {750.0f, 50.0f, 6.0f, false}, long_label},
    };
    testing::HeadlessImGui gui;
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        qplot::AxisTicks ticks;
        // Labels are measured with the font, which exists inside a frame.
        gui.frame([&] { qplot::build_axis_ticks(ticks, c.range, c.layout, c.formatter, nullptr); });
        // With fewer than two ticks the loop below would have no pair to compare.
        ASSERT_GE(ticks.ticks.size(), 2u);
        const double pixels_per_unit = c.layout.pixels / c.range.Size();
        for (size_t i = 1; i < ticks.ticks.size(); ++i) {
            const auto& left = ticks.ticks[i - 1];
            const auto& right = ticks.ticks[i];
            const double distance = (right.value - left.value) * pixels_per_unit;
            // Labels are taken as centred on their ticks, so half of each lies between two
            // neighbours. Labels 40 and 60 pixels long with a gap of 13 need ticks at least 63
            // pixels apart.
            const float extent = c.layout.horizontal
                                     ? (left.label_size.x + right.label_size.x) * 0.5f
                                     : (left.label_size.y + right.label_size.y) * 0.5f;
            EXPECT_GE(distance, extent + c.layout.label_gap)
                << "between " << left.value << " and " << right.value;
            EXPECT_NEAR(right.value - left.value, ticks.step.value(), ticks.step.value() * 1e-9);
        }
        // Dense: the next finer step would either overlap or crowd past the wanted spacing.
        const double finer = ticks.step.value() / (ticks.step.mantissa == 5 ? 2.5 : 2.0);
        const double finer_pixels = finer * pixels_per_unit;
        const float extent = c.layout.horizontal ? ticks.max_label_size.x : ticks.max_label_size.y;
        // The finer step is the next one down: 5 goes to 2, 2 to 1 and 1 to a half. On 0 to 10
        // over 1200 pixels a step of 1 puts ticks 120 pixels apart, and 0.5 would give 60, under
        // the wanted 100. The small factor allows for rounding at exactly the wanted spacing.
        EXPECT_TRUE(finer_pixels < extent + c.layout.label_gap ||
                    finer_pixels < c.layout.target_spacing * (1 - 1e-6))
            << "step " << ticks.step.value() << " is coarser than needed";
        for (const auto& tick : ticks.ticks) {
            char expected[64];
            qplot::format_tick(tick.value, c.formatter, nullptr, expected, sizeof expected);
            EXPECT_STREQ(ticks.label(tick), expected);
        }
    }
}

}  // namespace
}  // namespace quorl
