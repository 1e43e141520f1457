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

}  // namespace
}  // namespace quorl
