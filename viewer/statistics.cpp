#include "statistics.h"

#include <algorithm>
#include <cmath>

namespace quorl {

Statistics compute_statistics(const Serie& serie, double x_min, double x_max) {
    // [x_min, x_max) in seconds, as whole nanoseconds: the first sample at or after each.
    auto index_of = [&serie](double seconds) {
        const double ns = std::ceil(std::clamp(seconds * 1e9, -9.2e18, 9.2e18));
        return serie.first_at_or_after(static_cast<std::int64_t>(ns));
    };
    const std::size_t first = index_of(x_min);
    const std::size_t last = std::max(first, index_of(x_max));
    const SampleSummary summary = serie.summarize(first, last);
    Statistics s;
    if (summary.count == 0) {
        return s;
    }
    s.in_view = true;
    s.min = static_cast<double>(summary.min) / 1e6;
    s.max = static_cast<double>(summary.max) / 1e6;
    s.mean = summary.mean / 1e6;
    s.rms = std::sqrt(summary.mean_square()) / 1e6;
    s.stddev = std::sqrt(std::max(0.0, summary.variance())) / 1e6;
    return s;
}

StatisticsResult compute_statistics(std::vector<std::shared_ptr<Serie>> series, double x_min, double x_max) {
    StatisticsResult result;
    result.stats.reserve(series.size());
    for (const auto& serie : series) {
        result.stats.push_back(compute_statistics(*serie, x_min, x_max));
    }
    result.series = std::move(series);
    return result;
}

}  // namespace quorl
