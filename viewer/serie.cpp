#include "serie.h"
#include "core/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quorl {

namespace {

// Owns the samples of a curve made from points.
struct PointStorage {
    std::vector<std::int64_t> x;
    std::vector<std::int64_t> y;
};

std::int64_t to_ns(double value, double scale) { return static_cast<std::int64_t>(std::llround(value * scale)); }

// The least whole number at or above `value`, which lies within int64's range: std::ceil is a
// library call on the baseline x86-64 instruction set, made once a column of every curve.
std::int64_t ceil_to_int64(double value) {
    const auto truncated = static_cast<std::int64_t>(value);
    return truncated + (static_cast<double>(truncated) < value ? 1 : 0);
}

// Takes the samples from `from` on whose x (ordered) lies before `boundary`, up to `end`, into
// `found`; returns the first one left. `value_at(i)` is sample i. The column's end is found
// from a guess of its length, `guess`: where samples come at a steady rate, as a periodic
// task's do, the guess is right or one short, and the branches that correct it are nearly
// always predicted, where a loop that stops at the first sample beyond the column mispredicts
// its end at every column, and only once that sample is read.
template <typename ValueAt>
std::size_t read_extremes(const std::int64_t* x, std::size_t from, std::size_t end,
                          std::int64_t boundary, std::size_t guess, ValueAt value_at,
                          SampleExtremes& found) {
    std::size_t to = std::min(from + guess, end);
    while (to < end && x[to] < boundary) {
        ++to;
    }
    while (to > from && x[to - 1] >= boundary) {
        --to;
    }
    for (std::size_t i = from; i < to; ++i) {
        const std::int64_t value = value_at(i);
        found.min = value < found.min ? value : found.min;
        found.max = value > found.max ? value : found.max;
    }
    return to;
}

}  // namespace

Serie::Serie(std::string name_, std::shared_ptr<const void> storage, const std::int64_t* x, const std::int64_t* y,
             std::size_t count, ImVec4 color_)
    : color(color_), name(std::move(name_)), storage_(std::move(storage)), x_(x), y_(y), count_(count) {}

Serie::Serie(std::string name_, const std::vector<Point>& points, ImVec4 color_)
    : color(color_), name(std::move(name_)) {
    auto storage = std::make_shared<PointStorage>();
    storage->x.reserve(points.size());
    storage->y.reserve(points.size());
    for (const Point& p : points) {
        storage->x.push_back(to_ns(p.x, 1e9));
        storage->y.push_back(to_ns(p.y, 1e6));
    }
    x_ = storage->x.data();
    y_ = storage->y.data();
    count_ = points.size();
    storage_ = std::move(storage);
    build_pyramid();
}

std::shared_ptr<Serie> Serie::jitter(std::string name, std::shared_ptr<const CycleTable> table, std::size_t cycles,
                                     SamplePyramid pyramid) {
    const std::size_t count = cycles == 0 ? 0 : cycles - 1;
    const std::int64_t* x = cycles == 0 ? nullptr : table->starts.data() + 1;
    auto serie = std::shared_ptr<Serie>(
        new Serie(std::move(name), std::move(table), x, nullptr, count, ImVec4{}));
    serie->pyramid_ = std::move(pyramid);
    return serie;
}

std::shared_ptr<Serie> Serie::up_time(std::string name, std::shared_ptr<const CycleTable> table, std::size_t cycles,
                                      std::size_t ups, SamplePyramid pyramid) {
    const std::int64_t* starts = table->starts.data();
    const std::int64_t* up_times = table->ups.data();
    auto serie = std::shared_ptr<Serie>(new Serie(std::move(name), std::move(table), starts,
                                                  up_times, std::min(cycles, ups), ImVec4{}));
    serie->pyramid_ = std::move(pyramid);
    return serie;
}

std::shared_ptr<Serie> Serie::jitter(std::string name, std::shared_ptr<const CycleTable> table, ImVec4 color) {
    const std::size_t cycles = table->starts.size();
    auto serie = jitter(std::move(name), std::move(table), cycles, {});
    serie->color = color;
    serie->build_pyramid();
    return serie;
}

std::shared_ptr<Serie> Serie::up_time(std::string name, std::shared_ptr<const CycleTable> table, ImVec4 color) {
    const std::size_t cycles = table->starts.size();
    const std::size_t ups = table->ups.size();
    auto serie = up_time(std::move(name), std::move(table), cycles, ups, {});
    serie->color = color;
    serie->build_pyramid();
    return serie;
}

void Serie::build_pyramid() {
    const auto started = std::chrono::steady_clock::now();
    pyramid_ = SamplePyramid(count_, [this](std::size_t i) { return y_ns(i); });
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - started;
    log_message("loaded in %f ms (%ld)\n", spent.count(), static_cast<long>(count_));
}

std::size_t Serie::first_at_or_after(std::int64_t x, std::size_t from) const {
    return static_cast<std::size_t>(std::lower_bound(x_ + std::min(from, count_), x_ + count_, x) - x_);
}


SampleSummary Serie::summarize(std::size_t first, std::size_t last) const {
    return pyramid_.summarize(first, std::min(last, count_), [this](std::size_t i) { return y_ns(i); });
}

std::size_t Serie::first_at_or_after_seconds(double seconds, std::size_t from) const {
    return first_at_or_after(static_cast<std::int64_t>(std::ceil(std::clamp(seconds * 1e9, -9.2e18, 9.2e18))), from);
}

std::size_t Serie::first_at_or_after_near(std::int64_t x, std::size_t guess, std::size_t from, std::size_t to) const {
    to = std::min(to, count_);
    from = std::min(from, to);
    const std::size_t g = std::clamp(guess, from, to);
    // Galloping from the guess: a few probes near it where the samples are evenly spaced,
    // instead of a bisection whose first probes miss the cache on every column.
    std::size_t bound = 1;
    if (g < to && x_[g] < x) {
        while (g + bound < to && x_[g + bound] < x) {
            bound *= 2;
        }
        return static_cast<std::size_t>(
            std::lower_bound(x_ + g + bound / 2 + 1, x_ + std::min(g + bound, to), x) - x_);
    }
    while (g >= from + bound && x_[g - bound] >= x) {
        bound *= 2;
    }
    const std::size_t start = g >= from + bound ? g - bound + 1 : from;
    return static_cast<std::size_t>(std::lower_bound(x_ + start, x_ + (g - bound / 2), x) - x_);
}

SampleExtremes Serie::extremes(std::size_t first, std::size_t last) const {
    return pyramid_.extremes(first, std::min(last, count_), [this](std::size_t i) { return y_ns(i); });
}

bool Serie::view_points(double low, double high, int columns, std::vector<Point>& out) const {
    out.clear();
    if (count_ == 0 || !(high >= low)) {
        return false;
    }
    // Bounds beyond what int64 ns can hold clamp to the ends of the curve.
    const double low_ns = std::clamp(low * 1e9, -9.2e18, 9.2e18);
    const double high_ns = std::clamp(high * 1e9, -9.2e18, 9.2e18);
    const std::size_t begin = first_at_or_after_seconds(low);
    const std::size_t end = static_cast<std::size_t>(
        std::upper_bound(x_ + begin, x_ + count_, static_cast<std::int64_t>(std::floor(high_ns))) - x_);
    const std::size_t first = begin > 0 ? begin - 1 : 0;
    const std::size_t last = end < count_ ? end + 1 : count_;
    columns = std::max(columns, 1);

    if (last - first <= 2 * static_cast<std::size_t>(columns)) {
        out.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            out.push_back(point(i));
        }
        return false;
    }

    // Written through a pointer, then cut to what was written: a push_back per point costs
    // more than the rest of the column for hundreds of curves a frame.
    out.resize(2 * static_cast<std::size_t>(columns) + 2);
    Point* next = out.data();
    if (first < begin) {
        *next++ = point(first);
    }
    const double width = (high_ns - low_ns) / columns;
    const std::size_t per_column = (end - begin) / static_cast<std::size_t>(columns);
    // A few dozen samples a column are cheaper to read one by one, finding the column's end on
    // the way, than to look up in the pyramid: hundreds of curves are drawn so every frame.
    constexpr std::size_t kMostReadPerColumn = 64;
    const bool read_samples = per_column <= kMostReadPerColumn;
    const std::int64_t* const x = x_;
    const std::int64_t* const y = y_;
    std::size_t from = begin;
    for (int c = 0; c < columns && from < end; ++c) {
        const std::int64_t boundary = c + 1 == columns ? std::numeric_limits<std::int64_t>::max()
                                                       : ceil_to_int64(low_ns + width * (c + 1));
        std::size_t to = from;
        SampleExtremes summary;
        if (read_samples) {
            to = y == nullptr ? read_extremes(
                                    x, from, end, boundary, per_column,
                                    [x](std::size_t i) { return x[i] - x[i - 1]; }, summary)
                              : read_extremes(
                                    x, from, end, boundary, per_column,
                                    [y](std::size_t i) { return y[i]; }, summary);
        } else {
            to = c + 1 == columns ? end
                                  : first_at_or_after_near(boundary, from + per_column, from, end);
            if (to - from > 2) {
                summary = extremes(from, to);
            }
        }
        if (to == from) {
            continue;
        }
        if (to - from <= 2) {
            for (std::size_t i = from; i < to; ++i) {
                *next++ = point(i);
            }
        } else {
            const double middle =
                (static_cast<double>(x[from]) + static_cast<double>(x[to - 1])) / 2e9;
            const double min = static_cast<double>(summary.min) / 1e6;
            const double max = static_cast<double>(summary.max) / 1e6;
            // The extreme nearer the line so far first: the vertical stroke then adds no
            // diagonal across the column.
            const bool min_first =
                next == out.data() || std::fabs(next[-1].y - min) <= std::fabs(next[-1].y - max);
            next[0] = {middle, min_first ? min : max};
            next[1] = {middle, min_first ? max : min};
            next += 2;
        }
        from = to;
    }
    if (end < last) {
        *next++ = point(end);
    }
    out.resize(static_cast<std::size_t>(next - out.data()));
    return true;
}

}  // namespace quorl
