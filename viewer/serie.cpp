#include "serie.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "plot/plot.h"

namespace quorl {

std::vector<SerieChunk> make_chunks(const std::vector<Point>& points) {
    std::vector<SerieChunk> chunks;
    if (points.empty()) {
        return chunks;
    }
    // Windows advance by repeated addition, so their bounds are the same wherever a series
    // is cut; the points are copied once each, a chunk at a time.
    double window_start = points.front().x;
    double window_end = window_start + Serie::kChunkSeconds;
    std::size_t first = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].x < window_end) {
            continue;
        }
        if (i > first) {
            chunks.push_back({window_start, window_end, {points.begin() + static_cast<std::ptrdiff_t>(first),
                                                         points.begin() + static_cast<std::ptrdiff_t>(i)}});
            first = i;
        }
        while (points[i].x >= window_end) {
            window_start = window_end;
            window_end += Serie::kChunkSeconds;
        }
    }
    chunks.push_back({window_start, points.back().x,
                      {points.begin() + static_cast<std::ptrdiff_t>(first), points.end()}});
    return chunks;
}

std::vector<Point> downsample(const std::vector<Point>& points, std::size_t count) {
    const std::size_t n = points.size();
    if (n <= count) {
        return points;
    }
    std::vector<Point> out;
    out.reserve(count);
    out.push_back(points.front());
    const std::size_t buckets = count - 2;
    const double every = static_cast<double>(n - 2) / static_cast<double>(buckets);
    const auto boundary = [every, n](std::size_t bucket) {
        return std::min(static_cast<std::size_t>(static_cast<double>(bucket) * every) + 1, n);
    };
    Point a = points.front();
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
        Point average = points.back();
        if (bucket + 1 < buckets) {
            const std::size_t begin = boundary(bucket + 1);
            const std::size_t end = boundary(bucket + 2);
            double sum_x = 0.0;
            double sum_y = 0.0;
            for (std::size_t j = begin; j < end; ++j) {
                sum_x += points[j].x;
                sum_y += points[j].y;
            }
            const auto length = static_cast<double>(end - begin);
            average = {sum_x / length, sum_y / length};
        }
        double largest = -1.0;
        std::size_t chosen = boundary(bucket);
        for (std::size_t j = boundary(bucket), end = boundary(bucket + 1); j < end; ++j) {
            const Point& p = points[j];
            const double area =
                std::fabs((a.x - average.x) * (p.y - a.y) - (a.x - p.x) * (average.y - a.y)) * 0.5;
            if (area > largest) {
                largest = area;
                chosen = j;
            }
        }
        a = points[chosen];
        out.push_back(a);
    }
    out.push_back(points.back());
    return out;
}

Serie::Serie(std::string name_, std::vector<Point> points, ImVec4 color_)
    : color(color_), name(std::move(name_)) {
    const auto started = std::chrono::steady_clock::now();
    chunks = make_chunks(points);
    display_points = downsample(points, kDisplayPoints);
    downsampled = display_points.size() != points.size();
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - started;
    std::printf("loaded in %f ms (%ld)\n", spent.count(), static_cast<long>(points.size()));
}

Slice visible_slice(const Point* points, int count, double low, double high) {
    const Point* begin = points;
    const Point* end = points + std::max(count, 0);
    const Point* first = std::lower_bound(begin, end, low, [](const Point& p, double x) { return p.x < x; });
    const Point* last = std::upper_bound(first, end, high, [](double x, const Point& p) { return x < p.x; });
    return {first == begin ? first : first - 1, last == end ? last : last + 1};
}

void Serie::plot_range(const char* label, const Point* points, int count, double low, double high) const {
    const Slice slice = visible_slice(points, count, low, high);
    const auto drawn = static_cast<int>(slice.last - slice.first);
    if (drawn <= 0) {
        return;
    }
    qplot::PlotLine(label, &slice.first->x, &slice.first->y, drawn, 0, 0, sizeof(Point));
}

}  // namespace quorl
