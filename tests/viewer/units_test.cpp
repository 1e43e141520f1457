/*
 * Checks how times become text: durations in one fitting unit, elapsed times whose digits follow
 * the axis step, and wall clock times counted from a start. The tables compare exact strings, so
 * rounding, unit choice and spacing are all fixed by them. The axis test joins the step ladder and
 * the elapsed format in one ticker, as build_axis_ticks calls them, and checks the labels together
 * instead of singly.
 */
#include "viewer/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "plot/axis_ticks.h"
#include "support/case_name.h"
#include "viewer/headless_imgui.h"

namespace quorl {
namespace {

struct UnitCase {
    const char* what;
    double seconds;
    int precision;
    const char* text;
};

class FormatDuration : public ::testing::TestWithParam<UnitCase> {};

// The returned length counts the characters without the terminator, so it must equal the text's
// size when the buffer is large enough.
TEST_P(FormatDuration, PicksTheLargestUnitOfAtLeastOne) {
    const auto& c = GetParam();
    char buffer[64];
    const int length = format_duration(buffer, sizeof buffer, c.precision, c.seconds);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(length, static_cast<int>(std::string(c.text).size()));
}

// The unit is chosen from the magnitude before rounding: 59.999 is below a minute, so it stays in
// seconds and prints as 60.00 s. The sign plays no part, hence -0.5 gives milliseconds. Zero and
// NaN reach no larger unit and end at ns. A month counts 30 days, as 45 days give 1.50 mo.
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
    // Six bytes hold five characters and the terminator, yet the result is the uncut length, so a
    // caller can detect the cut by comparing it with the buffer size.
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
        // The scale turns an axis value into seconds and arrives by pointer: 250 x 0.001 is 0.25
        // s, shown as 250.00 ms.
        format_axis_duration(c.value, buffer, sizeof buffer, &scale);
        EXPECT_STREQ(buffer, c.text) << c.value << " x " << c.scale;
    }
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

struct ElapsedCase {
    double seconds;
    double step;
    const char* text;
};

// The step decides the decimals: 0.0125 s at a step of 0.5 ms needs one, 12.5 ms. From a minute on
// the text turns to clock form: 20962.186 s is 5 h, 49 min and 22.186 s. For zero the step also
// picks the unit, ns at 1e-9 but s at 1800. A value that rounds to zero, such as -1e-12 at step
// 0.5, must lose its minus sign.
TEST(FormatElapsed, ShowsWhatTheStepNeedsInTheUnitThatReadsBest) {
    const ElapsedCase cases[] = {
        {0.000125, 5e-6, "125 us"},   {0.0125, 5e-4, "12.5 ms"},     {0.3, 0.1, "0.3 s"},
        {12.345, 0.005, "12.345 s"},  {20962.186, 0.001, "5:49:22.186"}, {24020.0, 20.0, "6:40:20"},
        {90000.0, 3600.0, "1 d 01:00:00"}, {-120.0, 60.0, "-0:02:00"}, {59.999, 0.001, "59.999 s"},
        {0.0, 1e-9, "0 ns"},         {2.5e-8, 5e-9, "25 ns"},       {-0.0, 1800.0, "0 s"},
        {-1e-12, 0.5, "0.0 s"},
    };
    for (const ElapsedCase& c : cases) {
        char text[64];
        format_elapsed(text, sizeof text, c.seconds, c.step);
        EXPECT_STREQ(text, c.text) << c.seconds << " at step " << c.step;
    }
}

TEST(TimeAxis, LabelsOfEveryZoomDifferAndStepsReadAsClockUnits) {
    qplot::Ticker ticker;
    ticker.step_at_least = [](double size, void*) { return time_step_at_least(size); };
    ticker.format = [](double value, double step, char* buffer, int size, void*) {
        return format_elapsed(buffer, size, value, step);
    };
    // From nanoseconds to days, so the ticks pass through each kind of unit. Even at 24000 s a
    // double resolves about 4e-12 s, enough to keep the ticks of the 50 ns span apart.
    const double spans[] = {50e-9, 3e-6, 700e-6, 0.02, 1.5, 40.0, 120.0, 900.0, 5400.0, 50400.0, 3 * 86400.0};
    // Near the start, and deep inside a 14 h recording (where "6.67 h" once labelled every tick).
    const double starts[] = {0.0, 24000.0};
    testing::HeadlessImGui gui;
    for (const double start : starts) {
        for (const double span : spans) {
            SCOPED_TRACE(std::to_string(start) + " + " + std::to_string(span));
            qplot::AxisTicks ticks;
            gui.frame([&] {
                qplot::build_axis_ticks(ticks, {start, start + span}, {1200.0f, 100.0f, 13.0f, true}, nullptr,
                                        nullptr, ticker);
            });
            // With fewer than two ticks the check for repeated labels would pass without proving
            // anything.
            ASSERT_GE(ticks.ticks.size(), 2u);
            std::set<std::string> labels;
            for (const auto& tick : ticks.ticks) {
                EXPECT_TRUE(labels.insert(ticks.label(tick)).second) << "repeated label " << ticks.label(tick);
            }
            // Asking for slightly less than the chosen step must give that step back; a step
            // between two rungs would come back as the next larger one. The small reduction keeps
            // rounding from skipping a rung.
            EXPECT_NEAR(time_step_at_least(ticks.step_value * (1 - 1e-9)), ticks.step_value, ticks.step_value * 1e-9)
                << "a step of the ladder";
        }
    }
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

TEST(FormatClock, CountsFromTheStartInUtc) {
    // 2024-01-31 23:59:59.250 UTC
    const std::int64_t start = 1'706'745'599'250'000'000;
    char text[64];
    // 59.250 s plus 1.25 s is 60.5 s, which crosses into the next day and month. The step of 0.5
    // leaves one decimal, the 0.001 below three and the 1.0 none.
    format_clock(text, sizeof text, start, 1.25, 0.5, true);  // a tick on the clock's half seconds
    EXPECT_STREQ(text, "00:00:00.5");
    format_clock(text, sizeof text, start, 1.5, 0.001, true);
    EXPECT_STREQ(text, "00:00:00.750");
    format_clock(text, sizeof text, start, 0.75, 1.0, true);
    EXPECT_STREQ(text, "00:00:00");
    // At a step of a day only the date is shown. The moment is 23:59:59.250 on 1 February, so the
    // date is cut, not rounded up to the 2nd.
    format_clock(text, sizeof text, start, 86400.0, 86400.0, true);
    EXPECT_STREQ(text, "2024-02-01");
}

}  // namespace
}  // namespace quorl
