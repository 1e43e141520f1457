#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/log_histogram.h"
#include "serie.h"

namespace quorl {

// Statistics of one series over one x range, in the series' y unit (milliseconds).
struct Statistics {
    bool in_view = false;  // some sample lies in the range; otherwise every value is 0
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double rms = 0.0;
    double stddev = 0.0;
    std::uint64_t count = 0;  // samples
    // The fields below were worked out (`add_distribution`); a computation asked for the
    // summary only leaves them 0.
    bool has_distribution = false;
    // From the distribution over the range: nearest-rank percentiles (within 0.05 %), the
    // samples above the serie's over limit.
    double p50 = 0.0;
    double p99 = 0.0;
    double p999 = 0.0;
    double p9999 = 0.0;
    std::uint64_t over = 0;
    // The same pass's histogram, as its buckets that hold samples (values in ns, ascending):
    // what the Histogram tab draws.
    std::vector<LogHistogram::Bucket> distribution;
};

// What one computation produced: the series it was computed for, with one entry each. The
// series are held, not borrowed, so results can be matched to series by identity whatever
// the plot did to its list meanwhile.
struct StatisticsResult {
    std::vector<std::shared_ptr<Serie>> series;
    std::vector<Statistics> stats;
};

// Statistics of `serie`'s samples with x in [x_min, x_max) seconds, from its pyramid: whole
// blocks inside the range and the samples at its two edges.
Statistics compute_statistics(const Serie& serie, double x_min, double x_max);

// Whether a computation works out the distribution too: a pass over every sample in the range,
// where the summary reads a few blocks of the pyramid. Only the sidebar and the Histogram tab
// show it.
enum class Distribution { Skip, Include };

// Adds to `stats` the count, percentiles, overruns and distribution of the samples with x in
// [x_min, x_max): one pass over them, counted in `histogram` (cleared first), which a caller
// reuses across series so that each does not allocate and clear megabytes of its own.
void add_distribution(const Serie& serie, double x_min, double x_max, Statistics& stats,
                      LogHistogram& histogram);

// `compute_statistics`, and `add_distribution` unless skipped, for each series, in order. Runs on
// a worker thread; it reads only the series' samples, which never change after construction.
StatisticsResult compute_statistics(std::vector<std::shared_ptr<Serie>> series, double x_min,
                                    double x_max,
                                    Distribution distribution = Distribution::Include);

}  // namespace quorl
