#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace quorl {

// The distribution of signed 64-bit values (nanoseconds here) in constant memory, precise to
// three significant digits: values below 2048 in magnitude are counted exactly, larger ones in
// buckets at most 1/1024 of their magnitude wide, so that a percentile read back (the middle
// of its bucket) lies within 0.05 % of the exact one, and is exact below 2048. The smallest and
// largest values are kept exactly beside the buckets. Four copies of about 900 KiB each,
// allocated once, touched only where values fall. Negative values (a clock stepped back) are
// counted like positive ones, mirrored.
//
// Used by one thread at a time; movable, not copyable; two histograms can be merged.
class LogHistogram {
  public:
    // Values below this magnitude have a bucket each: 2^11, the first power of two above
    // 2 * 10^3 (three significant digits, with room for a representative in the middle).
    static constexpr int kExactBits = 11;
    static constexpr std::uint64_t kExactLimit = std::uint64_t{1} << kExactBits;
    // Buckets per power of two above that.
    static constexpr std::uint64_t kSubBuckets = kExactLimit / 2;
    // Buckets for one sign: exact ones, then one run of kSubBuckets per power of two up to 2^64.
    static constexpr std::size_t kMagnitudeBuckets = (64 - kExactBits + 2) * kSubBuckets;

    LogHistogram();

    void record(std::int64_t value) {
        ++counts_[index_of(value)];
        ++count_;
        min_ = value < min_ ? value : min_;
        max_ = value > max_ ? value : max_;
    }
    // Records `count` values at once: the same as recording each, at a fraction of the cost
    // (the buckets are worked out four at a time).
    void record(const std::int64_t* values, std::size_t count);
    // The same, for values whose extremes the caller already knows.
    void record(const std::int64_t* values, std::size_t count, std::int64_t min, std::int64_t max);
    // Records values whose buckets (`index_of`) and extremes the caller already worked out.
    void record_buckets(const std::uint32_t* buckets, std::size_t count, std::int64_t min,
                        std::int64_t max);
    // Adds everything `other` counted.
    void merge(const LogHistogram& other);
    // Forgets every value, clearing only the buckets between the extremes (where values can
    // have fallen), so that one histogram serves many short distributions without clearing
    // or allocating megabytes for each.
    void clear();

    std::uint64_t count() const { return count_; }
    // Exact extremes; the histogram must not be empty.
    std::int64_t min() const { return min_; }
    std::int64_t max() const { return max_; }

    // The nearest-rank percentile: the smallest recorded value with at least `percent` % of
    // the values at or below it (`percent` in [0, 100]; 0 gives the minimum), as the middle of
    // its bucket kept within [min, max]. The histogram must not be empty.
    std::int64_t percentile(double percent) const;
    // The value of rank `rank` (1 = the smallest) in ascending order, read as `percentile`
    // reads it; `rank` is clamped to [1, count].
    std::int64_t value_at_rank(std::uint64_t rank) const;

    // A bucket that holds values: all of them lie in [low, high].
    struct Bucket {
        std::int64_t low;
        std::int64_t high;
        std::uint64_t count;
        bool operator==(const Bucket&) const = default;
    };
    // The buckets that hold values, in ascending order: a compact copy of the distribution
    // (a few thousand entries at most for a periodic task), for drawing it. Visits only the
    // buckets between the extremes.
    std::vector<Bucket> buckets() const;

    // Bucket of a value: ascending values have ascending indexes.
    static std::size_t index_of(std::int64_t value) {
        // Two's-complement sign folding: the magnitude, and an index mirrored below the middle
        // for negative values, without a branch.
        const std::uint64_t sign = static_cast<std::uint64_t>(value >> 63);  // 0 or all ones
        const std::uint64_t magnitude = (static_cast<std::uint64_t>(value) ^ sign) - sign;
        return kMagnitudeBuckets + (magnitude_index(magnitude) ^ static_cast<std::size_t>(sign));
    }

  private:
    static constexpr std::size_t kBucketCount = 2 * kMagnitudeBuckets;
    // Batches count value i into copy i % kLanes of the buckets, so that a run of values in one
    // bucket (a steady task's usual case) is four chains of increments, not one that waits on
    // each store. A bucket's count is the sum over the copies.
    static constexpr std::size_t kLanes = 4;
    // Values whose buckets a batch record works out before counting them.
    static constexpr std::size_t kRecordChunk = 512;

    // Magnitudes below 2^11 land in run 0 as themselves; from there each power of two 2^k
    // gets its own run of 1024 buckets, each 2^(k-10) wide: index run * 1024 + magnitude >> run.
    static int run_of(std::uint64_t magnitude) {
        return 63 - __builtin_clzll(magnitude | (kExactLimit - 1)) - (kExactBits - 1);
    }
    static std::size_t magnitude_index(std::uint64_t magnitude) {
        const int run = run_of(magnitude);
        return static_cast<std::size_t>(run) * kSubBuckets +
               static_cast<std::size_t>(magnitude >> run);
    }

    std::uint64_t count_at(std::size_t bucket) const {
        const std::uint64_t* counts = counts_.get() + bucket;
        return counts[0] + counts[kBucketCount] + counts[2 * kBucketCount] +
               counts[3 * kBucketCount];
    }

    // Zero pages from the system, so that only the buckets where values fall cost memory.
    struct Free {
        void operator()(std::uint64_t* p) const;
    };
    std::unique_ptr<std::uint64_t[], Free> counts_;
    std::uint64_t count_ = 0;
    std::int64_t min_ = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_ = std::numeric_limits<std::int64_t>::min();
};

// The rank of the `percent` percentile among `count` values by the nearest-rank rule: the
// smallest rank r with r >= percent / 100 * count, at least 1. A product that misses an integer
// only by the rounding of the decimal `percent` (99.9 is not exact in binary) counts as that
// integer.
std::uint64_t nearest_rank(double percent, std::uint64_t count);

}  // namespace quorl
