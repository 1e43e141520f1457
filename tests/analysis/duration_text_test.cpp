/*
 * Checks both directions between text and nanoseconds. parse_duration and parse_over_margin return
 * a problem as a string, empty on success, and hand the result back through an out parameter;
 * format_ns and format_margin turn figures into text again.
 */
#include "analysis/duration_text.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(DurationText, ReadsDurationsWithTheirUnit) {
    struct Case {
        const char* text;
        std::int64_t ns;
    };
    // The last case is the largest int64 in nanoseconds; a double has 53 significant bits and
    // could not carry all its digits.
    for (const Case& c :
         {Case{"1.5ms", 1'500'000}, Case{"200us", 200'000}, Case{"2 ms", 2'000'000},
          Case{"1500000ns", 1'500'000}, Case{"1s", 1'000'000'000}, Case{" 3 us ", 3'000},
          Case{"0.000000001s", 1}, Case{"1.000000000s", 1'000'000'000}, Case{"7\xC2\xB5s", 7'000},
          Case{".5ms", 500'000}, Case{"2.ms", 2'000'000}, Case{"0ns", 0},
          Case{"9223372036.854775807s", 9'223'372'036'854'775'807}}) {
        // No case expects -1, so a parse that reports success without writing ns fails below.
        std::int64_t ns = -1;
        EXPECT_EQ(parse_duration(c.text, ns), "") << c.text;
        EXPECT_EQ(ns, c.ns) << c.text;
    }
}

TEST(DurationText, RefusesWhatIsNoDurationAndSaysWhy) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // Each reason need only occur somewhere in the message. 9223372037s lies about 0.15 s past the
    // int64 range.
    for (const Case& c : {Case{"1.5", "has no unit: write it with a unit: ns, us, ms or s"},
                          Case{"200", "has no unit"}, Case{"ms", "is not a duration"},
                          Case{"", "is not a duration"}, Case{"-1ms", "no sign"},
                          Case{"1.5ns", "finer than a nanosecond"},
                          Case{"0.0000000001s", "finer than a nanosecond"},
                          Case{"1e3ms", "unknown unit 'e3ms'"}, Case{"2 min", "unknown unit 'min'"},
                          Case{"9223372037s", "too long"}, Case{"1.5 ms ms", "unknown unit"}}) {
        // A refusal must leave the caller's value alone, hence the 42 checked below.
        std::int64_t ns = 42;
        const std::string problem = parse_duration(c.text, ns);
        EXPECT_NE(problem.find(c.reason), std::string::npos) << c.text << ": " << problem;
        const std::string quoted = std::string(1, '\'') + c.text + '\'';
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(problem.rfind(quoted, 0), 0u) << problem;  // it names what was given
        EXPECT_EQ(ns, 42);
    }
}

TEST(DurationText, ReadsMargins) {
    OverMargin margin;
    ASSERT_EQ(parse_over_margin("12.5%", margin), "");
    EXPECT_TRUE(margin.is_percent);
    EXPECT_EQ(margin.of(1'000'000), 125'000);
    EXPECT_EQ(format_margin(margin), "12.5%");
    // Parsed into the margin that still holds 12.5%, so the percent flag has to be reset.
    ASSERT_EQ(parse_over_margin("200us", margin), "");
    EXPECT_FALSE(margin.is_percent);
    EXPECT_EQ(margin.of(1'000'000), 200'000);
    EXPECT_EQ(format_margin(margin), "200.000 us");
    EXPECT_NE(parse_over_margin("ten%", margin).find("not a margin"), std::string::npos);
    EXPECT_NE(parse_over_margin("10", margin).find("or a share of the period"), std::string::npos);
}

TEST(DurationText, PrintsInTheUnitTheMagnitudeCallsFor) {
    struct Case {
        double ns;
        const char* text;
    };
    // The unit follows the rounded figure: 999.96 would print as 1000.0 ns, so it moves up to
    // 1.000 us.
    for (const Case& c :
         {Case{0, "0 ns"}, Case{850, "850 ns"}, Case{12.5, "12.5 ns"}, Case{999.96, "1.000 us"},
          Case{12'345, "12.345 us"}, Case{999'999.9942, "1.000 ms"}, Case{1'234'000, "1.234 ms"},
          Case{2'500'000'000, "2.500 s"}, Case{-3'000'000, "-3.000 ms"}, Case{-2, "-2 ns"}}) {
        EXPECT_EQ(format_ns(c.ns), c.text);
    }
}

}  // namespace
}  // namespace quorl
