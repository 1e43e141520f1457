#pragma once

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/metadata_footer.h"
#include "core/parser.h"
#include "sample_pyramid.h"

namespace quorl {

// The cycles of one recording, shared by its two curves: each cycle's start in ns since the
// recording's start, and the up time of every cycle that ended (all but perhaps the last).
// 16 bytes a cycle, 8 a tick: the jitter is the difference of two starts and is not stored.
// A table of a file that is still being written grows behind the curves made of it, which
// read only the cycles they were made with (see RecordingCurves).
struct CycleTable {
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> ups;
    // What the stream declared last; 0 and false when it declared nothing.
    std::int64_t period_ns = 0;
    std::int32_t priority = 0;
    bool has_priority = false;
};

// One curve of one recording in one plot (the jitter or the up-time curve of a file): its
// samples, x in ns since the recording's start (ordered), y in ns, read where they are kept,
// and a pyramid of their summaries from which any view is drawn and summarised at a cost
// that depends on the plot's width, not on the samples in view. Afterwards only `metadata`
// and `color` change, on the UI thread; the samples may be read from any thread. Always held
// through std::shared_ptr: the plot and the editor's entry share it.
class Serie {
public:
    // At each cycle start after the first, the time since the previous start.
    static std::shared_ptr<Serie> jitter(std::string name, std::shared_ptr<const CycleTable> table, ImVec4 color);
    // At each cycle start, the time to that cycle's end.
    static std::shared_ptr<Serie> up_time(std::string name, std::shared_ptr<const CycleTable> table, ImVec4 color);
    // The same over the first `cycles` starts and ups of a table that may grow behind them,
    // with a pyramid already made of the curve's samples (see RecordingCurves).
    static std::shared_ptr<Serie> jitter(std::string name, std::shared_ptr<const CycleTable> table, std::size_t cycles,
                                         SamplePyramid pyramid);
    static std::shared_ptr<Serie> up_time(std::string name, std::shared_ptr<const CycleTable> table,
                                          std::size_t cycles, std::size_t ups, SamplePyramid pyramid);
    // Points with x in seconds (ordered) and y in milliseconds, kept at nanosecond resolution.
    Serie(std::string name, const std::vector<Point>& points, ImVec4 color);

    std::size_t size() const { return count_; }
    std::int64_t x_ns(std::size_t i) const { return x_[i]; }
    std::int64_t y_ns(std::size_t i) const { return y_ != nullptr ? y_[i] : x_[i] - x_[i - 1]; }
    // In the plots' units: seconds and milliseconds.
    Point point(std::size_t i) const {
        return {static_cast<double>(x_ns(i)) / 1e9, static_cast<double>(y_ns(i)) / 1e6};
    }
    // The first sample at or after `x` ns, in [from, size()].
    std::size_t first_at_or_after(std::int64_t x, std::size_t from = 0) const;
    // The first sample at or after `seconds` on the time axis (whole nanoseconds, rounded up;
    // times beyond what they can hold clamp to the ends).
    std::size_t first_at_or_after_seconds(double seconds, std::size_t from = 0) const;
    // The same among [from, to): `to` when none is; searched outwards from `guess`.
    std::size_t first_at_or_after_near(std::int64_t x, std::size_t guess, std::size_t from, std::size_t to) const;
    // Count, extremes and sums of the samples [first, last).
    SampleSummary summarize(std::size_t first, std::size_t last) const;
    SampleExtremes extremes(std::size_t first, std::size_t last) const;
    const SamplePyramid& pyramid() const { return pyramid_; }

    // The polyline that shows the samples with x in [low, high] seconds on `columns` pixel
    // columns, into `out`: the samples themselves where there are few, else per column the
    // least and the greatest sample (so no spike is lost at any zoom), plus the neighbours
    // just outside the range so the line reaches the edges. Returns whether columns were
    // summarised.
    bool view_points(double low, double high, int columns, std::vector<Point>& out) const;

    // The name a user sees: the display name, or `name` when that is empty.
    const std::string& shown_name() const {
        return metadata->display_name.empty() ? name : metadata->display_name;
    }
    std::int32_t weight() const { return metadata->display_weight; }
    // Shown name, a mark when its stream has a problem, "###" and the identity: the plots
    // identify the curve by it, so renaming it keeps its legend state.
    std::string item_label() const {
        return shown_name() + (stream_problem.empty() ? "" : " (!)") + "###" + (identity.empty() ? name : identity);
    }

    ImVec4 color;
    std::string name;
    // Display name and weight, shared by the two curves of a file, so that they never differ.
    std::shared_ptr<CurveMetadata> metadata = std::make_shared<CurveMetadata>();
    // What tells this curve from every other in its plot: the file's path. Two files may hold
    // recordings of the same name (a copy, two runs started in one second).
    std::string identity;
    // Why the recording's stream did not end with its sentinel; empty when it did.
    std::string stream_problem;
    // The nominal period and priority the stream declared (0 and false: none), and the value
    // above which a sample counts as over the period (0: not counted, as for up times).
    std::int64_t period_ns = 0;
    std::int32_t priority = 0;
    bool has_priority = false;
    std::int64_t over_limit_ns = 0;

private:
    // Without a pyramid yet.
    Serie(std::string name, std::shared_ptr<const void> storage, const std::int64_t* x, const std::int64_t* y,
          std::size_t count, ImVec4 color);
    // Summarises every sample into the pyramid at once.
    void build_pyramid();

    // Keeps the arrays below alive.
    std::shared_ptr<const void> storage_;
    const std::int64_t* x_ = nullptr;
    // Null: y is the difference of x and the x before it (x_[-1] exists).
    const std::int64_t* y_ = nullptr;
    std::size_t count_ = 0;
    SamplePyramid pyramid_;
};

}  // namespace quorl
