#include "statistics.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace quorl {

namespace {

// Running values of one pass over samples.
struct Sums {
    double min = DBL_MAX;
    double max = -DBL_MAX;
    double sum = 0.0;
    double sum_of_squares = 0.0;
    std::size_t count = 0;
};

// The pass itself. The squares are summed with a fused multiply-add, which is a library call
// unless the processor has FMA; the FMA clone, picked at load time where it can run, makes it
// one instruction. Locals, not `sums`, carry the loop: the samples are doubles too, and the
// compiler would otherwise store every running value back in case a sample aliased it.
// (Sanitizer builds go without: their runtimes are not ready when load-time resolvers run.)
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
[[gnu::target_clones("fma", "default")]]
#endif
void accumulate(const Point* begin, const Point* end, Sums& sums) {
    double min = sums.min, max = sums.max, sum = sums.sum, sum_of_squares = sums.sum_of_squares;
    for (const Point* p = begin; p != end; ++p) {
        const double y = p->y;
        min = y < min ? y : min;
        max = y > max ? y : max;
        sum += y;
        sum_of_squares = std::fma(y, y, sum_of_squares);
    }
    sums = {min, max, sum, sum_of_squares, sums.count + static_cast<std::size_t>(end - begin)};
}

// One pass over the samples in range, in order.
class Accumulator {
public:
    void add(const Point* begin, const Point* end) { accumulate(begin, end, sums_); }

    Statistics result() const {
        Statistics s;
        if (sums_.count == 0) {
            return s;
        }
        const auto n = static_cast<double>(sums_.count);
        s.in_view = true;
        s.min = sums_.min;
        s.max = sums_.max;
        s.mean = sums_.sum / n;
        const double mean_square = sums_.sum_of_squares / n;
        s.rms = std::sqrt(mean_square);
        // Rounding can take the variance of identical values a hair below zero; a standard
        // deviation of real samples is never NaN.
        s.stddev = std::sqrt(std::max(0.0, std::fma(-s.mean, s.mean, mean_square)));
        return s;
    }

private:
    Sums sums_;
};

const Point* first_at_or_after(const SerieChunk& chunk, double x) {
    return std::lower_bound(chunk.points.data(), chunk.points.data() + chunk.points.size(), x,
                            [](const Point& p, double value) { return p.x < value; });
}

}  // namespace

Statistics compute_statistics(const Serie& serie, double x_min, double x_max) {
    const auto& chunks = serie.chunks;
    const auto q = std::upper_bound(chunks.begin(), chunks.end(), x_min,
                                    [](double x, const SerieChunk& c) { return x < c.x_end; });
    if (q == chunks.end()) {
        return {};
    }
    auto r = std::lower_bound(q, chunks.end(), x_max, [](const SerieChunk& c, double x) { return c.x_end < x; });
    if (r == chunks.end()) {
        r = chunks.end() - 1;
    }
    Accumulator sums;
    const Point* first = first_at_or_after(*q, x_min);
    if (q == r) {
        sums.add(first, std::max(first, first_at_or_after(*q, x_max)));
        return sums.result();
    }
    sums.add(first, q->points.data() + q->points.size());
    for (auto c = q + 1; c != r; ++c) {
        sums.add(c->points.data(), c->points.data() + c->points.size());
    }
    sums.add(r->points.data(), first_at_or_after(*r, x_max));
    return sums.result();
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
