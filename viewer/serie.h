#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/parser.h"

namespace quorl {

// A run of consecutive points of one series, at full resolution.
struct SerieChunk {
    double x_start = 0.0;  // seconds
    double x_end = 0.0;    // seconds; for the last chunk, its last point's x
    std::vector<Point> points;
};

// One curve of one recording in one plot (the jitter or the up-time curve of a file). It
// prepares its samples for display once, when constructed: all of them in 120-second chunks,
// and a copy of at most 8000 points for the zoomed-out view. Afterwards only `display_name`
// and `weight` change, on the UI thread; the samples may be read from any thread.
// Always held through std::shared_ptr: the plot and the editor's entry share it.
class Serie {
public:
    static constexpr double kChunkSeconds = 120.0;
    static constexpr std::size_t kDisplayPoints = 8000;

    // Prepares `points` (ordered by x) and prints how long that took.
    Serie(std::string name, std::vector<Point> points, ImVec4 color);

    // The name a user sees: `display_name`, or `name` when that is empty.
    const std::string& shown_name() const { return display_name.empty() ? name : display_name; }
    // Shown name, a mark when its stream has a problem, "###" and the identity: the plots
    // identify the curve by it, so renaming it keeps its legend state.
    std::string item_label() const {
        return shown_name() + (stream_problem.empty() ? "" : " (!)") + "###" + (identity.empty() ? name : identity);
    }

    // Draws the points of [points, points + count) that lie in [low, high], plus one on each
    // side so the line reaches the edges, as one line item `label` (its `item_label()`, built
    // once per frame by the caller) of the current plot.
    void plot_range(const char* label, const Point* points, int count, double low, double high) const;

    ImVec4 color;
    std::string name;
    std::string display_name;
    std::int32_t weight = 0;
    // What tells this curve from every other in its plot: the file's path. Two files may hold
    // recordings of the same name (a copy, two runs started in one second).
    std::string identity;
    // Why the recording's stream did not end with its sentinel; empty when it did.
    std::string stream_problem;
    std::vector<SerieChunk> chunks;
    std::vector<Point> display_points;
    bool downsampled = false;
};

// The part of [points, points + count) that `plot_range` draws for [low, high]: the points in
// range plus one on each side. Empty (first == last) when there is nothing to draw.
struct Slice {
    const Point* first;
    const Point* last;
};
Slice visible_slice(const Point* points, int count, double low, double high);

// The preparation steps, exposed for tests and benchmarks.
std::vector<SerieChunk> make_chunks(const std::vector<Point>& points);
// Largest-Triangle-Three-Buckets: exactly `count` points of `points` (count >= 3) that keep
// its shape; all points when there are not more than `count`.
std::vector<Point> downsample(const std::vector<Point>& points, std::size_t count);

}  // namespace quorl
