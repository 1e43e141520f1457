/*
 * Draws one plot tab with Dear ImGui and the qplot layer, and keeps its statistics in step with
 * the x range on screen. Each frame `draw` sets the axis limits first, then inside the plot takes
 * in or starts statistics, draws the curves, applies legend requests and handles the pointer.
 * `series` and `bounds` are parallel lists joined by index, so whatever adds, replaces or sorts
 * changes both. Visibility lives twice, in `bounds` and in the plotting layer's items, and the two
 * are synchronised every time the curves are drawn. Statistics run one at a time on a worker and
 * come back through a future that is polled, so drawing does not block on the computation.
 */
#include "plot_view.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>
#include <ctime>
#include <numeric>

#include "frame_requests.h"
#include "plot/plot.h"
#include "units.h"

namespace quorl {

namespace {

// Tick formatter scale: y values are milliseconds.
double milliseconds_scale = 0.001;

// Fits the step search to the ticker's callback signature; the user data is not needed here.
double time_step(double size, void*) { return time_step_at_least(size); }

// Compares byte by byte, so letters of several bytes match only exactly. The cast to unsigned char
// is needed because `std::tolower` is undefined for negative values other than EOF. An empty
// `part` is found in every text except an empty one, so the caller tests for an empty filter
// itself.
bool contains_ignoring_case(const std::string& text, const char* part) {
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    const std::string_view needle(part);
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// `plot` is the ticker's `data`, set to the owning Plot in `time_ticker`, so axis labels and
// tooltips print times through the same code.
int format_time_tick(double value, double step, char* buffer, int size, void* plot) {
    return static_cast<const Plot*>(plot)->format_time(buffer, size, value, step);
}

const ImVec4 kDownsampledColor{1.0f, 0.6f, 0.0f, 1.0f};
const ImVec4 kNormalColor{0.0f, 1.0f, 0.0f, 1.0f};

}  // namespace

// Merges the extents of the visible curves. Only y gets a margin: values from 10 to 30 give 0.05 *
// 20 = 1, so the view runs from 9 to 31, while x stays tight to the samples.
std::optional<ViewRanges> fitted_view(const std::vector<SerieBounds>& bounds) {
    std::optional<ViewRanges> view;
    for (const auto& b : bounds) {
        if (!b.visible) {
            continue;
        }
        // The first visible curve seeds the ranges, so no artificial starting extremes can leak
        // into the result.
        if (!view) {
            view = ViewRanges{b.x_min, b.x_max, b.y_min, b.y_max};
            continue;
        }
        view->x_min = std::min(view->x_min, b.x_min);
        view->x_max = std::max(view->x_max, b.x_max);
        view->y_min = std::min(view->y_min, b.y_min);
        view->y_max = std::max(view->y_max, b.y_max);
    }
    if (view) {
        if (view->y_max > view->y_min) {
            const double margin = 0.05 * (view->y_max - view->y_min);
            view->y_min -= margin;
            view->y_max += margin;
        } else {
            // Flat data has no height to take a percentage of; a constant 5 is shown from 4 to 6,
            // which keeps the axis from collapsing to zero height.
            view->y_min -= 1.0;
            view->y_max += 1.0;
        }
    }
    return view;
}

Plot::Plot(std::string title_, std::string y_label_) : title(std::move(title_)), y_label(std::move(y_label_)) {}

int Plot::format_time(char* buffer, int size, double seconds, double step) const {
    if (time_axis == TimeAxis::Elapsed) {
        return format_elapsed(buffer, size, seconds, step);
    }
    return format_clock(buffer, size, clock_start_ns, seconds, step, time_axis == TimeAxis::ClockUtc);
}

qplot::Ticker Plot::time_ticker() const {
    qplot::Ticker ticker;
    ticker.step_at_least = time_step;
    ticker.format = format_time_tick;
    // The ticker carries a plain pointer to this plot, so it must not be used after the plot is
    // gone. The const is cast away only to fit the field's type; `format_time_tick` reads the plot
    // as const again.
    ticker.data = const_cast<Plot*>(this);
    if (time_axis != TimeAxis::Elapsed) {
        // Ticks on whole clock units: the start's time of day (in the zone shown) shifts them.
        constexpr std::int64_t kDayNs = 86'400'000'000'000;
        std::int64_t offset_ns = 0;
        // The zone offset is the one in force at the start of the clock axis and serves the whole
        // axis. If the conversion fails the offset stays 0, which gives the UTC time of day.
        if (time_axis == TimeAxis::ClockLocal) {
            const std::time_t start = static_cast<std::time_t>(clock_start_ns / 1'000'000'000);
            std::tm parts{};
            if (localtime_r(&start, &parts) != nullptr) {
                offset_ns = static_cast<std::int64_t>(parts.tm_gmtoff) * 1'000'000'000;
            }
        }
        // `%` keeps the sign of its left side, so the day is added and the remainder taken again.
        // A start at 02:00 on the epoch day with an offset of -5 h gives -10800 s, then 75600 s,
        // which is 21:00 of the day before.
        const std::int64_t of_day = ((clock_start_ns + offset_ns) % kDayNs + kDayNs) % kDayNs;
        ticker.shift = static_cast<double>(of_day) / 1e9;
    }
    return ticker;
}

void Plot::add_serie(std::shared_ptr<Serie> serie, std::int64_t first, std::int64_t last, bool visible,
                     double y_min, double y_max) {
    series.push_back(std::move(serie));
    bounds.push_back({static_cast<double>(first) / 1e9, static_cast<double>(last) / 1e9, y_min, y_max, visible});
    // A fit already due is never cancelled here; a new one is asked for only while the user has
    // not moved the view.
    fit_requested_ = fit_requested_ || !view_moved_;
    stats_stale_ = true;
}

void Plot::replace_serie(const Serie& current, std::shared_ptr<Serie> serie, std::int64_t last, double y_min,
                         double y_max) {
    // The curve is found by address, not by name or content. When it is not in the list nothing
    // changes, not even the stale flag.
    const auto at = std::find_if(series.begin(), series.end(), [&](const auto& s) { return s.get() == &current; });
    if (at == series.end()) {
        return;
    }
    SerieBounds& bound = bounds[static_cast<std::size_t>(at - series.begin())];
    // `x_min` and `visible` are left as they were: the new curve keeps the old one's start and its
    // legend state.
    bound.x_max = static_cast<double>(last) / 1e9;
    bound.y_min = y_min;
    bound.y_max = y_max;
    // The figures of the shorter curve stay on show until those of the longer one are in.
    for (auto& computed : stats_.series) {
        // This must come before the list entry is overwritten: `current` refers to the old curve,
        // which that assignment may destroy. It is also why `serie` is copied here and moved only
        // afterwards.
        if (computed.get() == &current) {
            computed = serie;
        }
    }
    *at = std::move(serie);
    fit_requested_ = fit_requested_ || !view_moved_;
    // A computation in flight still works on the old curve. The flag outlasts it, so another one
    // starts once that result has been taken in.
    stats_stale_ = true;
}

// Sorts a list of indexes and then applies it to both vectors, which keeps each curve beside its
// bounds. Weights 3, 1, 2 give the order 1, 2, 0. Indexes held from before the call no longer name
// the same curves.
void Plot::sort_by_weight() {
    std::vector<std::size_t> order(series.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return series[a]->weight() < series[b]->weight();
    });
    std::vector<std::shared_ptr<Serie>> sorted_series;
    std::vector<SerieBounds> sorted_bounds;
    sorted_series.reserve(order.size());
    sorted_bounds.reserve(order.size());
    for (std::size_t i : order) {
        sorted_series.push_back(std::move(series[i]));
        sorted_bounds.push_back(bounds[i]);
    }
    series = std::move(sorted_series);
    bounds = std::move(sorted_bounds);
}

// Looks the curve up by address in the result's own list, whose order may differ from that of
// `series`. The pointer returned leads into `stats_` and holds only until the next result is taken
// in.
const Statistics* Plot::stats_for(const Serie& serie) const {
    for (std::size_t i = 0; i < stats_.series.size(); ++i) {
        if (stats_.series[i].get() == &serie) {
            return &stats_.stats[i];
        }
    }
    return nullptr;
}

void Plot::compute_stats_on_view_update() {
    // The computation gets its own list of the series: the UI thread may re-sort or extend the
    // plot's list while it runs, and the shared references keep every series alive.
    // The frame loop is woken only once the result is in the future: a frame woken earlier
    // would find nothing to collect and the result would wait for the next input event.
    auto promise = std::make_shared<std::promise<StatisticsResult>>();
    // Taken before the computation is handed over, so `stats_running` is true from here and a
    // second start is refused until the result is collected.
    stats_future_ = promise->get_future();
    const Distribution distribution =
        distribution_started_ ? Distribution::Include : Distribution::Skip;
    // `std::function` needs a copyable callable and a promise can only be moved, hence the shared
    // pointer around it. The range and the distribution choice are captured by value, so the
    // worker reads no member of the plot.
    std::function<void()> computation = [promise, list = series, x_min = stats_x_min_,
                                         x_max = stats_x_max_, distribution]() mutable {
        try {
            promise->set_value(compute_statistics(std::move(list), x_min, x_max, distribution));
        } catch (...) {
            // A failure travels through the future and is thrown again on the thread that takes
            // the result in.
            promise->set_exception(std::current_exception());
        }
        request_frames_from_worker();
    };
    if (stats_runner_) {
        stats_runner_(std::move(computation));
    } else {
        // Assigning over the previous future waits for its thread. The previous result has been
        // taken in by then, so only the tail of that thread, the waking of the frame loop, can
        // still be running.
        stats_worker_ = std::async(std::launch::async, std::move(computation));
    }
}

void Plot::wait_for_statistics() const {
    // Waiting on a future without a state is undefined, so a plot with nothing in flight returns
    // at once.
    if (stats_future_.valid()) {
        stats_future_.wait();
    }
}

// A wait of zero seconds only polls the future; it neither blocks nor takes the result.
bool Plot::settled() const {
    const bool result_waiting =
        stats_future_.valid() &&
        stats_future_.wait_for(std::chrono::seconds{0}) == std::future_status::ready;
    return !shown_ || (!view_changed_ && !result_waiting);
}

void Plot::draw() {
    // The frame flags are reset before the tab is tested, so a tab that is not drawn counts as
    // settled. The old hover is kept aside to detect a change at the end of the frame.
    const HoveredSample hovered_before = hovered_;
    shown_ = false;
    view_changed_ = false;
    hovered_ = {};
    if (!ImGui::BeginTabItem(title.c_str())) {
        return;
    }
    shown_ = true;
    // The limits it sets are for the next plot begun, so it has to run before `BeginPlot`.
    fit_view();
    if (series.size() > 1) {
        draw_legend_filter();
    }
    // Room below for the separator and the status bar, at the current font and spacing.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float status_room = ImGui::GetFrameHeight() + 2.0f * style.ItemSpacing.y + 1.0f;
    // A negative height tells ImGui to stop that many pixels short of the bottom. With a frame
    // height of 19 and a spacing of 4 that is 19 + 8 + 1 = 28 pixels.
    ImGui::BeginChild("PlotRegion", ImVec2(0, -status_room), ImGuiChildFlags_Borders,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    draw_sidebar();
    // Cleared once per frame; `draw_serie` then only ever raises it, and the status bar reads it
    // after the last curve.
    downsampled_in_view_ = false;
    if (series.empty() && !empty_message.empty()) {
        draw_empty_message();
    } else if (qplot::BeginPlot("##Plot", ImVec2(-1, -1), qplot::PlotFlags_Crosshairs)) {
        qplot::SetupAxisTicker(qplot::Axis_X1, time_ticker());
        qplot::SetupAxisFormat(qplot::Axis_Y1, format_axis_duration, &milliseconds_scale);
        // Needs the current plot's limits, so it runs inside the plot, after the axes are set up.
        statistics_hook();
        // `set_visible` changed only `bounds`. This has to reach the items before the curves are
        // drawn, because `draw_serie` copies the item's state back and would undo the change. A
        // curve without an item yet gets its state from `draw_serie`.
        if (visibility_set_) {
            visibility_set_ = false;
            for (std::size_t j = 0; j < series.size(); ++j) {
                if (qplot::Item* item = qplot::GetItem(series[j]->item_label().c_str())) {
                    item->Show = bounds[j].visible;
                }
            }
        }
        for (std::size_t j = 0; j < series.size(); ++j) {
            draw_serie(j);
        }
        // Applied after the loop, once the curves have been submitted. An index from a legend
        // popup is used up in the frame that set it, so a later sort cannot make it point at
        // another curve.
        if (show_request_ != kNoRequest) {
            show_curves(show_request_);
            show_request_ = kNoRequest;
        }
        if (qplot::IsPlotHovered()) {
            if (ImGui::GetIO().MouseWheel != 0.0f || ImGui::IsMouseDragging(ImGuiMouseButton_Left) ||
                ImGui::IsMouseDragging(ImGuiMouseButton_Right)) {
                // Wheel or drag over the plot counts as the user choosing the view; from now on
                // added or longer curves do not refit it until the next fit.
                view_moved_ = true;
            }
            if (hover_lists_curves || ImGui::GetIO().KeyShift) {
                list_samples_at_pointer();
            } else {
                show_nearest_sample();
            }
            // The plotting layer's own double-click fit covers only the points drawn, which
            // are the visible slice: the next frame fits the whole recording, as Escape does.
            if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
                fit_requested_ = true;
                view_changed_ = true;
            }
        }
        qplot::EndPlot();
    }
    // A tooltip that appears is laid out in its first frame and shown from the second.
    view_changed_ = view_changed_ || hovered_ != hovered_before;
    ImGui::EndChild();
    ImGui::Separator();
    draw_status_bar();
    ImGui::EndTabItem();
}

void Plot::fit_view() {
    const bool fit_now = fit_requested_ || ImGui::IsKeyPressed(ImGuiKey_Escape, true);
    // The request is used up even when no curve is visible and no limits are set below.
    fit_requested_ = false;
    if (fit_now) {
        view_moved_ = false;
    }
    const auto view = fitted_view(bounds);
    if (!view) {
        return;
    }
    // The conditions differ: `Cond_Once` gives the opening view and then leaves panning and
    // zooming alone, while `Cond_Always` overrides the user's view in a frame that fits.
    qplot::SetNextAxisLimits(qplot::Axis_X1, view->x_min, view->x_max, qplot::Cond_Once);
    qplot::SetNextAxisLimits(qplot::Axis_Y1, view->y_min, view->y_max, qplot::Cond_Once);
    if (fit_now) {
        qplot::SetNextAxisLimits(qplot::Axis_X1, view->x_min, view->x_max, qplot::Cond_Always);
        qplot::SetNextAxisLimits(qplot::Axis_Y1, view->y_min, view->y_max, qplot::Cond_Always);
    }
}

bool Plot::take_finished_statistics() {
    if (!stats_future_.valid() ||
        stats_future_.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        return false;
    }
    // `get` also empties the future, which is what allows the next computation to start. When it
    // throws, the old statistics and the generation stay as they were.
    stats_ = stats_future_.get();  // rethrows what the worker threw
    stats_distribution_ = distribution_started_;  // at most one computation is in flight
    ++stats_generation_;
    return true;
}

std::optional<std::pair<double, double>> Plot::shown_x_range() const {
    // With a fit pending, the range last drawn is about to be replaced, so the fitted one is
    // returned. If nothing is visible to fit, the last drawn range is the fallback.
    if (view_known_ && !fit_requested_) {
        return std::pair{view_x_min_, view_x_max_};
    }
    const auto view = fitted_view(bounds);
    if (!view) {
        return view_known_ ? std::optional{std::pair{view_x_min_, view_x_max_}} : std::nullopt;
    }
    return std::pair{view->x_min, view->x_max};
}

void Plot::update_statistics_elsewhere() {
    // Taking the result in first frees the future, so a computation for a changed range can start
    // in the same call.
    take_finished_statistics();
    if (const auto range = shown_x_range()) {
        start_statistics_for(range->first, range->second, Distribution::Include);
    }
}

// The range is compared exactly, which works because an unmoved view yields the same numbers.
// After a run for 0 to 10 with the distribution, asking for 0 to 10 without it starts nothing; the
// other way round starts a new run.
bool Plot::start_statistics_for(double x_min, double x_max, Distribution distribution) {
    const bool include = distribution == Distribution::Include;
    if (stats_future_.valid() || (!stats_stale_ && x_min == stats_x_min_ && x_max == stats_x_max_ &&
                                  (distribution_started_ || !include))) {
        return false;
    }
    // Cleared only when a run really starts. A refusal because one is in flight leaves the flag
    // set, and a later call tries again.
    stats_stale_ = false;
    stats_x_min_ = x_min;
    stats_x_max_ = x_max;
    distribution_started_ = include;
    compute_stats_on_view_update();
    return true;
}

void Plot::set_visible(std::size_t index, bool visible) {
    // An index out of range or an unchanged state is ignored. Otherwise the legend follows when
    // the plot is next drawn.
    if (index < bounds.size() && bounds[index].visible != visible) {
        bounds[index].visible = visible;
        visibility_set_ = true;
    }
}

void Plot::statistics_hook() {
    if (take_finished_statistics()) {
        view_changed_ = true;  // the sidebar, drawn before this, shows the result next frame
    }
    // Remembered for `shown_x_range`, which other tabs may ask for while this plot is not drawn.
    const qplot::Rect limits = qplot::GetPlotLimits();
    view_known_ = true;
    view_x_min_ = limits.X.Min;
    view_x_max_ = limits.X.Max;
    // Not while a drag moves the view: the computation would be stale before it ends. The
    // sidebar, drawn before this, decides whether the distribution is worked out: with 300
    // curves in view its pass over the samples is nearly all of the computation.
    const Distribution distribution = sidebar_open ? Distribution::Include : Distribution::Skip;
    if (!ImGui::IsMouseDragging(ImGuiMouseButton_Left) &&
        start_statistics_for(limits.X.Min, limits.X.Max, distribution)) {
        view_changed_ = true;
    }
}

void Plot::draw_serie(std::size_t index) {
    const Serie& serie = *series[index];
    SerieBounds& bound = bounds[index];
    // Carries the initial visibility into the item; after that the item's own state, changed by
    // legend clicks, leads.
    qplot::HideNextItem(!bound.visible, qplot::Cond_Once);
    const std::string label = serie.item_label();
    const qplot::Rect limits = qplot::GetPlotLimits();
    const int columns = static_cast<int>(qplot::GetPlotSize().x);
    // Hidden curves are registered (their legend entry stays) but not prepared.
    const qplot::Item* item = qplot::GetItem(label.c_str());
    // On its first frame a curve has no item yet, so the recorded visibility decides whether its
    // points are prepared.
    const bool drawn = item == nullptr ? bound.visible : item->Show;
    view_points_.clear();
    if (drawn) {
        // The call stands on the left of `||` on purpose: the other way round, one downsampled
        // curve would short-circuit it and leave the later curves without points.
        downsampled_in_view_ =
            serie.view_points(limits.X.Min, limits.X.Max, columns, view_points_) ||
            downsampled_in_view_;
    }
    if (serie.size() > 0) {
        qplot::SetNextLineStyle(serie.color);
        // The filter affects only the legend row; a curve that does not match is still drawn.
        const bool listed = legend_filter[0] == '\0' || contains_ignoring_case(serie.shown_name(), legend_filter.data());
        // Hundreds of curves of thousands of samples are painted per pixel column, not stroked.
        const int flags =
            static_cast<int>(qplot::LineFlags_Dense) | (listed ? 0 : qplot::ItemFlags_NoLegend);
        // x and y sit side by side in each Point, so the stride is the size of a Point. A hidden
        // curve passes null and a count of 0, since there is no first element to take the address
        // of.
        qplot::PlotLine(label.c_str(), view_points_.empty() ? nullptr : &view_points_[0].x,
                        view_points_.empty() ? nullptr : &view_points_[0].y,
                        static_cast<int>(view_points_.size()), flags, 0, sizeof(Point));
        if (qplot::BeginLegendPopup(label.c_str())) {
            if (ImGui::MenuItem("Show only this")) {
                show_request_ = index;
            }
            if (ImGui::MenuItem("Show all")) {
                show_request_ = kShowAll;
            }
            qplot::EndLegendPopup();
        }
    }
    // Looked up again because the line just submitted may have created the item. Its state goes
    // back into `bounds`, so fitting, hovering and the status bar follow legend clicks.
    item = qplot::GetItem(label.c_str());
    bound.visible = item == nullptr || item->Show;
}

void Plot::draw_legend_filter() {
    ImGui::SetNextItemWidth(ImGui::GetFontSize() * 14.0f);
    // ImGui edits the array in place; its 64 bytes include the terminating null, leaving 63 for
    // text.
    ImGui::InputTextWithHint("##legend_filter", "Filter curves", legend_filter.data(), legend_filter.size());
    ImGui::SameLine();
    if (ImGui::Button("Show all")) {
        show_request_ = kShowAll;
    }
}

// Sets both the item and `bounds`. Changing `bounds` alone would be undone by the next
// `draw_serie`. The picture changes only in the next frame, hence the request for one.
void Plot::show_curves(std::size_t only) {
    for (std::size_t j = 0; j < series.size(); ++j) {
        const bool visible = only == kShowAll || only == j;
        if (qplot::Item* item = qplot::GetItem(series[j]->item_label().c_str())) {
            item->Show = visible;
        }
        bounds[j].visible = visible;
    }
    view_changed_ = true;
}

void Plot::show_nearest_sample() {
    // Nearest in pixels, among the samples within a few pixels of the pointer's column (or
    // the two around it where there are none), so pointing at a curve picks that curve.
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // At a DPI scale of 1 a pointer at pixel 100 searches the columns from 92 to 108; the reach
    // grows with the scale.
    const float reach = 8.0f * ImGui::GetStyle().FontScaleDpi;
    const double x_low = qplot::PixelsToPlot(ImVec2(mouse.x - reach, mouse.y)).x;
    const double x_high = qplot::PixelsToPlot(ImVec2(mouse.x + reach, mouse.y)).x;
    constexpr std::size_t kMostCandidates = 512;
    HoveredSample best;
    float best_distance = 0.0f;
    for (std::size_t j = 0; j < series.size(); ++j) {
        const Serie& serie = *series[j];
        if (!bounds[j].visible || serie.size() == 0) {
            continue;
        }
        // Ordered with min and max, so the search also holds when x decreases from left to right.
        std::size_t first = serie.first_at_or_after_seconds(std::min(x_low, x_high));
        std::size_t last = serie.first_at_or_after_seconds(std::max(x_low, x_high), first);
        if (last - first > kMostCandidates) {
            // Too dense to try each: the two samples around the pointer's time.
            first = serie.first_at_or_after_seconds(qplot::GetPlotMousePos().x, first);
            last = first + 1;
        }
        // Widens the range by one sample on each side, within the curve. An empty range at 50
        // becomes samples 49 and 50; in the dense case, a search that lands on 700 tries 699 to
        // 701.
        first = first > 0 ? first - 1 : 0;
        last = std::min(last + 1, serie.size());
        for (std::size_t i = first; i < last; ++i) {
            const Point p = serie.point(i);
            const ImVec2 at = qplot::PlotToPixels(p.x, p.y);
            // Squared distances order the same way as real ones, so no root is taken. On a tie the
            // sample found first stays.
            const float distance = (at.x - mouse.x) * (at.x - mouse.x) + (at.y - mouse.y) * (at.y - mouse.y);
            if (best.serie == nullptr || distance < best_distance) {
                best = {&serie, i};
                best_distance = distance;
            }
        }
    }
    if (best.serie == nullptr) {
        return;
    }
    hovered_ = best;
    // Kept in a member because the marker below is given its address, which stays valid after this
    // function returns.
    hovered_point_ = best.serie->point(best.index);
    const Serie& best_serie = *best.serie;
    ImGui::BeginTooltip();
    ImGui::Text("Serie: %s", best_serie.shown_name().c_str());
    if (!best_serie.stream_problem.empty()) {
        ImGui::TextColored(kDownsampledColor, "(!) %s", best_serie.stream_problem.c_str());
    }
    ImGui::Separator();
    char time[64];
    format_time(time, sizeof time, hovered_point_.x, 0.001);
    ImGui::Text("x: %s", time);
    ImGui::Text("y: %.3f %s", hovered_point_.y, y_label.c_str());
    ImGui::EndTooltip();
    qplot::SetNextMarkerStyle(qplot::Marker_Cross, 12.0f, ImVec4(0, 0, 0, 0), 2.0f, best_serie.color);
    qplot::PlotScatter("##closest", &hovered_point_.x, &hovered_point_.y, 1);
}

void Plot::list_samples_at_pointer() {
    // One bisection per curve: the sample at the pointer's time or the last one before it.
    // A tooltip taller than the screen helps no one: the first curves are listed, and a count
    // of the rest.
    constexpr int kMostListed = 40;
    const double time = qplot::GetPlotMousePos().x;
    char text[64];
    format_time(text, sizeof text, time, 0.001);
    HoveredSample listing;
    listing.listing = true;
    listing.listed = 1469598103934665603ull;  // FNV-1a over the listed indexes
    ImGui::BeginTooltip();
    ImGui::Text("At %s", text);
    ImGui::Separator();
    int listed = 0;
    int more = 0;
    for (std::size_t j = 0; j < series.size(); ++j) {
        const Serie& serie = *series[j];
        if (!bounds[j].visible || serie.size() == 0) {
            continue;
        }
        // Only visible curves with samples reach this point, so the count of the rest leaves out
        // hidden and empty ones.
        if (listed == kMostListed) {
            ++more;
            continue;
        }
        ++listed;
        std::size_t i = serie.first_at_or_after_seconds(time);
        // With samples at 1, 2 and 4 s, time 2 hits index 1 exactly. Time 3 finds index 2, which
        // lies later, and steps back to index 1. Time 9 finds index 3, the end, and steps back to
        // 2. Time 0.5 finds index 0 with nothing before it.
        const bool at = i < serie.size() && serie.point(i).x <= time;
        const bool before_first = !at && i == 0;
        i = at || before_first ? i : i - 1;
        // All bits set stands for "no sample yet", so that passing a curve's first sample changes
        // the digest although its index is 0 both times.
        listing.listed =
            (listing.listed ^ (before_first ? ~std::uint64_t{0} : i)) * 1099511628211ull;
        ImGui::TextColored(serie.color, "%s", serie.shown_name().c_str());
        ImGui::SameLine();
        if (before_first) {
            ImGui::TextDisabled("no sample yet");
            continue;
        }
        const Point p = serie.point(i);
        format_time(text, sizeof text, p.x, 0.001);
        ImGui::Text("%.3f %s at %s", p.y, y_label.c_str(), text);
        qplot::SetNextMarkerStyle(qplot::Marker_Cross, 8.0f, ImVec4(0, 0, 0, 0), 2.0f, serie.color);
        qplot::PlotScatter("##listed", &p.x, &p.y, 1);
    }
    if (more > 0) {
        ImGui::TextDisabled("and %d more curves", more);
    }
    ImGui::EndTooltip();
    // `draw` compares this with the previous frame's hover, and a changed digest asks for another
    // frame.
    hovered_ = listing;
}

void Plot::draw_empty_message() {
    const ImVec2 size = ImGui::GetContentRegionAvail();
    const ImVec2 text = ImGui::CalcTextSize(empty_message.c_str());
    const ImVec2 at = ImGui::GetCursorPos();
    // Centres the text: 100 pixels of text in 400 start 150 in. Text larger than the area starts
    // at its corner instead of at a negative offset.
    ImGui::SetCursorPos(ImVec2(at.x + std::max(0.0f, (size.x - text.x) * 0.5f),
                               at.y + std::max(0.0f, (size.y - text.y) * 0.5f)));
    ImGui::TextUnformatted(empty_message.c_str());
}

void Plot::draw_status_bar() {
    ImGui::BeginChild("StatusBar", ImVec2(0, ImGui::GetFrameHeight()), ImGuiChildFlags_None,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::AlignTextToFramePadding();
    ImGui::Text("Status:");
    ImGui::SameLine();
    // Reflects the frame being drawn, since the curves come before the status bar.
    const bool downsampled = downsampled_in_view_;
    const ImVec4 color = downsampled ? kDownsampledColor : kNormalColor;
    ImGui::ColorButton(downsampled ? "##ds_col" : "##normal_col", color,
                       ImGuiColorEditFlags_NoTooltip | ImGuiColorEditFlags_NoBorder);
    ImGui::SameLine();
    ImGui::TextColored(color, downsampled ? "Downsampled" : "Normal");
    // A cut-off recording must not pass for a whole one at a glance.
    std::size_t unfinished = 0;
    for (std::size_t i = 0; i < series.size(); ++i) {
        // Hidden curves are not counted, so the warning speaks only of what is on screen.
        unfinished += bounds[i].visible && !series[i]->stream_problem.empty() ? 1 : 0;
    }
    if (unfinished > 0) {
        ImGui::SameLine();
        ImGui::TextColored(ImVec4(1.0f, 0.6f, 0.0f, 1.0f), "%zu %s not ended properly (see Problems)", unfinished,
                           unfinished == 1 ? "recording" : "recordings");
    }
    ImGui::EndChild();
}

}  // namespace quorl
