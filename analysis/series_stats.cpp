#include "analysis/series_stats.h"

#include <algorithm>
#include <cmath>

#include "analysis/series_kernels.h"
#include "core/byte_order.h"

namespace quorl {

void SeriesStats::add(const std::int64_t* values, const std::int64_t* at, std::size_t count) {
    for (std::size_t done = 0; done < count; done += kChunk) {
        add_chunk(values + done, at + done, std::min(kChunk, count - done));
    }
}

void SeriesStats::add_chunk(const std::int64_t* values, const std::int64_t* at, std::size_t count) {
    if (count == 0) {
        return;
    }
    // One pass for the extremes, the buckets, the counts above the limits, and sums around the
    // first value, which are exact when the values lie close together (the common case); the
    // extremes tell whether they do.
    std::uint32_t buckets[kChunk];
    const kernels::BatchFigures figures =
        kernels::extremes_sums_and_buckets(values, count, values[0], limits_, buckets);
    take(figures, values[0], buckets, count, values, at);
}

void SeriesStats::add_figured(const kernels::BatchFigures& figures, std::int64_t pivot,
                              const std::uint32_t* buckets, std::size_t count,
                              const std::function<void(std::int64_t*, std::int64_t*)>& fill) {
    if (count == 0) {
        return;
    }
    if (!needs_values(figures)) {
        take(figures, pivot, buckets, count, nullptr, nullptr);
        return;
    }
    scratch_values_.resize(kChunk);
    scratch_at_.resize(kChunk);
    fill(scratch_values_.data(), scratch_at_.data());
    take(figures, pivot, buckets, count, scratch_values_.data(), scratch_at_.data());
}

bool SeriesStats::needs_values(const kernels::BatchFigures& figures) const {
    return histogram_.count() == 0 || figures.high > histogram_.max() || !narrow(figures);
}

bool SeriesStats::narrow(const kernels::BatchFigures& figures) {
    return figures.low > -kSmall && figures.high < kSmall &&
           static_cast<std::uint64_t>(figures.high - figures.low) < kNarrowSpread;
}

void SeriesStats::take(const kernels::BatchFigures& figures, std::int64_t pivot,
                       const std::uint32_t* buckets, std::size_t count, const std::int64_t* values,
                       const std::int64_t* at) {
    const std::int64_t low = figures.low;
    const std::int64_t high = figures.high;
    const std::int64_t s1 = figures.sum;
    const std::uint64_t s2 = figures.squares;
    above_[0] += figures.above[0];
    above_[1] += figures.above[1];
    if (histogram_.count() == 0 || high > histogram_.max()) {
        std::size_t first = 0;
        while (values[first] != high) {
            ++first;
        }
        max_at_ = at[first];
        max_part_ = part_;
    }
    histogram_.record_buckets(buckets, count, low, high);

    if (narrow(figures)) {
        // sum v = s1 + n pivot, sum v^2 = s2 + 2 pivot s1 + n pivot^2, all exact.
        const Wide n = static_cast<Wide>(count);
        sum_ += static_cast<Wide>(s1) + n * pivot;
        squares_.add(static_cast<UnsignedWide>(
            static_cast<Wide>(s2) + 2 * static_cast<Wide>(pivot) * s1 + n * pivot * pivot));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t value = values[i];
        const UnsignedWide magnitude =
            value < 0 ? -static_cast<UnsignedWide>(value) : static_cast<UnsignedWide>(value);
        sum_ += value;
        squares_.add(magnitude * magnitude);  // below 2^126
    }
}

void SeriesStats::merge(const SeriesStats& other) {
    if (other.count() == 0) {
        return;
    }
    if (count() == 0 || other.histogram_.max() > histogram_.max() ||
        (other.histogram_.max() == histogram_.max() && other.max_part_ < max_part_)) {
        max_at_ = other.max_at_;
        max_part_ = other.max_part_;
    }
    histogram_.merge(other.histogram_);
    above_[0] += other.above_[0];
    above_[1] += other.above_[1];
    sum_ += other.sum_;
    squares_.add(other.squares_);
}

namespace {

__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UnsignedWide;

// Count, mean and sum of squared deviations of a group of values.
struct Moments {
    long double count = 0.0L;
    long double mean = 0.0L;
    long double m2 = 0.0L;
};

// The moments of n values (each below 2^63 in magnitude) from the exact sums of the values and
// of their squares (`high` 2^128 + `low`). The squared deviations are S2 - S1^2 / n; with
// S1 = q n + r (|r| < n, q and r of S1's sign) that is S2 - q^2 n - 2 q r - r^2 / n, where only
// the last term is not an integer: the rest, the sum of (v - q)^2, is worked out exactly in
// 256 bits (q^2 n takes up to 190 of them, 2 q r up to 128), so no large difference loses
// digits.
Moments exact_moments(std::uint64_t n, Wide sum, UnsignedWide low, UnsignedWide high) {
    if (n == 0) {
        return {};
    }
    const Wide q = sum / static_cast<Wide>(n);
    const Wide r = sum - q * static_cast<Wide>(n);
    const UnsignedWide q_magnitude = static_cast<UnsignedWide>(q < 0 ? -q : q);
    const UnsignedWide r_magnitude = static_cast<UnsignedWide>(r < 0 ? -r : r);
    // q^2 n = (a1 2^64 + a0) n, with a = q^2 below 2^126.
    constexpr int kHalf = 64;
    const UnsignedWide a = q_magnitude * q_magnitude;
    const UnsignedWide below = static_cast<UnsignedWide>(static_cast<std::uint64_t>(a)) * n;
    const UnsignedWide above = (a >> kHalf) * n;
    UnsignedWide product_low = below + (above << kHalf);
    UnsignedWide product_high = (above >> kHalf) + (product_low < below ? 1 : 0);
    const UnsignedWide cross = 2 * q_magnitude * r_magnitude;
    product_low += cross;
    product_high += product_low < cross ? 1 : 0;
    const UnsignedWide whole_low = low - product_low;
    const UnsignedWide whole_high = high - product_high - (low < product_low ? 1 : 0);
    const long double whole = std::ldexp(static_cast<long double>(whole_high), 2 * kHalf) +
                              static_cast<long double>(whole_low);
    const long double r_value = static_cast<long double>(r);
    const long double count = static_cast<long double>(n);
    const long double m2 = whole - r_value * r_value / count;
    return {count, static_cast<long double>(q) + r_value / count, m2 > 0.0L ? m2 : 0.0L};
}

}  // namespace

double SeriesStats::mean() const {
    return static_cast<double>(exact_moments(count(), sum_, squares_.low, squares_.high).mean);
}

double SeriesStats::stddev() const {
    const Moments all = exact_moments(count(), sum_, squares_.low, squares_.high);
    return all.count == 0.0L ? 0.0 : static_cast<double>(std::sqrt(all.m2 / all.count));
}

SeriesSummary SeriesStats::summary(std::int64_t origin, const std::vector<double>& extra) const {
    SeriesSummary summary;
    summary.count = count();
    if (summary.count == 0) {
        return summary;
    }
    summary.min = histogram_.min();
    summary.max = histogram_.max();
    summary.max_at = wrapping_sub(max_at_, origin);
    summary.mean = mean();
    summary.stddev = stddev();
    for (std::size_t i = 0; i < kSummaryPercentiles.size(); ++i) {
        summary.percentiles[i] = histogram_.percentile(kSummaryPercentiles[i]);
    }
    for (const double percent : extra) {
        summary.extra.push_back(histogram_.percentile(percent));
    }
    return summary;
}

}  // namespace quorl
