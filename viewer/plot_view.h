#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plot/plot.h"
#include "serie.h"
#include "statistics.h"

namespace quorl {

// A plot's record of one series' extent, for fitting the view, and its legend visibility.
struct SerieBounds {
    double x_min = 0.0;  // seconds
    double x_max = 0.0;
    double y_min = 0.0;  // milliseconds
    double y_max = 0.0;
    bool visible = true;
};

// What the time axis shows: the time since each recording's start, or the wall-clock time
// from the start of the earliest one.
enum class TimeAxis { Elapsed, ClockUtc, ClockLocal };

// What the hover tooltip shows: the sample nearest the pointer, or, when listing, every
// visible curve's sample at the pointer's time (told apart by a digest of their indexes).
struct HoveredSample {
    const Serie* serie = nullptr;
    std::size_t index = 0;
    bool listing = false;
    std::uint64_t listed = 0;
    bool operator==(const HoveredSample&) const = default;
};

// One plot tab ("Times Diff" or "Times Up"): draws its series against time (per pixel column
// the samples, or their extremes where a column holds many), fits the view to them, shows the
// sample under the mouse and computes statistics of the visible range on a worker thread.
// Used on the UI thread; only the statistics worker runs elsewhere, on its own copy of the
// series list.
class Plot {
  public:
    Plot(std::string title, std::string y_label);
    // Waits for the thread of a computation in flight on the default runner.
    ~Plot() = default;

    // Appends a series; `first` and `last` are its first and last sample times (ns since the
    // recording's start), `y_min` and `y_max` its value range. Refits the view unless the
    // user has moved it.
    void add_serie(std::shared_ptr<Serie> serie, std::int64_t first, std::int64_t last, bool visible,
                   double y_min, double y_max);
    // Puts `serie` in the place of `current` (a longer curve of the same recording, whose last
    // sample is at `last` ns): its legend state stays, the view follows it unless the user
    // moved it, and the statistics are computed again.
    void replace_serie(const Serie& current, std::shared_ptr<Serie> serie, std::int64_t last, double y_min,
                       double y_max);
    // Stable sort by ascending weight; bounds move with their series.
    void sort_by_weight();
    // The plot's tab for this frame: inside the main window's tab bar.
    void draw();
    // Where the statistics computations run. Each is handed over with its own copy of the
    // series list, and ends by setting its result and waking the frame loop, from any thread.
    // By default each runs on a thread of its own; a test holds one back to see the plot
    // while it runs.
    using StatisticsRunner = std::function<void(std::function<void()> computation)>;
    void set_statistics_runner(StatisticsRunner runner) { stats_runner_ = std::move(runner); }

    // The last statistics computed for `serie`, or null when there are none for it yet.
    const Statistics* stats_for(const Serie& serie) const;
    // The last result taken in; its entries follow their series by identity, so a re-sort or
    // an added series never shows one curve's numbers beside another.
    const StatisticsResult& stats() const { return stats_; }
    // A computation was started and its result is not taken in yet (it may have finished).
    bool stats_running() const { return stats_future_.valid(); }
    // Blocks until the computation in flight, if any, has its result; the next frame of the
    // tab (or `update_statistics_elsewhere`) takes it in.
    void wait_for_statistics() const;
    // Some computation's result has been taken in since construction.
    bool stats_collected() const { return stats_generation_ > 0; }
    // The last result taken in has the distribution of the view (count, percentiles, overruns,
    // buckets). A computation works it out only while something shows it: the sidebar, or
    // another tab through `update_statistics_elsewhere`; otherwise it reads the pyramids alone.
    bool stats_have_distribution() const { return stats_collected() && stats_distribution_; }
    // Counts the results taken in: a reader that keeps derived data compares it.
    std::uint64_t stats_generation() const { return stats_generation_; }
    // The x range, in seconds, of the last computation started.
    double stats_x_min() const { return stats_x_min_; }
    double stats_x_max() const { return stats_x_max_; }
    // Some curve was drawn from its downsampled points in the last frame of the tab.
    bool downsampled_in_view() const { return downsampled_in_view_; }
    // The x range the plot shows, or shows at its next frame when a fit is due (before its
    // first frame: the fitted view); none before its first frame when no curve is visible.
    std::optional<std::pair<double, double>> shown_x_range() const;
    // The statistics hook for another tab that shows this plot's results and their
    // distribution while the plot's own tab is not drawn: takes a finished result in, and
    // starts a computation for `shown_x_range` when none runs and the last one was for another
    // range or left the distribution out.
    void update_statistics_elsewhere();
    // Shows or hides curve `index`, in the legend too, from another tab.
    void set_visible(std::size_t index, bool visible);
    // Another frame would draw the same picture: no finished result waits to be taken in and
    // the last frame changed neither the results shown nor the sample under the mouse. A plot
    // whose tab was not drawn in the last frame counts as settled.
    bool settled() const;

    std::string title;
    std::string y_label;
    std::vector<std::shared_ptr<Serie>> series;
    std::vector<SerieBounds> bounds;
    bool sidebar_open = false;
    float sidebar_width = 250.0f;  // at a content scale of 1
    // Shown in the plot area instead of empty axes when there is no series (why none loaded).
    std::string empty_message;
    // Curves whose shown name holds this text (any case) are listed in the legend; all when empty.
    std::array<char, 64> legend_filter{};
    TimeAxis time_axis = TimeAxis::Elapsed;
    // The hover tooltip lists every visible curve's sample at the pointer's time instead of the
    // nearest sample; holding Shift does the same for as long as it is held.
    bool hover_lists_curves = false;
    std::int64_t clock_start_ns = 0;  // where the clock axis starts, ns since the epoch

    // A time on the x axis as the axis prints it, with the decimals `step` seconds need.
    int format_time(char* buffer, int size, double seconds, double step) const;

  private:
    // Starts the statistics of [stats_x_min_, stats_x_max_) through the runner, with the
    // distribution when `distribution_started_`.
    void compute_stats_on_view_update();
    qplot::Ticker time_ticker() const;
    void draw_sidebar();
    void fit_view();
    void statistics_hook();
    // Moves a finished result into `stats_`; true when it did.
    bool take_finished_statistics();
    // Starts the statistics of [x_min, x_max) unless a computation is in flight or the last
    // one was for that range, had the distribution if it is asked for, and the curves have not
    // changed since; true when it started one.
    bool start_statistics_for(double x_min, double x_max, Distribution distribution);
    void draw_serie(std::size_t index);
    void show_nearest_sample();
    void list_samples_at_pointer();
    void draw_empty_message();
    void draw_status_bar();

    void draw_legend_filter();
    // Sets every curve's visibility: only the one at `only`, or all when it is npos.
    void show_curves(std::size_t only);

    std::vector<Point> view_points_;  // one curve's polyline, rebuilt for each curve drawn
    std::size_t show_request_ = kNoRequest;  // from the legend popups or the button, applied in the plot
    bool visibility_set_ = false;            // `bounds` changed from outside: the legend follows
    // The x range drawn in the plot's last frame; valid once it was drawn.
    bool view_known_ = false;
    double view_x_min_ = 0.0;
    double view_x_max_ = 0.0;
    static constexpr std::size_t kNoRequest = static_cast<std::size_t>(-2);
    static constexpr std::size_t kShowAll = static_cast<std::size_t>(-1);
    Point hovered_point_{};           // the hovered sample's marker reads it
    bool sidebar_resizing_ = false;

    StatisticsResult stats_;
    std::future<StatisticsResult> stats_future_;
    StatisticsRunner stats_runner_;  // none: a thread per computation, kept in `stats_worker_`
    // The default runner's thread; destroying it waits for the thread.
    std::future<void> stats_worker_;
    std::uint64_t stats_generation_ = 0;
    double stats_x_min_ = 0.0;
    double stats_x_max_ = 0.0;
    bool distribution_started_ = false;  // the last computation started works it out
    bool stats_distribution_ = false;    // the result in `stats_` has it
    bool downsampled_in_view_ = false;

    // Frame-to-frame state, for `settled`.
    bool shown_ = false;          // the tab was drawn in the last frame
    bool view_changed_ = false;   // the last frame took in a result, started one or moved the hover
    HoveredSample hovered_;       // the sample the tooltip showed in the last frame
    bool fit_requested_ = false;  // the next frame fits the view to every visible curve
    // The user panned or zoomed since the view was last fitted: curves added from then on
    // leave the view alone. Until then every added curve refits it, so none is cut off.
    bool view_moved_ = false;
    // The curves changed since the statistics shown were computed: the next frame computes them
    // again, whether or not the view moved.
    bool stats_stale_ = false;
};

// The view that shows every visible series: x from the earliest to the latest sample, y with a
// 5% margin (or +-1 for flat data). None when no series is visible.
struct ViewRanges {
    double x_min, x_max, y_min, y_max;
};
std::optional<ViewRanges> fitted_view(const std::vector<SerieBounds>& bounds);

}  // namespace quorl
