/*
 * Counts values in buckets that widen with magnitude and reads ranks and bucket lists back from
 * them. A batch is turned into bucket indexes chunk by chunk, and the increments are spread over
 * four copies of the counters, which the readers add up again. The exact extremes are shared state
 * that everything leans on: clearing, merging and reading start or end at their buckets, so they
 * must enclose every counted value.
 */
#include "analysis/log_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "analysis/series_kernels.h"

namespace quorl {

namespace {

// The magnitude of the smallest 64-bit value is 2^63, which has no positive signed 64-bit
// counterpart, so bounds are worked out wider and narrowed after clamping.
__extension__ typedef __int128 Wide;

// The magnitudes a bucket of one sign holds: [low, high].
struct MagnitudeRange {
    std::uint64_t low;
    std::uint64_t high;
};

// The inverse of `magnitude_index`. Index 3071 gives run 1 and sub 2047, hence the magnitudes 4094
// to 4095; index 2048 gives 2048 to 2049.
MagnitudeRange magnitude_range(std::size_t index) {
    if (index < LogHistogram::kExactLimit) {
        return {index, index};
    }
    // Run r holds the indexes [(r + 1) * 1024, (r + 2) * 1024), each 2^r wide.
    const std::size_t run = index / LogHistogram::kSubBuckets - 1;
    const std::uint64_t sub = index - run * LogHistogram::kSubBuckets;
    const std::uint64_t low = sub << run;
    return {low, low + ((std::uint64_t{1} << run) - 1)};
}

}  // namespace

// The counters come from `calloc`, so they must go back through `free` and not `delete[]`.
void LogHistogram::Free::operator()(std::uint64_t* p) const {
    std::free(p);
}

LogHistogram::LogHistogram()
    : counts_(
          static_cast<std::uint64_t*>(std::calloc(kLanes * kBucketCount, sizeof(std::uint64_t)))) {
    if (!counts_) {
        throw std::bad_alloc();
    }
}

void LogHistogram::clear() {
    if (count_ > 0) {
        // The old extremes locate the counters to wipe, so this has to happen before they are
        // reset below.
        const std::size_t first = index_of(min_);
        const std::size_t end = index_of(max_) + 1;
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            std::uint64_t* counts = counts_.get() + lane * kBucketCount;
            std::fill(counts + first, counts + end, std::uint64_t{0});
        }
    }
    count_ = 0;
    min_ = std::numeric_limits<std::int64_t>::max();
    max_ = std::numeric_limits<std::int64_t>::min();
}

void LogHistogram::record(const std::int64_t* values, std::size_t count) {
    if (count == 0) {
        return;
    }
    std::int64_t low = 0;
    std::int64_t high = 0;
    kernels::min_max(values, count, low, high);
    record(values, count, low, high);
}

// The extremes describe the whole array and are passed on with each chunk; taking the same minimum
// and maximum again changes nothing. With `count` 0 the loop does not run and the histogram stays
// as it was.
void LogHistogram::record(const std::int64_t* values, std::size_t count, std::int64_t min,
                          std::int64_t max) {
    std::uint32_t buckets[kRecordChunk];
    for (std::size_t done = 0; done < count; done += kRecordChunk) {
        const std::size_t chunk = std::min(count - done, kRecordChunk);
        kernels::buckets(values + done, chunk, buckets);
        record_buckets(buckets, chunk, min, max);
    }
}

// `min` and `max` must enclose all the values behind `buckets`. If they were too narrow, `clear`
// would leave counts behind and `merge` and `buckets` would pass over some.
void LogHistogram::record_buckets(const std::uint32_t* buckets, std::size_t count, std::int64_t min,
                                  std::int64_t max) {
    if (count == 0) {
        return;
    }
    count_ += count;
    min_ = std::min(min_, min);
    max_ = std::max(max_, max);
    static_assert(kLanes == 4, "one chain of increments per copy of the buckets");
    std::uint64_t* const lane0 = counts_.get();
    std::uint64_t* const lane1 = lane0 + kBucketCount;
    std::uint64_t* const lane2 = lane1 + kBucketCount;
    std::uint64_t* const lane3 = lane2 + kBucketCount;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        ++lane0[buckets[i]];
        ++lane1[buckets[i + 1]];
        ++lane2[buckets[i + 2]];
        ++lane3[buckets[i + 3]];
    }
    // The last one to three values may all go into the first copy, because `count_at` sums the
    // copies.
    for (; i < count; ++i) {
        ++lane0[buckets[i]];
    }
}

void LogHistogram::merge(const LogHistogram& other) {
    // An empty histogram has its extremes crossed, the minimum at the largest value and the
    // maximum at the smallest, so they name no range to walk.
    if (other.count_ == 0) {
        return;
    }
    // Only between the other's extremes, where its values fell, and only where it counted:
    // a page nobody wrote stays the system's zero page.
    const std::size_t first = index_of(other.min_);
    const std::size_t end = index_of(other.max_) + 1;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        const std::size_t offset = lane * kBucketCount;
        for (std::size_t i = offset + first; i < offset + end; ++i) {
            if (other.counts_[i] != 0) {
                counts_[i] += other.counts_[i];
            }
        }
    }
    count_ += other.count_;
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
}

std::int64_t LogHistogram::value_at_rank(std::uint64_t rank) const {
    // With no values the upper bound would be 0, below the lower one, which `std::clamp` does not
    // allow; hence the rule that the histogram must not be empty.
    rank = std::clamp<std::uint64_t>(rank, 1, count_);
    // The extremes are known exactly, and they are what the first and last ranks ask for.
    if (rank == 1) {
        return min_;
    }
    if (rank == count_) {
        return max_;
    }
    // Adds up counts in ascending order until they reach the rank: with buckets of 3, 5 and 2
    // values, rank 4 passes the first (3) and stops in the second (8).
    std::uint64_t seen = 0;
    // No bucket below the minimum's holds a value.
    std::size_t index = index_of(min_);
    for (; index < kBucketCount; ++index) {
        seen += count_at(index);
        if (seen >= rank) {
            break;
        }
    }
    Wide middle;
    if (index >= kMagnitudeBuckets) {
        const MagnitudeRange range = magnitude_range(index - kMagnitudeBuckets);
        middle = static_cast<Wide>(range.low) + static_cast<Wide>((range.high - range.low) / 2);
    } else {
        // Negative values are mirrored below the middle: -1 has index kMagnitudeBuckets - 2, which
        // this turns back into magnitude index 1.
        const MagnitudeRange range = magnitude_range(kMagnitudeBuckets - 1 - index);
        middle = -(static_cast<Wide>(range.low) + static_cast<Wide>((range.high - range.low) / 2));
    }
    // The value sought lies in the bucket and within the extremes, so the clamped middle is
    // never further from it than the middle itself.
    return static_cast<std::int64_t>(std::clamp<Wide>(middle, min_, max_));
}

std::vector<LogHistogram::Bucket> LogHistogram::buckets() const {
    std::vector<Bucket> out;
    if (count_ == 0) {
        return out;
    }
    const std::size_t last = index_of(max_);
    for (std::size_t index = index_of(min_); index <= last; ++index) {
        const std::uint64_t count = count_at(index);
        if (count == 0) {
            continue;
        }
        Wide low;
        Wide high;
        if (index >= kMagnitudeBuckets) {
            const MagnitudeRange range = magnitude_range(index - kMagnitudeBuckets);
            low = range.low;
            high = range.high;
        } else {
            // Mirroring swaps the ends: magnitudes 4094 to 4095 become the values -4095 to -4094.
            const MagnitudeRange range = magnitude_range(kMagnitudeBuckets - 1 - index);
            low = -static_cast<Wide>(range.high);
            high = -static_cast<Wide>(range.low);
        }
        // The extremes are exact; the buckets that hold them end there.
        out.push_back({static_cast<std::int64_t>(std::max<Wide>(low, min_)),
                       static_cast<std::int64_t>(std::min<Wide>(high, max_)), count});
    }
    return out;
}

std::int64_t LogHistogram::percentile(double percent) const {
    return value_at_rank(nearest_rank(percent, count_));
}

// Rounds up unless the product is an integer but for rounding error. 99.9 % of 1000 comes out
// slightly above 999, where rounding up alone would give 1000; the gap is within the tolerance of
// about 1e-10, so the rank is 999. 50 % of 5 is 2.5 and gives 3.
std::uint64_t nearest_rank(double percent, std::uint64_t count) {
    if (count == 0) {
        return 0;
    }
    const long double exact =
        static_cast<long double>(percent) / 100.0L * static_cast<long double>(count);
    const long double nearest = std::round(exact);
    const bool integral = std::fabs(exact - nearest) <= (nearest + 1.0L) * 1e-13L;
    const long double rank = integral ? nearest : std::ceil(exact);
    if (!(rank >= 1.0L)) {  // also NaN
        return 1;
    }
    // Compared before the conversion, since converting a floating-point value too large for the
    // integer type is undefined. A `percent` above 100 also ends at `count`.
    return rank >= static_cast<long double>(count) ? count : static_cast<std::uint64_t>(rank);
}

}  // namespace quorl
