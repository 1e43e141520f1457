#include "viewer/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "support/case_name.h"
#include "support/log_capture.h"

namespace quorl {
namespace {

std::shared_ptr<Serie> make_serie(const std::vector<Point>& points) {
    testing::LogCapture quiet;
    auto serie = std::make_shared<Serie>("s", points, ImVec4(1, 1, 1, 1));
    return serie;
}

// Samples every 10 s from 0 to 590 s (y = x / 10), with a gap from 200 s to 300 s.
std::vector<Point> gapped() {
    std::vector<Point> points;
    for (int x = 0; x < 600; x += 10) {
        if (x > 200 && x < 300) {
            continue;
        }
        points.push_back({static_cast<double>(x), x / 10.0});
    }
    return points;
}

struct RangeCase {
    const char* what;
    double x_min;
    double x_max;
    bool in_view;
    double min;  // first and last y counted
    double max;
    int count;
};

class StatisticsRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(StatisticsRange, CountsTheHalfOpenRange) {
    const auto& c = GetParam();
    const auto serie = make_serie(gapped());
    const Statistics s = compute_statistics(*serie, c.x_min, c.x_max);
    ASSERT_EQ(s.in_view, c.in_view) << c.what;
    if (!c.in_view) {
        EXPECT_EQ(s.min, 0.0);
        EXPECT_EQ(s.max, 0.0);
        EXPECT_EQ(s.mean, 0.0);
        EXPECT_EQ(s.rms, 0.0);
        EXPECT_EQ(s.stddev, 0.0);
        return;
    }
    EXPECT_EQ(s.min, c.min) << c.what;
    EXPECT_EQ(s.max, c.max) << c.what;
    // y runs over an arithmetic sequence except across the gap: check the mean via the sum.
    double sum = 0;
    int count = 0;
    for (const auto& p : gapped()) {
        if (p.x >= c.x_min && p.x < c.x_max) {
            sum += p.y;
            ++count;
        }
    }
    EXPECT_EQ(count, c.count) << c.what;
    EXPECT_DOUBLE_EQ(s.mean, sum / count) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, StatisticsRange,
    ::testing::Values(RangeCase{"all", -100, 1000, true, 0, 59, 51},
                      RangeCase{"before the first sample", -100, -1, false, 0, 0, 0},
                      RangeCase{"after the last sample", 600, 700, false, 0, 0, 0},
                      RangeCase{"right edge is excluded", 0, 50, true, 0, 4, 5},
                      RangeCase{"right edge past the last sample counts it", 500, 5000, true, 50, 59, 10},
                      RangeCase{"left edge in the gap starts after it", 205, 330, true, 30, 32, 3},
                      RangeCase{"a short range", 125, 155, true, 13, 15, 3},
                      RangeCase{"across the gap", 100, 400, true, 10, 39, 21},
                      RangeCase{"left edge exactly on a sample counts it", 300, 320, true, 30, 31, 2},
                      RangeCase{"left edge exactly on the last sample counts it", 590, 600, true, 59, 59, 1}),
    testing::NameFromWhat());

TEST(Statistics, OneAndThreeGiveTheTextbookValues) {
    const auto serie = make_serie({{0.0, 1.0}, {1.0, 3.0}});
    const Statistics s = compute_statistics(*serie, -1, 10);
    EXPECT_TRUE(s.in_view);
    EXPECT_EQ(s.min, 1.0);
    EXPECT_EQ(s.max, 3.0);
    EXPECT_EQ(s.mean, 2.0);
    EXPECT_DOUBLE_EQ(s.rms, std::sqrt(5.0));
    EXPECT_EQ(s.stddev, 1.0);
}

TEST(Statistics, IdenticalValuesHaveZeroNotNaNDeviation) {
    // 0.1 is not exact in binary; summing it makes mean² and the mean square differ by
    // rounding, which without a clamp gives the square root of a tiny negative number.
    for (double value : {0.1, 0.3, 1.7, 123.456, 1e-3}) {
        for (int n : {3, 10, 1000, 12345}) {
            std::vector<Point> points;
            for (int i = 0; i < n; ++i) {
                points.push_back({i * 0.001, value});
            }
            const Statistics s = compute_statistics(*make_serie(points), -1, 1e9);
            EXPECT_FALSE(std::isnan(s.stddev)) << value << " x " << n;
            EXPECT_GE(s.stddev, 0.0);
            EXPECT_LT(s.stddev, 1e-6 * value);
        }
    }
}

TEST(Statistics, SeriesWithoutSamplesIsNotInView) {
    EXPECT_FALSE(compute_statistics(*make_serie({}), -1, 1).in_view);
}

TEST(Statistics, ResultHoldsOneEntryPerSeriesInOrder) {
    auto a = make_serie({{0.0, 1.0}, {1.0, 1.0}});
    auto b = make_serie({{5.0, 7.0}});
    const auto result = compute_statistics({a, b}, 0.0, 2.0);
    ASSERT_EQ(result.series.size(), 2u);
    EXPECT_EQ(result.series[0], a);
    EXPECT_EQ(result.series[1], b);
    EXPECT_TRUE(result.stats[0].in_view);
    EXPECT_FALSE(result.stats[1].in_view);
}

// The series of one computation share a histogram: each distribution is its own series' alone.
TEST(Statistics, EachSeriesDistributionHoldsOnlyItsOwnSamples) {
    auto slow = make_serie({{0.0, 10.0}, {1.0, 12.0}, {2.0, 11.0}});
    auto fast = make_serie({{0.0, 1.0}, {1.0, 1.0}});
    auto slowest = make_serie({{0.5, 90.0}});
    const auto together = compute_statistics({slow, fast, slowest}, 0.0, 3.0);
    for (std::size_t i = 0; i < together.series.size(); ++i) {
        const auto alone = compute_statistics({together.series[i]}, 0.0, 3.0);
        EXPECT_EQ(together.stats[i].count, alone.stats[0].count) << i;
        EXPECT_EQ(together.stats[i].p50, alone.stats[0].p50) << i;
        EXPECT_EQ(together.stats[i].p9999, alone.stats[0].p9999) << i;
        EXPECT_EQ(together.stats[i].distribution, alone.stats[0].distribution) << i;
    }
    EXPECT_EQ(together.stats[1].distribution.size(), 1u);
    EXPECT_EQ(together.stats[1].count, 2u);
}

// The summary a computation without the distribution gives is the same as with it; only the
// distribution's fields are left out, and an entry out of view counts as worked out either way.
TEST(Statistics, SkippingTheDistributionKeepsTheSummaryAndMarksWhatIsMissing) {
    auto a = make_serie({{0.0, 10.0}, {1.0, 12.0}, {2.0, 11.0}, {2.5, 40.0}});
    auto gone = make_serie({{5.0, 7.0}});
    const auto full = compute_statistics({a, gone}, 0.5, 3.0, Distribution::Include);
    const auto summary = compute_statistics({a, gone}, 0.5, 3.0, Distribution::Skip);
    ASSERT_EQ(summary.stats.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const Statistics& f = full.stats[i];
        const Statistics& s = summary.stats[i];
        EXPECT_EQ(s.in_view, f.in_view) << i;
        EXPECT_EQ(s.min, f.min) << i;
        EXPECT_EQ(s.max, f.max) << i;
        EXPECT_EQ(s.mean, f.mean) << i;
        EXPECT_EQ(s.rms, f.rms) << i;
        EXPECT_EQ(s.stddev, f.stddev) << i;
        EXPECT_EQ(s.count, f.count) << i;
        EXPECT_TRUE(f.has_distribution) << i;
        EXPECT_FALSE(s.has_distribution) << i;
        EXPECT_TRUE(s.distribution.empty()) << i;
        EXPECT_EQ(s.p50, 0.0) << i;
        EXPECT_EQ(s.over, 0u) << i;
    }
    EXPECT_EQ(summary.stats[0].count, 3u);
    EXPECT_EQ(full.stats[0].p9999, 40.0);
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

TEST(Distribution, PercentilesAndOverrunsOfTheViewMatchASortOfItsSamples) {
    std::mt19937_64 random(17);
    std::lognormal_distribution<double> late(0.0, 1.0);
    std::vector<Point> points;
    for (int i = 0; i < 50'000; ++i) {
        // About 1 ms, now and then much later.
        const double y = 1.0 + (i % 50 == 0 ? late(random) : 0.001 * static_cast<double>(i % 17));
        points.push_back({static_cast<double>(i) * 0.001, y});
    }
    auto serie = make_serie(points);
    serie->over_limit_ns = 1'100'000;
    Statistics stats = compute_statistics(*serie, 10.0, 40.0);
    LogHistogram histogram;
    add_distribution(*serie, 10.0, 40.0, stats, histogram);

    std::vector<std::int64_t> in_view;
    std::uint64_t over = 0;
    for (std::size_t i = 0; i < serie->size(); ++i) {
        if (serie->x_ns(i) >= 10'000'000'000 && serie->x_ns(i) < 40'000'000'000) {
            in_view.push_back(serie->y_ns(i));
            over += serie->y_ns(i) > 1'100'000 ? 1 : 0;
        }
    }
    std::sort(in_view.begin(), in_view.end());
    ASSERT_EQ(stats.count, in_view.size());
    EXPECT_EQ(stats.over, over);
    const auto nearest_rank = [&](double p) {
        // The smallest rank with at least p % of the values at or below it (p * n / 100 is
        // a whole number for these p and n; the epsilon keeps rounding from adding one).
        const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(in_view.size()) / 100.0 - 1e-9));
        return static_cast<double>(in_view[std::max<std::size_t>(rank, 1) - 1]) / 1e6;
    };
    for (const auto& [p, got] : {std::pair{50.0, stats.p50}, std::pair{99.0, stats.p99}, std::pair{99.9, stats.p999},
                                 std::pair{99.99, stats.p9999}}) {
        EXPECT_NEAR(got, nearest_rank(p), nearest_rank(p) * 1e-3) << "p" << p;
    }
}

// The histogram's extremes are the view's, not those of the blocks its edges cut: the
// distribution ends at the exact least and greatest samples in view, whatever lies beside it.
TEST(Distribution, EndsAtTheExtremesInViewNotAtThoseJustOutside) {
    std::vector<Point> points;
    for (int i = 0; i < 100; ++i) {
        // 1 ms and a microsecond more each time; far off at indexes 40 and 90.
        const double y = i == 40 ? 0.2 : i == 90 ? 50.0 : 1.0 + 0.001 * i;
        points.push_back({static_cast<double>(i), y});
    }
    const auto serie = make_serie(points);
    Statistics stats = compute_statistics(*serie, 41.0, 90.0);
    LogHistogram histogram;
    add_distribution(*serie, 41.0, 90.0, stats, histogram);
    ASSERT_EQ(stats.count, 49u);
    ASSERT_FALSE(stats.distribution.empty());
    EXPECT_EQ(stats.distribution.front().low, serie->y_ns(41));
    EXPECT_EQ(stats.distribution.back().high, serie->y_ns(89));
    EXPECT_EQ(stats.p9999, static_cast<double>(serie->y_ns(89)) / 1e6)
        << "the last rank is the maximum";
}

}  // namespace
}  // namespace quorl
