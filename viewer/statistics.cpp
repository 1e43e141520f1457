#include "statistics.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>

namespace quorl {

namespace {

// The samples with x in [x_min, x_max) seconds, as whole nanoseconds: from the first at or
// after x_min to the first at or after x_max.
std::pair<std::size_t, std::size_t> index_range(const Serie& serie, double x_min, double x_max) {
    const std::size_t first = serie.first_at_or_after_seconds(x_min);
    return {first, std::max(first, serie.first_at_or_after_seconds(x_max))};
}

}  // namespace

void add_distribution(const Serie& serie, double x_min, double x_max, Statistics& stats,
                      LogHistogram& histogram) {
    stats.has_distribution = true;
    const auto [first, last] = index_range(serie, x_min, x_max);
    if (first == last) {
        return;
    }
    histogram.clear();
    // The pyramid knows the extremes of the range, so the blocks need no pass for theirs.
    const SampleExtremes extremes = serie.extremes(first, last);
    std::uint64_t over = 0;
    // In blocks, so that the histogram works out the buckets of many values at once.
    std::int64_t block[1024];
    for (std::size_t at = first; at < last;) {
        const std::size_t n = std::min(std::size(block), last - at);
        for (std::size_t j = 0; j < n; ++j) {
            block[j] = serie.y_ns(at + j);
            over += serie.over_limit_ns > 0 && block[j] > serie.over_limit_ns ? 1 : 0;
        }
        histogram.record(block, n, extremes.min, extremes.max);
        at += n;
    }
    stats.count = histogram.count();
    stats.p50 = static_cast<double>(histogram.percentile(50.0)) / 1e6;
    stats.p99 = static_cast<double>(histogram.percentile(99.0)) / 1e6;
    stats.p999 = static_cast<double>(histogram.percentile(99.9)) / 1e6;
    stats.p9999 = static_cast<double>(histogram.percentile(99.99)) / 1e6;
    stats.over = over;
    stats.distribution = histogram.buckets();
}

Statistics compute_statistics(const Serie& serie, double x_min, double x_max) {
    const auto [first, last] = index_range(serie, x_min, x_max);
    const SampleSummary summary = serie.summarize(first, last);
    Statistics s;
    if (summary.count == 0) {
        return s;
    }
    s.in_view = true;
    s.count = summary.count;
    s.min = static_cast<double>(summary.min) / 1e6;
    s.max = static_cast<double>(summary.max) / 1e6;
    s.mean = summary.mean / 1e6;
    s.rms = std::sqrt(summary.mean_square()) / 1e6;
    s.stddev = std::sqrt(std::max(0.0, summary.variance())) / 1e6;
    return s;
}

StatisticsResult compute_statistics(std::vector<std::shared_ptr<Serie>> series, double x_min,
                                    double x_max, Distribution distribution) {
    StatisticsResult result;
    result.stats.reserve(series.size());
    std::optional<LogHistogram> histogram;  // megabytes of address space: only when it counts
    for (const auto& serie : series) {
        result.stats.push_back(compute_statistics(*serie, x_min, x_max));
        if (distribution == Distribution::Include) {
            add_distribution(*serie, x_min, x_max, result.stats.back(),
                             histogram ? *histogram : histogram.emplace());
        }
    }
    result.series = std::move(series);
    return result;
}

}  // namespace quorl
