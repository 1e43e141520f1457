#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/log_histogram.h"
#include "plot_view.h"

namespace quorl {

// One bar of a curve's distribution: the samples with values in [left_ns, left_ns + width).
struct HistogramBar {
    std::int64_t left_ns;
    std::uint64_t count;
    bool operator==(const HistogramBar&) const = default;
};

// The width of the bars, in ns: a power of two. A LogHistogram bucket is a power of two wide
// and starts at a multiple of its width, so bars at least as wide as the buckets they show,
// starting at multiples of their own width, each hold whole buckets: a bar's count is exactly
// the number of samples in it (for positive values; a bucket of negative values may reach one
// ns into the next bar). Among those widths, the narrowest that gives at most one bar per
// `pixels_per_bar` pixels over `span_ns`, shown on `pixels` pixels, and is no narrower than
// the buckets at `largest_ns`, the largest magnitude in view.
std::int64_t histogram_bar_width_ns(double span_ns, double pixels, double largest_ns,
                                    double pixels_per_bar = 4.0);

// Merges the buckets (ascending, as LogHistogram::buckets gives them) into the bars of
// `width_ns` that hold samples, ascending. Each bucket goes whole to the bar of its lowest value.
std::vector<HistogramBar> merge_into_bars(const std::vector<LogHistogram::Bucket>& buckets,
                                          std::int64_t width_ns);

// The "Histogram" tab: the distribution of the samples of every visible curve of one plot over
// that plot's current view, from the plot's own statistics of the view (no pass of its own over
// the samples): bars of counts on a log scale, one colour per curve and a legend as in the
// plots, which shows and hides the curves in that plot too. While the plot's tab is not drawn
// this tab collects and starts its statistics in its place. Used on the UI thread.
class HistogramView {
  public:
    enum class Source { Jitter, UpTime };

    // The tab for this frame, inside the main window's tab bar.
    void draw(Plot& jitter, Plot& up_time);
    // Another frame would draw the same picture (see Plot::settled).
    bool settled() const { return !shown_ || !changed_; }

    Source source = Source::Jitter;

    // What the last frame drew, for the curves of the source plot's last result that are
    // visible and have samples in the view, in the plot's order.
    struct DrawnCurve {
        const Serie* serie;
        const std::vector<HistogramBar>* bars;
    };
    const std::vector<DrawnCurve>& drawn() const { return drawn_; }
    std::int64_t bar_width_ns() const { return width_ns_; }
    // The message shown instead of the plot; empty when the plot was drawn.
    const std::string& message() const { return message_; }

  private:
    // What is kept per source plot across frames.
    struct SourceState {
        std::uint64_t generation = 0;  // of the plot's result the bars below come from
        std::int64_t width_ns = 0;     // of those bars
        std::vector<std::vector<HistogramBar>> bars;  // per entry of the plot's result
        std::unordered_map<const Serie*, std::size_t> result_index;
        std::unordered_map<const Serie*, bool> legend_shown;  // the legend state set last frame
        std::uint64_t fitted_generation = 0;  // the result the view was last fitted to
        bool view_moved = false;              // by the user since the last fit
        double y_top = 10.0;                  // count at the top of the y axis
    };

    void draw_plot(Plot& plot, SourceState& state);
    void update_bars(const Plot& plot, SourceState& state, std::int64_t width_ns);
    // The tooltip over the plot: the bar under the pointer and each drawn curve's count in it.
    void show_bar_at_pointer(std::int64_t width_ns);
    void show_message(const char* text);

    SourceState states_[2];
    std::vector<DrawnCurve> drawn_;
    std::vector<Point> points_;  // one curve's bars as (centre ms, count), for drawing
    std::int64_t width_ns_ = 0;
    static constexpr std::int64_t kNoBar = std::numeric_limits<std::int64_t>::min();
    std::int64_t hovered_left_ns_ = kNoBar;  // the bar under the pointer in the last frame
    std::string message_;
    bool shown_ = false;
    bool changed_ = false;
};

}  // namespace quorl
