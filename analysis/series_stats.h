#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "analysis/log_histogram.h"
#include "analysis/series_kernels.h"

namespace quorl {

// The percentiles every summary reports, and their names in reports.
inline constexpr std::array<double, 5> kSummaryPercentiles{50.0, 90.0, 99.0, 99.9, 99.99};
inline constexpr std::array<const char*, 5> kSummaryPercentileNames{"p50", "p90", "p99", "p99.9",
                                                                    "p99.99"};

// The figures of one series of a recording (jitter or up time), in nanoseconds.
struct SeriesSummary {
    std::uint64_t count = 0;  // every other field is 0 when this is
    std::int64_t min = 0;
    std::int64_t max = 0;
    // When the maximum happened (its first occurrence): the start of its cycle, in ns since
    // the recording's start.
    std::int64_t max_at = 0;
    double mean = 0.0;
    // Population standard deviation (divided by the count, not by count - 1): the series is
    // the whole recording, not a sample of it.
    double stddev = 0.0;
    // Nearest-rank percentiles, in the order of kSummaryPercentiles; each within 0.1 % (or
    // 1 ns) of the exact value.
    std::array<std::int64_t, kSummaryPercentiles.size()> percentiles{};
    // Further percentiles a caller asked for, in the order asked.
    std::vector<std::int64_t> extra;
};

// Collects the figures of one series value by value, in constant memory: the exact count,
// extremes, mean and standard deviation, and a LogHistogram for the percentiles.
//
// The mean and the deviation come from exact integer sums of the values (128-bit) and of
// their squares (256-bit), so neither rounding nor the order of the values changes them, nor
// how the series was split between threads and merged, and they cost no division per value.
// A plain value, used by one thread at a time.
class SeriesStats {
  public:
    // Adds `count` values in order; `at[i]` is the time of `values[i]`, kept for the maximum.
    void add(const std::int64_t* values, const std::int64_t* at, std::size_t count);
    void add(std::int64_t value, std::int64_t at) { add(&value, &at, 1); }

    // Values added from here on belong to part `part` of the series (0 until set): parts
    // analysed apart keep their order when merged, so that of equal maxima the one of the
    // earliest part counts as the first.
    void set_part(std::uint64_t part) { part_ = part; }
    // Adds every value `other` took, as if they had been added here too.
    void merge(const SeriesStats& other);

    // Values a batch of `add_figured` holds at most.
    static constexpr std::size_t kChunk = 4096;
    // Adds `count` values (1 to kChunk) in order from what kernels::cycle_figures worked out
    // for them: their figures around `pivot`, the first of them, with `limits()`, and their
    // buckets. `fill(values, at)` writes the values and their times as `add` takes them; it is
    // called only for the few batches whose values are needed (a new maximum, values far apart).
    void add_figured(const kernels::BatchFigures& figures, std::int64_t pivot,
                     const std::uint32_t* buckets, std::size_t count,
                     const std::function<void(std::int64_t*, std::int64_t*)>& fill);

    // Values above `limit` are counted from here on (by `above(which)`, `which` 0 or 1); the
    // largest int64 counts none. Both start at none.
    void set_limit(std::size_t which, std::int64_t limit) { limits_[which] = limit; }
    std::uint64_t above(std::size_t which) const { return above_[which]; }
    const kernels::Limits& limits() const { return limits_; }

    std::uint64_t count() const { return histogram_.count(); }
    const LogHistogram& histogram() const { return histogram_; }
    // Absolute time (as passed to `add`) of the first maximum.
    std::int64_t max_at() const { return max_at_; }
    double mean() const;
    double stddev() const;

    // Every figure, and the percentiles `extra` besides; `origin` is subtracted from the time
    // of the maximum.
    SeriesSummary summary(std::int64_t origin, const std::vector<double>& extra = {}) const;

  private:
    __extension__ typedef __int128 Wide;
    __extension__ typedef unsigned __int128 UnsignedWide;
    // Values a batch adds with 64-bit sums: below 2^40 in magnitude, and squares of their
    // distances from the batch's least value below 2^50, kChunk of them below 2^62.
    static constexpr std::int64_t kSmall = std::int64_t{1} << 40;
    static constexpr std::uint64_t kNarrowSpread = std::uint64_t{1} << 25;

    void add_chunk(const std::int64_t* values, const std::int64_t* at, std::size_t count);
    // Whether `take` needs the values of a batch with these figures.
    bool needs_values(const kernels::BatchFigures& figures) const;
    // Whether the sums of `figures` are exact (see kNarrowSpread).
    static bool narrow(const kernels::BatchFigures& figures);
    // Adds a batch from its figures and buckets; `values` and `at` may be null where
    // `needs_values` says so.
    void take(const kernels::BatchFigures& figures, std::int64_t pivot,
              const std::uint32_t* buckets, std::size_t count, const std::int64_t* values,
              const std::int64_t* at);

    LogHistogram histogram_;
    std::int64_t max_at_ = 0;
    kernels::Limits limits_{std::numeric_limits<std::int64_t>::max(),
                            std::numeric_limits<std::int64_t>::max()};
    std::array<std::uint64_t, 2> above_{};
    std::uint64_t part_ = 0;
    std::uint64_t max_part_ = 0;
    // An unsigned 256-bit sum: the squares of values of any size.
    struct Squares256 {
        UnsignedWide low = 0;
        UnsignedWide high = 0;
        void add(UnsignedWide value) {
            low += value;
            high += low < value ? 1 : 0;
        }
        void add(const Squares256& other) {
            add(other.low);
            high += other.high;
        }
    };
    Wide sum_ = 0;
    Squares256 squares_;
    // The values of a batch added from its figures, for the batches that need them.
    std::vector<std::int64_t> scratch_values_;
    std::vector<std::int64_t> scratch_at_;
};

}  // namespace quorl
