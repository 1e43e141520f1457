/*
 * Holds the histograms, the series statistics and the batch kernels to slow, plain computations of
 * the same figures. Values come from generators with fixed seeds or from hand-picked lists, and go
 * both through the class or kernel and through a reference: a sorted copy for percentiles, two
 * plain passes for mean and deviation, wrapping unsigned arithmetic for the kernels. The kernel
 * tests step through the widths from 0 to supported_width(), calling use_width before the kernels,
 * and set the widest again at their end. Draws within a test share one generator, so adding or
 * reordering them changes the values that follow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <tuple>

#include "analysis/linear_histogram.h"
#include "analysis/log_histogram.h"
#include "analysis/series_kernels.h"
#include "analysis/series_stats.h"
#include "core/tick_format.h"
#include "recordings.h"

namespace quorl {
namespace {

using namespace quorl::testing;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Percentiles as exact fractions, from the bottom to the top.
constexpr std::int64_t kFractions[][2] = {{0, 1},      {1, 1000},     {1, 100},        {5, 100},
                                          {10, 100},   {25, 100},     {50, 100},       {75, 100},
                                          {90, 100},   {95, 100},     {99, 100},       {995, 1000},
                                          {999, 1000}, {9999, 10000}, {99999, 100000}, {1, 1}};

// Takes the values by copy because it sorts them. The sorted copy gives the true nearest-rank
// value, and within_bound decides whether the histogram's reading is close enough to it.
void expect_percentiles_within_bound(const LogHistogram& histogram,
                                     std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    for (const auto& [numerator, denominator] : kFractions) {
        // A percentage such as 99.9 has no exact double. Only the histogram gets the rounded form;
        // the reference works from the integer fraction, so its rank does not depend on rounding.
        const double percent =
            100.0 * static_cast<double>(numerator) / static_cast<double>(denominator);
        const std::int64_t exact = sorted_percentile(values, numerator, denominator);
        const std::int64_t reported = histogram.percentile(percent);
        EXPECT_TRUE(within_bound(reported, exact))
            << "p" << percent << ": " << reported << " for " << exact;
    }
}

// One row of the parameter table. The lambdas below capture nothing, which is what lets them
// convert to the plain function pointer.
struct Distribution {
    const char* name;
    std::vector<std::int64_t> (*make)(std::mt19937_64&);
};

const Distribution kDistributions[] = {
    {"jitter_around_a_millisecond",
     [](std::mt19937_64& r) {
         std::normal_distribution<double> d(1e6, 2e4);
         std::vector<std::int64_t> v(300'000);
         for (auto& x : v)
             x = static_cast<std::int64_t>(d(r));
         return v;
     }},
    {"long_tail_over_many_powers_of_two",
     [](std::mt19937_64& r) {
         // The median is e^10, about 22'000, and each standard deviation multiplies or divides by
         // e^3, about 20, so the values spread over many magnitudes.
         std::lognormal_distribution<double> d(10.0, 3.0);
         std::vector<std::int64_t> v(300'000);
         for (auto& x : v)
             x = static_cast<std::int64_t>(d(r));
         return v;
     }},
    {"negative_and_positive",
     [](std::mt19937_64& r) {
         std::uniform_int_distribution<std::int64_t> d(-5'000'000, 5'000'000);
         std::vector<std::int64_t> v(200'000);
         for (auto& x : v)
             x = d(r);
         return v;
     }},
    {"small_exact_values",
     [](std::mt19937_64& r) {
         // Reaches past 2047 on both sides, so the set holds values from the exact range as well
         // as some just outside it.
         std::uniform_int_distribution<std::int64_t> d(-3000, 3000);
         std::vector<std::int64_t> v(100'000);
         for (auto& x : v)
             x = d(r);
         return v;
     }},
    {"whole_64_bit_range",
     [](std::mt19937_64& r) {
         std::vector<std::int64_t> v(100'000);
         for (auto& x : v)
             x = static_cast<std::int64_t>(r());
         // A random draw would practically never hit the two ends of the range, so they are added
         // by hand.
         v.push_back(kMin);
         v.push_back(kMax);
         return v;
     }},
    {"straddling_a_power_of_two",
     [](std::mt19937_64& r) {
         // 2^20 is 1'048'576, so the values run from 1'018'576 to 1'078'576 and fall about evenly
         // on both sides of it.
         std::uniform_int_distribution<std::int64_t> d((1 << 20) - 30'000, (1 << 20) + 30'000);
         std::vector<std::int64_t> v(100'000);
         for (auto& x : v)
             x = d(r);
         return v;
     }},
};

// Has no state of its own; it only fixes the parameter type, and the test body builds its series
// through GetParam().make.
class DistributionTest : public ::testing::TestWithParam<Distribution> {};

// The promise: every percentile within 0.1 % or 1 ns of the nearest-rank value, whether the
// values arrive one by one or in batches of any size.
TEST_P(DistributionTest, PercentilesWithinTheirBound) {
    std::mt19937_64 random(7);
    const std::vector<std::int64_t> values = GetParam().make(random);
    LogHistogram one_by_one;
    for (const std::int64_t v : values) {
        one_by_one.record(v);
    }
    LogHistogram batched;
    // Sizes from 1 to 3000 mix tiny batches with long ones. The lower bound of 1 also guarantees
    // that the loop below advances.
    std::uniform_int_distribution<std::size_t> size(1, 3000);
    for (std::size_t done = 0; done < values.size();) {
        // The last batch is cut to what is left, so that record never reads past the end of
        // values.
        const std::size_t n = std::min(size(random), values.size() - done);
        batched.record(values.data() + done, n);
        done += n;
    }
    expect_percentiles_within_bound(one_by_one, values);
    // Batches take another path to the same buckets: every rank reads the same.
    ASSERT_EQ(batched.count(), one_by_one.count());
    EXPECT_EQ(batched.min(), one_by_one.min());
    EXPECT_EQ(batched.max(), one_by_one.max());
    // Ranks count from 1. The step is a three-hundredth of the series, 1000 for 300'000 values; a
    // distribution with fewer than 300 values would make it 0 and the loop endless.
    for (std::uint64_t rank = 1; rank <= values.size(); rank += values.size() / 300) {
        ASSERT_EQ(batched.value_at_rank(rank), one_by_one.value_at_rank(rank)) << rank;
    }
}

// The row's name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, DistributionTest, ::testing::ValuesIn(kDistributions),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(LogHistogram, ExactBelow2048AndAtTheExtremes) {
    LogHistogram histogram;
    std::vector<std::int64_t> values;
    // The values are recorded in ascending order, one of each, so values is already sorted and
    // rank r must read values[r - 1].
    for (std::int64_t v = -2047; v <= 2047; ++v) {
        histogram.record(v);
        values.push_back(v);
    }
    for (std::uint64_t rank = 1; rank <= values.size(); rank += 7) {
        ASSERT_EQ(histogram.value_at_rank(rank), values[rank - 1]);
    }
    LogHistogram extremes;
    // Three values put the 50th percentile at rank 2, since 1.5 rounds up, which is the 0 in the
    // middle. The two ends must come back unchanged even though they are the limits of the type.
    for (const std::int64_t v : {kMin, std::int64_t{0}, kMax}) {
        extremes.record(v);
    }
    EXPECT_EQ(extremes.percentile(0), kMin);
    EXPECT_EQ(extremes.percentile(50), 0);
    EXPECT_EQ(extremes.percentile(100), kMax);
}

TEST(LogHistogram, TiesAndASingleValue) {
    LogHistogram single;
    single.record(123'456'789);
    // A lone value is both minimum and maximum, so it has to come back exactly at every
    // percentile, although readings in general may be off by 0.1 %.
    for (const double p : {0.0, 50.0, 99.99, 100.0}) {
        EXPECT_EQ(single.percentile(p), 123'456'789);
    }
    LogHistogram ties;
    std::vector<std::int64_t> values;
    for (int i = 0; i < 1000; ++i) {
        // Ranks 1 to 500 hold 1'000'000, ranks 501 to 999 hold 1'000'700 and rank 1000 holds
        // 5'000'000. The percentiles below sit on the edges of these runs: 50 is rank 500, 50.1 is
        // rank 501, 99.9 is rank 999, and 99.95 gives 999.5, which rounds up to 1000.
        values.push_back(i < 500 ? 1'000'000 : i < 999 ? 1'000'700 : 5'000'000);
    }
    ties.record(values.data(), values.size());
    EXPECT_TRUE(within_bound(ties.percentile(50), 1'000'000));
    EXPECT_TRUE(within_bound(ties.percentile(50.1), 1'000'700));
    EXPECT_TRUE(within_bound(ties.percentile(99.9), 1'000'700));
    // Rank 1000 is the maximum, so the value is expected exactly and not just within the bound.
    EXPECT_EQ(ties.percentile(99.95), 5'000'000);
}

TEST(LogHistogram, NearestRank) {
    struct Case {
        double percent;
        std::uint64_t count;
        std::uint64_t rank;
    };
    // The rank is percent * count / 100 rounded up, and at least 1. So 0.1 of 1001 is 1.001 and
    // gives 2, 33.3 of 3 is 0.999 and gives 1, and 0 of 10 is lifted from 0 to 1. For 99.9 of 1000
    // the answer must stay 999: the tiny error of 99.9 as a double must not push it up to 1000.
    for (const Case& c :
         {Case{99.9, 1000, 999}, Case{99.99, 10000, 9999}, Case{50, 1, 1}, Case{50, 2, 1},
          Case{50, 3, 2}, Case{0, 10, 1}, Case{100, 10, 10}, Case{99.9, 999, 999}, Case{90, 10, 9},
          Case{0.1, 1000, 1}, Case{0.1, 1001, 2}, Case{33.3, 3, 1}}) {
        EXPECT_EQ(nearest_rank(c.percent, c.count), c.rank) << c.percent << " of " << c.count;
    }
}

TEST(LogHistogram, Merge) {
    LogHistogram a;
    LogHistogram b;
    LogHistogram both;
    // The step is odd, so v alternates between even and odd and the two histograms get every other
    // value. Both therefore cover the whole range, and the merge has to interleave them instead of
    // appending one to the other.
    for (std::int64_t v = -50'000; v < 50'000; v += 7) {
        (v % 2 == 0 ? a : b).record(v * 31);
        both.record(v * 31);
    }
    // Only a changes here; from now on it must read like the histogram that was given every value
    // itself.
    a.merge(b);
    ASSERT_EQ(a.count(), both.count());
    for (std::uint64_t rank = 1; rank <= a.count(); rank += 101) {
        ASSERT_EQ(a.value_at_rank(rank), both.value_at_rank(rank));
    }
}

// A cleared histogram counts as a new one: nothing of what it held before shows, whether the
// old values lay below, above, around or far from the new ones, in any of the bucket copies.
TEST(LogHistogram, ClearForgetsEverything) {
    // Holds a duplicate and, with 7, a value far below the rest, so the minimum and the bucket
    // counts are tested along with the percentiles.
    const std::vector<std::int64_t> fresh_values{900'000, 1'000'000, 1'000'000, 1'250'000, 7};
    const std::vector<std::vector<std::int64_t>> before{
        {},
        {1, 2, 3, 1'000'000},
        {-5'000'000, 3, 1'000'000'000'000},
        {kMin, kMax, 0},
    };
    LogHistogram fresh;
    fresh.record(fresh_values.data(), fresh_values.size());
    for (const auto& old_values : before) {
        SCOPED_TRACE(old_values.size());
        LogHistogram reused;
        for (int pass = 0; pass < 5; ++pass) {  // each value in every copy of the buckets
            // For the empty set this is a batch of no values, which must count nothing.
            reused.record(old_values.data(), old_values.size());
        }
        reused.clear();
        reused.record(fresh_values.data(), fresh_values.size());
        EXPECT_EQ(reused.count(), fresh.count());
        EXPECT_EQ(reused.min(), fresh.min());
        EXPECT_EQ(reused.max(), fresh.max());
        // Compares the whole bucket list, so a count left over from before shows even where no
        // percentile below would land on it.
        EXPECT_EQ(reused.buckets(), fresh.buckets());
        for (const double percent : {0.0, 50.0, 99.0, 100.0}) {
            EXPECT_EQ(reused.percentile(percent), fresh.percentile(percent));
        }
    }
}

// Mean and deviation against two plain passes, whatever the batch path: narrow batches, wide
// ones, values beyond 2^40 ns and mixtures, added in batches or one by one.
TEST(SeriesStats, MeanAndDeviationAreExact) {
    std::mt19937_64 random(5);
    struct Case {
        const char* name;
        std::vector<std::int64_t> values;
    };
    std::vector<Case> cases;
    // Takes the distribution by value because drawing from it may change its state; the generator
    // is captured by reference and carries on from case to case.
    auto make = [&](const char* name, auto distribution, std::size_t count) {
        Case c{name, {}};
        for (std::size_t i = 0; i < count; ++i) {
            c.values.push_back(static_cast<std::int64_t>(distribution(random)));
        }
        cases.push_back(std::move(c));
    };
    make("narrow", std::normal_distribution<double>(1e6, 1e3), 50'000);
    make("wide",
         std::uniform_int_distribution<std::int64_t>(-(std::int64_t{1} << 39),
                                                     std::int64_t{1} << 39),
         50'000);
    make("beyond_2_40",
         std::uniform_int_distribution<std::int64_t>(std::int64_t{1} << 41, std::int64_t{1} << 50),
         20'000);
    // Both bounds are equal, so each draw is 999'999'937 and the true deviation is 0.
    make("constant_far_from_zero",
         std::uniform_int_distribution<std::int64_t>(999'999'937, 999'999'937), 10'000);
    // Squares beyond 2^128, and a deviation that is a small difference of huge sums.
    make("near_2_62",
         std::uniform_int_distribution<std::int64_t>(std::int64_t{1} << 62,
                                                     (std::int64_t{1} << 62) + 999),
         5'000);
    make("both_signs_to_2_62",
         std::uniform_int_distribution<std::int64_t>(-(std::int64_t{1} << 62),
                                                     std::int64_t{1} << 62),
         5'000);
    Case mixed{"mixed", {}};
    for (const Case& c : cases) {
        // Needs at least 5000 values in every case so far, and the smallest hold just that many. A
        // shorter case would send the end iterator past its vector.
        mixed.values.insert(mixed.values.end(), c.values.begin(), c.values.begin() + 5000);
    }
    // Without the shuffle the magnitudes would lie in blocks of 5000; shuffled, small and huge
    // values meet in the same batch.
    std::shuffle(mixed.values.begin(), mixed.values.end(), random);
    cases.push_back(std::move(mixed));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each value's position stands in for its time, so max_at can be compared directly with an
        // index.
        std::vector<std::int64_t> at(c.values.size());
        for (std::size_t i = 0; i < at.size(); ++i) {
            at[i] = static_cast<std::int64_t>(i);
        }
        SeriesStats batched;
        batched.add(c.values.data(), at.data(), c.values.size());
        SeriesStats single;
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            single.add(c.values[i], at[i]);
        }
        const double mean = static_cast<double>(plain_mean(c.values));
        const double stddev = static_cast<double>(plain_stddev(c.values));
        for (const SeriesStats* stats : {&batched, &single}) {
            // The relative part allows for rounding in a double; the fixed part keeps the
            // tolerance above zero when the mean lies near 0.
            EXPECT_NEAR(stats->mean(), mean, 1e-12 * std::fabs(mean) + 1e-9);
            // The constant case has deviation 0, so only the fixed 1e-6 is left there. In
            // near_2_62 the deviation is about 289 beside a mean of 4.6e18, so a loss of digits in
            // the sums would show here.
            EXPECT_NEAR(stats->stddev(), stddev, 1e-9 * stddev + 1e-6);
        }
        // max_element returns the first of equal maxima, so max_at must keep the earliest too. In
        // the constant case that is position 0.
        const auto max = std::max_element(c.values.begin(), c.values.end());
        EXPECT_EQ(batched.max_at(), max - c.values.begin());
        EXPECT_EQ(single.max_at(), max - c.values.begin());
        // Split between two and merged: the very same figures, however the values were shared.
        SeriesStats even;
        SeriesStats odd;
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            (i % 2 == 0 ? even : odd).add(c.values[i], at[i]);
        }
        // Afterwards even stands for the full series. Its doubles are compared for equality, so
        // the merge may not add any rounding of its own.
        even.merge(odd);
        EXPECT_EQ(even.count(), batched.count());
        EXPECT_EQ(even.mean(), batched.mean());
        EXPECT_EQ(even.stddev(), batched.stddev());
    }
}

// Every version of the kernels this machine runs against a value-by-value computation: the
// buckets against index_of (the vector versions find a value's run of buckets in their own
// ways), the extremes, the wrapping sums and the counts above a limit exactly, over series of every
// shape and over lengths that leave a remainder after the vector steps.
TEST(SeriesKernels, EveryWidthMatchesTheValueByValueComputation) {
    std::mt19937_64 random(11);
    struct Shape {
        const char* name;
        std::vector<std::int64_t> values;
    };
    std::vector<Shape> shapes;
    auto make = [&](const char* name, auto distribution) {
        Shape shape{name, {}};
        // 4099 is 4096 + 3, which leaves three values over after vector steps of 4, 8 or 16.
        for (std::size_t i = 0; i < 4099; ++i) {
            shape.values.push_back(static_cast<std::int64_t>(distribution(random)));
        }
        shapes.push_back(std::move(shape));
    };
    make("steady_task", std::normal_distribution<double>(1e6, 300.0));
    make("below_2048", std::uniform_int_distribution<std::int64_t>(-2100, 2100));
    // The shift of 0 to 63 varies the bit length, so small and large values are about equally
    // common. With a shift of 0 the top bit may survive and the value is negative.
    make("every_magnitude",
         [](std::mt19937_64& r) { return static_cast<std::int64_t>(r() >> (r() % 64)); });
    make("both_signs", [](std::mt19937_64& r) {
        // Shifting by at least 1 clears the sign bit, so v is never negative and -v cannot
        // overflow.
        const auto v = static_cast<std::int64_t>(r() >> (1 + r() % 63));
        return r() % 2 == 0 ? v : -v;
    });
    // Values at and next to powers of two, in both signs, then the ends of the range and those
    // around zero: 4 * 3 * 2 + 7 = 31 values.
    Shape edges{"edges", {}};
    for (const std::int64_t power : {std::int64_t{1} << 11, std::int64_t{1} << 40,
                                     std::int64_t{1} << 52, std::int64_t{1} << 62}) {
        for (const std::int64_t v : {power - 1, power, power + 1}) {
            edges.values.push_back(v);
            edges.values.push_back(-v);
        }
    }
    for (const std::int64_t v :
         {kMin, kMin + 1, kMax, kMax - 1, std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}}) {
        edges.values.push_back(v);
    }
    shapes.push_back(std::move(edges));

    const kernels::Width widest = kernels::supported_width();
    // Counts on the enumerators of Width running from 0 upwards without a gap, narrowest first.
    for (int w = 0; w <= static_cast<int>(widest); ++w) {
        const auto width = static_cast<kernels::Width>(w);
        // Selects the version that the kernel calls below run, so it has to come before them.
        kernels::use_width(width);
        for (const Shape& shape : shapes) {
            const std::size_t full = shape.values.size();
            // Nothing here checks a count against the shape's size. The smallest shape, edges, has
            // 31 values, so 23 still fits; a shape with fewer than 23 would be read past its end.
            for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{9},
                                            std::size_t{16}, std::size_t{23}, full}) {
                SCOPED_TRACE(::testing::Message()
                             << "width " << w << ", " << shape.name << ", " << count << " values");
                const std::int64_t* values = shape.values.data();
                // A value from the middle of the series, so distances to it usually go both ways.
                const std::int64_t pivot = values[count / 2];
                std::vector<std::uint32_t> buckets(count);
                // The buckets come from two kernels, the combined one and buckets() on its own;
                // separate arrays let each be checked by itself.
                std::vector<std::uint32_t> alone(count);
                // One limit among the values, one past them all.
                const kernels::Limits limits{values[count / 3], kMax};
                const kernels::BatchFigures got = kernels::extremes_sums_and_buckets(
                    values, count, pivot, limits, buckets.data());
                kernels::buckets(values, count, alone.data());

                std::int64_t low = values[0];
                std::int64_t high = values[0];
                std::uint64_t sum = 0;
                std::uint64_t squares = 0;
                std::uint64_t above = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    // Strictly above: a value equal to the limit does not count, and at least one
                    // is equal, as the limit is taken from the series.
                    above += values[i] > limits[0] ? 1 : 0;
                    low = std::min(low, values[i]);
                    high = std::max(high, values[i]);
                    // Subtracts as unsigned, where wrapping modulo 2^64 is defined. For kMin and
                    // kMax the signed difference would overflow, which is undefined.
                    const std::uint64_t distance =
                        static_cast<std::uint64_t>(values[i]) - static_cast<std::uint64_t>(pivot);
                    sum += distance;
                    // The squares take only the low 32 bits of the distance, read as a signed
                    // number: a distance of 2^32 + 3 counts as 3 and adds 9. The full distance
                    // could not be squared in 64 bits, and this is the result every width has to
                    // agree on.
                    const auto narrow = static_cast<std::int64_t>(
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(distance)));
                    squares += static_cast<std::uint64_t>(narrow * narrow);
                    const auto expected =
                        static_cast<std::uint32_t>(LogHistogram::index_of(values[i]));
                    ASSERT_EQ(buckets[i], expected) << "value " << values[i];
                    ASSERT_EQ(alone[i], expected) << "value " << values[i];
                }
                EXPECT_EQ(got.low, low);
                EXPECT_EQ(got.high, high);
                EXPECT_EQ(static_cast<std::uint64_t>(got.sum), sum);
                EXPECT_EQ(got.squares, squares);
                EXPECT_EQ(got.above[0], above);
                // No int64 is greater than kMax, so the second limit must count nothing.
                EXPECT_EQ(got.above[1], 0u);
            }
        }
    }
    kernels::use_width(widest);
}

// Decoding and splitting at every width against the value-by-value rule: a command word stops
// the decoding wherever it falls in a vector step, and every difference wraps.
TEST(SeriesKernels, DecodeAndSplitAtEveryWidth) {
    std::mt19937_64 random(13);
    const std::int64_t reference = kMax - 3'000'000'000;  // samples run past the largest int64
    const kernels::Width widest = kernels::supported_width();
    for (int w = 0; w <= static_cast<int>(widest); ++w) {
        kernels::use_width(static_cast<kernels::Width>(w));
        // The positions cover the first word, the last one at 99, and both sides of 8 and 16,
        // where a vector step may end. 1000 lies beyond the 100 words and stands for a run without
        // a command.
        for (const std::size_t command_at : {0, 5, 8, 15, 16, 17, 40, 99, 1000}) {
            SCOPED_TRACE(::testing::Message() << "width " << w << ", command at " << command_at);
            std::vector<std::uint32_t> words(100);
            for (std::uint32_t& word : words) {
                // Clears the command bit in each word, so the one set below is the only place
                // where decoding may stop.
                word = static_cast<std::uint32_t>(random()) & ~word::kCommandBit;
            }
            if (command_at < words.size()) {
                words[command_at] |= word::kCommandBit;
            }
            std::vector<std::int64_t> times(words.size(), 0);
            const std::size_t decoded =
                kernels::decode_samples(reinterpret_cast<const std::uint8_t*>(words.data()),
                                        words.size(), reference, times.data());
            // The result is the number of samples before the command word, which itself is not
            // decoded: 5 for a command at 5, and all 100 for 1000.
            ASSERT_EQ(decoded, std::min(command_at, words.size()));
            for (std::size_t i = 0; i < decoded; ++i) {
                ASSERT_EQ(times[i], static_cast<std::int64_t>(
                                        static_cast<std::uint64_t>(reference) + words[i]));
            }
        }
        // Includes no cycles at all, where the kernel gets empty arrays and has nothing to write.
        for (const std::size_t cycles : {0, 1, 3, 4, 7, 8, 9, 17, 100}) {
            SCOPED_TRACE(::testing::Message() << "width " << w << ", " << cycles << " cycles");
            // Two ticks for each cycle, its start and then its end. They are random over the full
            // 64 bits and in no order, so differences of either sign and ones that wrap occur.
            std::vector<std::int64_t> ticks(2 * cycles);
            for (std::int64_t& tick : ticks) {
                tick = static_cast<std::int64_t>(random());
            }
            const auto previous = static_cast<std::int64_t>(random());
            std::vector<std::int64_t> starts(cycles);
            std::vector<std::int64_t> jitter(cycles);
            std::vector<std::int64_t> up(cycles);
            // With previous 10 and ticks 110, 130, 215, 240 the starts are 110 and 215, the jitter
            // 100 and 105, and up 20 and 25. So jitter is the distance from one start to the next,
            // and previous supplies the start before the first cycle.
            kernels::split_cycles(ticks.data(), cycles, previous, starts.data(), jitter.data(),
                                  up.data());
            auto minus = [](std::int64_t a, std::int64_t b) {
                return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) -
                                                 static_cast<std::uint64_t>(b));
            };
            for (std::size_t c = 0; c < cycles; ++c) {
                ASSERT_EQ(starts[c], ticks[2 * c]) << c;
                ASSERT_EQ(jitter[c], minus(ticks[2 * c], c > 0 ? ticks[2 * c - 2] : previous)) << c;
                ASSERT_EQ(up[c], minus(ticks[2 * c + 1], ticks[2 * c])) << c;
            }
        }
    }
    kernels::use_width(widest);
}

// The figures of a batch, value by value, as extremes_sums_and_buckets defines them.
kernels::BatchFigures plain_figures(const std::vector<std::int64_t>& values, std::int64_t pivot,
                                    const kernels::Limits& limits) {
    // Needs at least one value, because the extremes begin at values[0]. The sums and counts build
    // on the defaults of BatchFigures, which therefore have to be zero.
    kernels::BatchFigures out;
    out.low = values[0];
    out.high = values[0];
    for (const std::int64_t value : values) {
        out.low = std::min(out.low, value);
        out.high = std::max(out.high, value);
        const std::uint64_t distance =
            static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(pivot);
        out.sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(out.sum) + distance);
        // The narrowed distance is at least -2^31, so its square is at most 2^62 and the signed
        // product cannot overflow. Only the running total may wrap, and it is unsigned.
        const auto narrow = static_cast<std::int64_t>(
            static_cast<std::int32_t>(static_cast<std::uint32_t>(distance)));
        out.squares += static_cast<std::uint64_t>(narrow * narrow);
        for (std::size_t k = 0; k < 2; ++k) {
            out.above[k] += value > limits[k] ? 1 : 0;
        }
    }
    return out;
}

// Both series' figures and buckets straight from the ticks, at every width, against the series
// split value by value: steady cycles, ticks anywhere (every difference wraps), and lengths that
// leave a remainder after the vector steps.
TEST(SeriesKernels, CycleFiguresMatchTheSplitSeriesAtEveryWidth) {
    std::mt19937_64 random(17);
    auto minus = [](std::int64_t a, std::int64_t b) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) -
                                         static_cast<std::uint64_t>(b));
    };
    struct Shape {
        const char* name;
        std::vector<std::int64_t> ticks;
        std::int64_t previous;
    };
    std::vector<Shape> shapes;
    Shape steady{"steady_task", {}, 1'000'000'000};
    std::int64_t slot = steady.previous;
    for (std::size_t c = 0; c < 4096; ++c) {
        slot += 1'000'000;
        // The start falls 0 to 19'999 ns after its slot while slots are 1'000'000 apart, so jitter
        // stays between 980'001 and 1'019'999. The end follows 150'000 to 249'999 later, well
        // before the next start.
        const auto start = slot + static_cast<std::int64_t>(random() % 20'000);
        steady.ticks.push_back(start);
        steady.ticks.push_back(start + 150'000 + static_cast<std::int64_t>(random() % 100'000));
    }
    shapes.push_back(std::move(steady));
    Shape anywhere{"ticks_anywhere", {}, static_cast<std::int64_t>(random())};
    for (std::size_t t = 0; t < 2 * 4096; ++t) {
        anywhere.ticks.push_back(static_cast<std::int64_t>(random()));
    }
    shapes.push_back(std::move(anywhere));
    // Five cycles whose differences wrap: the first start minus previous is kMin - kMax, which
    // becomes 1, and the first up is kMax - kMin, which becomes -1.
    shapes.push_back({"extremes", {kMin, kMax, kMax, kMin, 0, kMin, -1, kMax, 1, 2}, kMax});

    const kernels::Width widest = kernels::supported_width();
    for (int w = 0; w <= static_cast<int>(widest); ++w) {
        kernels::use_width(static_cast<kernels::Width>(w));
        for (const Shape& shape : shapes) {
            const std::size_t full = shape.ticks.size() / 2;
            for (const std::size_t cycles : {std::size_t{1}, std::size_t{7}, std::size_t{8},
                                             std::size_t{9}, std::size_t{17}, full}) {
                // The extremes shape has only 5 cycles, so it runs with 1 and with 5; larger
                // counts would read past its ticks.
                if (cycles > full) {
                    continue;
                }
                SCOPED_TRACE(::testing::Message()
                             << "width " << w << ", " << shape.name << ", " << cycles << " cycles");
                std::vector<std::int64_t> jitter(cycles);
                std::vector<std::int64_t> up(cycles);
                for (std::size_t c = 0; c < cycles; ++c) {
                    const std::int64_t start = shape.ticks[2 * c];
                    // The reference series is split here by hand, not by split_cycles, so an error
                    // in that kernel cannot hide one in cycle_figures.
                    jitter[c] = minus(start, c > 0 ? shape.ticks[2 * c - 2] : shape.previous);
                    up[c] = minus(shape.ticks[2 * c + 1], start);
                }
                // The kernel writes one bucket for each cycle through the pointers put in the
                // batches below, so the vectors must have their full size beforehand and must not
                // be resized until the checks are done.
                std::vector<std::uint32_t> jitter_buckets(cycles);
                std::vector<std::uint32_t> up_buckets(cycles);
                // Limits among the values and past them all.
                kernels::SeriesBatch jitter_batch{
                    jitter[0], {jitter[cycles / 2], kMax}, jitter_buckets.data(), {}};
                // The limit kMin is the opposite extreme to kMax: it counts every value except
                // kMin itself.
                kernels::SeriesBatch up_batch{up[0], {kMin, up[cycles / 3]}, up_buckets.data(), {}};
                kernels::cycle_figures(shape.ticks.data(), cycles, shape.previous, jitter_batch,
                                       up_batch);
                // Ties each series to its own batch and buckets by pointer, so one body checks
                // both without copying, and mixed-up outputs would show.
                for (const auto& [values, batch, buckets] :
                     {std::tuple{&jitter, &jitter_batch, &jitter_buckets},
                      std::tuple{&up, &up_batch, &up_buckets}}) {
                    // Pivot and limits are read back from the batch, so the reference uses the
                    // same inputs as the kernel. Sums and squares depend on the pivot and would
                    // not be comparable otherwise.
                    const kernels::BatchFigures expected =
                        plain_figures(*values, batch->pivot, batch->limits);
                    const kernels::BatchFigures& got = batch->figures;
                    EXPECT_EQ(got.low, expected.low);
                    EXPECT_EQ(got.high, expected.high);
                    EXPECT_EQ(got.sum, expected.sum);
                    EXPECT_EQ(got.squares, expected.squares);
                    EXPECT_EQ(got.above, expected.above);
                    for (std::size_t c = 0; c < cycles; ++c) {
                        ASSERT_EQ((*buckets)[c], LogHistogram::index_of((*values)[c]))
                            << "value " << (*values)[c];
                    }
                }
            }
        }
    }
    kernels::use_width(widest);
}

TEST(LinearHistogram, BucketsRoundDownAndKeepFarValues) {
    LinearHistogram histogram(1000);
    // With a width of 1000, -1 and -1000 both belong to the bucket from -1000 to 0, and -1001 to
    // the one below it. Dividing towards zero would instead put -1 together with 0 and 999.
    const std::vector<std::int64_t> values{
        -1, -1000, -1001, 0, 999, 1000, 5'000'000'000'000, 2500, -9'000'000'000'000, kMax, kMin};
    histogram.record(values.data(), values.size());
    const std::vector<Bucket> buckets = histogram.buckets();
    // Start, end and count of each bucket in ascending order; the end is exclusive, as 1000 is
    // counted from 1000 to 2000. The last bucket starts at the multiple of 1000 below kMax, which
    // is kMax - 807, and its end is held at kMax because the next multiple does not fit in 64
    // bits.
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t>> expected{
        {kMin, kMin + 808, 1},  // its bucket begins below the 64-bit range: saturated
        {-9'000'000'000'000, -8'999'999'999'000, 1},
        {-2000, -1000, 1},
        {-1000, 0, 2},
        {0, 1000, 2},
        {1000, 2000, 1},
        {2000, 3000, 1},
        {5'000'000'000'000, 5'000'000'001'000, 1},
        {kMax - 807, kMax, 1},
    };
    // Stops the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(buckets.size(), expected.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(buckets[i].count, std::get<2>(expected[i]));
        EXPECT_EQ(buckets[i].start, std::get<0>(expected[i]));
        EXPECT_EQ(buckets[i].end, std::get<1>(expected[i]));
        EXPECT_LT(buckets[i].start, buckets[i].end);
        total += buckets[i].count;
    }
    EXPECT_EQ(total, values.size());
}

// The buckets handed out for drawing: each value recorded lies in exactly one, with the count
// of the values in it, and every bucket between the extremes is a power of two wide and starts
// at a multiple of its width (what lets the viewer merge them into bars without splitting one).
TEST(LogHistogram, BucketsHoldEveryValueAndArePowerOfTwoAligned) {
    std::mt19937_64 random(7);
    // Chosen for the places where bucket widths may change, 2048 and 2^20 = 1'048'576 with their
    // neighbours, and for the two ends of the range, which the checks on the first and last bucket
    // rely on.
    std::vector<std::int64_t> values{0,         1,  2047,  2048, 2049, 1'048'575,
                                     1'048'576, -3, -5000, kMax, kMin};
    for (int i = 0; i < 5000; ++i) {
        const int bits = static_cast<int>(random() % 50);
        // Keeps the top bits of the draw, giving a magnitude below 2^bits. The shift is split in
        // two because bits may be 0: a single shift by 64 is undefined, whereas 63 and then 1
        // gives 0.
        const auto magnitude = static_cast<std::int64_t>(random() >> (64 - bits - 1) >> 1);
        values.push_back(random() % 8 == 0 ? -magnitude : magnitude);
    }
    LogHistogram histogram;
    histogram.record(values.data(), values.size());
    const std::vector<LogHistogram::Bucket> buckets = histogram.buckets();
    // Has to hold before front() and back() are called, which are undefined on an empty vector.
    ASSERT_FALSE(buckets.empty());
    EXPECT_EQ(buckets.front().low, kMin);
    EXPECT_EQ(buckets.back().high, kMax);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        const LogHistogram::Bucket& bucket = buckets[i];
        SCOPED_TRACE(::testing::Message() << "[" << bucket.low << ", " << bucket.high << "]");
        ASSERT_LE(bucket.low, bucket.high);
        if (i > 0) {
            ASSERT_LT(buckets[i - 1].high, bucket.low) << "ascending, apart";
        }
        // Both ends are inclusive here, unlike the end of a LinearHistogram bucket. Duplicates
        // among the values count each time.
        const auto inside = std::count_if(values.begin(), values.end(), [&](std::int64_t v) {
            return v >= bucket.low && v <= bucket.high;
        });
        EXPECT_EQ(bucket.count, static_cast<std::uint64_t>(inside));
        total += bucket.count;
        // Leaves out the buckets at or below zero and the one that reaches kMax; the alignment is
        // checked for positive buckets only.
        if (bucket.low > 0 && bucket.high < kMax) {
            // The 1 is added because high belongs to the bucket. A power of two shares no bit with
            // the number below it: 8 & 7 is 0, while 6 & 5 is 4.
            const std::uint64_t width = static_cast<std::uint64_t>(bucket.high - bucket.low) + 1;
            EXPECT_EQ(width & (width - 1), 0u) << "a power of two";
            EXPECT_EQ(static_cast<std::uint64_t>(bucket.low) % width, 0u)
                << "starts at a multiple of it";
        }
    }
    // The buckets do not overlap, so a total equal to the number of values means that each value
    // lies in exactly one and none was lost.
    EXPECT_EQ(total, values.size());
    EXPECT_TRUE(LogHistogram().buckets().empty());
}

}  // namespace
}  // namespace quorl
