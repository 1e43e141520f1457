// A curve's samples and their pyramid: any range summarised as a plain pass over it would,
// and a view drawn on a few hundred columns keeps every spike, at every zoom.
#include "viewer/serie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/log_capture.h"

namespace quorl {
namespace {

// A 1 kHz loop: cycles of 1 ms +- 20 us with up times around 300 us, and whatever `spike`
// does to one of them.
std::shared_ptr<CycleTable> cycles(std::size_t count, std::uint32_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::int64_t> wobble(-20'000, 20'000);
    auto table = std::make_shared<CycleTable>();
    std::int64_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        table->starts.push_back(start);
        table->ups.push_back(300'000 + wobble(random));
        start += 1'000'000 + wobble(random);
    }
    return table;
}

std::shared_ptr<Serie> jitter_of(std::shared_ptr<const CycleTable> table) {
    testing::LogCapture quiet;
    auto serie = Serie::jitter("loop", std::move(table), ImVec4(1, 1, 1, 1));
    return serie;
}

TEST(Serie, JitterAndUpTimeAreReadFromTheCycles) {
    auto table = std::make_shared<CycleTable>();
    table->starts = {1'000, 3'000, 4'500};
    table->ups = {100, 200};  // the last cycle has not ended
    testing::LogCapture quiet;
    const auto jitter = Serie::jitter("r", table, ImVec4());
    const auto up = Serie::up_time("r", table, ImVec4());
    ASSERT_EQ(jitter->size(), 2u);
    EXPECT_EQ(jitter->x_ns(0), 3'000);
    EXPECT_EQ(jitter->y_ns(0), 2'000);
    EXPECT_EQ(jitter->x_ns(1), 4'500);
    EXPECT_EQ(jitter->y_ns(1), 1'500);
    ASSERT_EQ(up->size(), 2u);
    EXPECT_EQ(up->x_ns(1), 3'000);
    EXPECT_EQ(up->y_ns(1), 200);
    EXPECT_DOUBLE_EQ(up->point(1).y, 0.0002);  // milliseconds
}

TEST(SamplePyramid, SummariesOfRandomRangesMatchAPlainPass) {
    std::mt19937_64 random(11);
    // Samples and the spread of their values: leaves of samples within 2^27 of each other are
    // summed in integers, wider ones in doubles.
    constexpr std::pair<std::size_t, std::int64_t> kCases[] = {
        {0, 55'000'000},           {5, 55'000'000},
        {16, 55'000'000},          {127, 55'000'000},
        {128, 55'000'000},         {1000, 55'000'000},
        {70'001, 55'000'000},      {127, 8'000'000'000'000},
        {1000, 8'000'000'000'000}, {70'001, 8'000'000'000'000}};
    for (const auto& [count, spread] : kCases) {
        SCOPED_TRACE(count);
        SCOPED_TRACE(spread);
        std::vector<std::int64_t> values(count);
        std::uniform_int_distribution<std::int64_t> value(-5'000'000, spread - 5'000'000);
        for (auto& v : values) {
            v = value(random);
        }
        const auto at = [&values](std::size_t i) { return values[i]; };
        const SamplePyramid pyramid(count, at);
        for (int trial = 0; trial < 300; ++trial) {
            std::uniform_int_distribution<std::size_t> index(0, count);
            std::size_t first = index(random);
            std::size_t last = index(random);
            if (first > last) {
                std::swap(first, last);
            }
            const SampleSummary got = pyramid.summarize(first, last, at);
            ASSERT_EQ(got.count, last - first);
            if (first == last) {
                continue;
            }
            const auto [min, max] = std::minmax_element(values.begin() + static_cast<std::ptrdiff_t>(first),
                                                        values.begin() + static_cast<std::ptrdiff_t>(last));
            ASSERT_EQ(got.min, *min) << first << ".." << last;
            ASSERT_EQ(got.max, *max) << first << ".." << last;
            double sum = 0.0;
            for (std::size_t i = first; i < last; ++i) {
                sum += static_cast<double>(values[i]);
            }
            const double mean = sum / static_cast<double>(last - first);
            double squares = 0.0;
            for (std::size_t i = first; i < last; ++i) {
                squares += (static_cast<double>(values[i]) - mean) * (static_cast<double>(values[i]) - mean);
            }
            ASSERT_NEAR(got.mean, mean, 1e-6 * std::fabs(mean) + 1e-6);
            ASSERT_NEAR(got.variance(), squares / static_cast<double>(last - first),
                        1e-9 * squares / static_cast<double>(last - first) + 1e-6);
        }
    }
}

TEST(SamplePyramid, KeepsTheDeviationOfASteadyLoopOverMillionsOfCycles) {
    // 1 ms +- 1 ns: a sum of squares would lose the deviation to rounding.
    const std::size_t count = 4'000'000;
    const auto at = [](std::size_t i) { return std::int64_t{1'000'000} + (i % 2 == 0 ? 1 : -1); };
    const SamplePyramid pyramid(count, at);
    const SampleSummary all = pyramid.summarize(0, count, at);
    EXPECT_DOUBLE_EQ(all.mean, 1'000'000.0);
    EXPECT_NEAR(std::sqrt(all.variance()), 1.0, 1e-6);
}

TEST(SerieView, NoSpikeIsLostAtAnyZoom) {
    // One 50 ms cycle among two million cycles of about 1 ms; the others stay below 1.1 ms.
    auto table = cycles(2'000'000, 3);
    const std::size_t spike = 1'234'567;
    for (std::size_t i = spike; i < table->starts.size(); ++i) {
        table->starts[i] += 49'000'000;
    }
    const auto serie = jitter_of(table);
    const double spike_x = static_cast<double>(table->starts[spike]) / 1e9;
    const double whole = static_cast<double>(table->starts.back()) / 1e9;
    std::vector<Point> out;
    for (double span = 1.0; span < 2 * whole; span *= 1.7) {
        for (const double where : {0.01, 0.5, 0.99}) {  // the spike near the left edge, centred, near the right
            const double low = spike_x - where * span;
            for (const int columns : {300, 1600}) {
                const bool summarised = serie->view_points(low, low + span, columns, out);
                double highest = 0.0;
                for (const Point& p : out) {
                    highest = std::max(highest, p.y);
                }
                ASSERT_GE(highest, 49.9) << "span " << span << " at " << where << ", " << columns << " columns";
                ASSERT_LE(out.size(), 2u * static_cast<std::size_t>(columns) + 2u);
                EXPECT_EQ(summarised, span * 1000.0 > 2.0 * columns + 2.0)
                    << "span " << span << ", " << columns << " columns";
            }
        }
    }
}

TEST(SerieView, EverySampleInViewLiesWithinTheExtremesShownForItsColumn) {
    // From a few samples a column, read one by one, to many, looked up in the summaries.
    const auto table = cycles(400'000, 11);
    std::shared_ptr<Serie> curves[2];
    {
        testing::LogCapture quiet;
        curves[0] = Serie::jitter("loop", table, ImVec4(1, 1, 1, 1));
        curves[1] = Serie::up_time("loop", table, ImVec4(1, 1, 1, 1));
    }
    const int columns = 997;
    std::vector<Point> out;
    for (const auto& serie : curves) {
        for (const double samples_per_column : {3.5, 40.0, 63.0, 66.0, 130.0, 380.0}) {
            SCOPED_TRACE(std::to_string(samples_per_column) + " samples a column");
            const double low = 17.00037;
            const double high = low + samples_per_column * columns * 1e-3;
            ASSERT_TRUE(serie->view_points(low, high, columns, out));
            // A column's two extremes share its x: each sample must lie between those of
            // the column around it, or be a point of its own.
            const std::size_t first = serie->first_at_or_after_seconds(low);
            const std::size_t last = serie->first_at_or_after_seconds(high);
            std::size_t at = 0;
            for (std::size_t i = first; i < last; ++i) {
                const Point p = serie->point(i);
                while (at + 1 < out.size() && out[at + 1].x <= p.x) {
                    ++at;
                }
                bool shown = false;
                for (std::size_t k = at > 0 ? at - 1 : 0; k + 1 < out.size() && k <= at + 1; ++k) {
                    const bool pair = out[k].x == out[k + 1].x;
                    shown |= (p.x == out[k].x && p.y == out[k].y) ||
                             (pair && p.y >= std::min(out[k].y, out[k + 1].y) &&
                              p.y <= std::max(out[k].y, out[k + 1].y));
                }
                ASSERT_TRUE(shown) << "sample " << i << " at " << p.x << " s, " << p.y << " ms";
            }
            // And nothing is shown that no sample has.
            for (const Point& p : out) {
                const std::size_t near = serie->first_at_or_after_seconds(p.x - 1.0);
                const std::size_t far = serie->first_at_or_after_seconds(p.x + 1.0);
                bool found = false;
                for (std::size_t i = near; i < far && !found; ++i) {
                    found = serie->point(i).y == p.y;
                }
                ASSERT_TRUE(found) << p.y << " ms at " << p.x << " s";
            }
        }
    }
}

TEST(SerieView, FewSamplesAreDrawnAsTheyAreWithANeighbourOnEachSide) {
    const auto serie = jitter_of(cycles(1000, 5));
    std::vector<Point> out;
    // Samples at about 1, 2, ... 999 ms: [0.1005 s, 0.1105 s] holds ten of them.
    ASSERT_FALSE(serie->view_points(0.1005, 0.1105, 800, out));
    ASSERT_EQ(out.size(), 12u);
    EXPECT_LT(out.front().x, 0.1005);
    EXPECT_GT(out.back().x, 0.1105);
    for (std::size_t i = 1; i < out.size(); ++i) {
        EXPECT_LT(out[i - 1].x, out[i].x);
        const std::size_t index = serie->first_at_or_after(static_cast<std::int64_t>(std::llround(out[i].x * 1e9)));
        EXPECT_DOUBLE_EQ(out[i].y, serie->point(index).y);
    }
    // Nothing around a range beyond the samples but the last one, reaching towards it.
    EXPECT_FALSE(serie->view_points(5.0, 6.0, 800, out));
    EXPECT_EQ(out.size(), 1u);
}

// The points of a view worked out the slow way: every sample of every column read one by one,
// by the rule view_points follows. The samples in view, with the neighbour just outside on
// each side; where there are more than two a column, per column of the view (whose edges are
// rounded up to whole nanoseconds) its samples where they are one or two, else the least and
// the greatest at the middle of its first and last sample, the one nearer the last point first.
std::vector<Point> reference_view(const Serie& serie, double low, double high, int columns) {
    std::vector<Point> out;
    if (serie.size() == 0 || !(high >= low)) {
        return out;
    }
    const double low_ns = std::clamp(low * 1e9, -9.2e18, 9.2e18);
    const double high_ns = std::clamp(high * 1e9, -9.2e18, 9.2e18);
    const std::size_t begin = serie.first_at_or_after_seconds(low);
    std::size_t end = begin;
    while (end < serie.size() &&
           serie.x_ns(end) <= static_cast<std::int64_t>(std::floor(high_ns))) {
        ++end;
    }
    const std::size_t first = begin > 0 ? begin - 1 : 0;
    const std::size_t last = end < serie.size() ? end + 1 : serie.size();
    columns = std::max(columns, 1);
    if (last - first <= 2 * static_cast<std::size_t>(columns)) {
        for (std::size_t i = first; i < last; ++i) {
            out.push_back(serie.point(i));
        }
        return out;
    }
    if (first < begin) {
        out.push_back(serie.point(first));
    }
    const double width = (high_ns - low_ns) / columns;
    std::size_t from = begin;
    for (int c = 0; c < columns; ++c) {
        const auto edge = static_cast<std::int64_t>(std::ceil(low_ns + width * (c + 1)));
        std::size_t to = from;
        while (to < end && (c + 1 == columns || serie.x_ns(to) < edge)) {
            ++to;
        }
        if (to - from <= 2) {
            for (std::size_t i = from; i < to; ++i) {
                out.push_back(serie.point(i));
            }
        } else {
            std::int64_t min = serie.y_ns(from);
            std::int64_t max = min;
            for (std::size_t i = from; i < to; ++i) {
                min = std::min(min, serie.y_ns(i));
                max = std::max(max, serie.y_ns(i));
            }
            const double x =
                (static_cast<double>(serie.x_ns(from)) + static_cast<double>(serie.x_ns(to - 1))) /
                2e9;
            const double least = static_cast<double>(min) / 1e6;
            const double greatest = static_cast<double>(max) / 1e6;
            const bool least_first = out.empty() || std::fabs(out.back().y - least) <=
                                                        std::fabs(out.back().y - greatest);
            out.push_back({x, least_first ? least : greatest});
            out.push_back({x, least_first ? greatest : least});
        }
        from = to;
    }
    if (end < last) {
        out.push_back(serie.point(end));
    }
    return out;
}

TEST(SerieView, ThePointsOfAnyViewAreThoseOfThePlainRule) {
    // Cycles of about 1 ms with spikes and gaps, so that columns hold from none to thousands
    // of samples; jitter is worked out from the starts, up times are stored.
    auto table = std::make_shared<CycleTable>();
    std::mt19937_64 random(5);
    std::uniform_int_distribution<std::int64_t> wobble(-40'000, 40'000);
    std::uniform_int_distribution<int> chance(0, 999);
    std::int64_t start = 0;
    for (std::size_t i = 0; i < 200'000; ++i) {
        table->starts.push_back(start);
        table->ups.push_back(300'000 + wobble(random));
        const int roll = chance(random);
        start += roll == 0 ? 400'000'000 : roll < 4 ? 30'000'000 : 1'000'000 + wobble(random);
    }
    std::shared_ptr<Serie> curves[2];
    {
        testing::LogCapture quiet;
        curves[0] = Serie::jitter("loop", table, ImVec4(1, 1, 1, 1));
        curves[1] = Serie::up_time("loop", table, ImVec4(1, 1, 1, 1));
    }
    const double whole = static_cast<double>(table->starts.back()) / 1e9;
    std::uniform_real_distribution<double> where(-0.1, 1.05);
    std::vector<Point> out;
    int summarised = 0;
    for (const auto& serie : curves) {
        // From fewer samples than columns through a few a column (read one by one), past 64
        // a column (looked up in the pyramid), to the whole recording.
        for (const double span : {0.3, 1.5, 4.0, 9.5, 40.0, 70.0, 150.0, whole * 1.2}) {
            for (const int columns : {1, 7, 997, 1221}) {
                for (int view = 0; view < 6; ++view) {
                    const double low = where(random) * whole - span / 2.0;
                    const double high = low + span;
                    SCOPED_TRACE("span " + std::to_string(span) + " s from " + std::to_string(low) +
                                 " s on " + std::to_string(columns) + " columns");
                    summarised += serie->view_points(low, high, columns, out) ? 1 : 0;
                    const std::vector<Point> expected = reference_view(*serie, low, high, columns);
                    ASSERT_EQ(out.size(), expected.size());
                    for (std::size_t i = 0; i < out.size(); ++i) {
                        ASSERT_EQ(out[i].x, expected[i].x) << "point " << i;
                        ASSERT_EQ(out[i].y, expected[i].y) << "point " << i;
                    }
                }
            }
        }
    }
    EXPECT_GT(summarised, 100) << "most views are summarised per column";
}

TEST(SerieView, SamplesOnAColumnsEdgeAndExtremesAsNearAsEachOtherKeepThePlainRule) {
    // Cycles of 1, 0.99 and 1.01 ms in turn: the columns' edges, rounded up to whole
    // nanoseconds, fall on samples or half a nanosecond beside them, and a column's extremes
    // lie as near as each other to a point of 1 ms before it.
    auto table = std::make_shared<CycleTable>();
    constexpr std::int64_t kPattern[] = {1'000'000, 990'000, 1'010'000};
    std::int64_t start = 0;
    for (std::size_t i = 0; i < 30'000; ++i) {
        table->starts.push_back(start);
        start += kPattern[i % 3];
    }
    const auto serie = jitter_of(table);
    std::vector<Point> out;
    int summarised = 0;
    for (const std::size_t sample :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3001}}) {
        for (const double nudge : {-0.5e-9, 0.0, 0.5e-9}) {
            for (const double per_column : {0.008, 0.003, 0.002, 0.0015}) {
                for (const int columns : {7, 997, 1221}) {
                    const double low = serie->point(sample).x + nudge;
                    const double high = low + per_column * columns;
                    SCOPED_TRACE("from sample " + std::to_string(sample) + std::to_string(nudge) +
                                 " s, " + std::to_string(per_column) + " s a column on " +
                                 std::to_string(columns));
                    summarised += serie->view_points(low, high, columns, out) ? 1 : 0;
                    const std::vector<Point> expected = reference_view(*serie, low, high, columns);
                    ASSERT_EQ(out.size(), expected.size());
                    for (std::size_t i = 0; i < out.size(); ++i) {
                        ASSERT_EQ(out[i].x, expected[i].x) << "point " << i;
                        ASSERT_EQ(out[i].y, expected[i].y) << "point " << i;
                    }
                }
            }
        }
    }
    EXPECT_GT(summarised, 50);
}

}  // namespace
}  // namespace quorl
