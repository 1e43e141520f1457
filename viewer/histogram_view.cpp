/*
 * Draws a tab with the distribution of the sample values of one plot's visible curves over that
 * plot's view. draw picks the source plot and keeps its statistics going; draw_plot turns the
 * latest result into bars. The bar width follows the zoom: histogram_bar_width_ns picks it,
 * update_bars merges the result's buckets anew when the width or the result changes, and
 * show_bar_at_pointer searches the merged bars. The axis and the statistics' min and max are in
 * milliseconds, buckets and bars in nanoseconds, hence the factors of 1e6.
 */
#include "histogram_view.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "units.h"

namespace quorl {

namespace {

// Tick formatter scale: the x values are milliseconds, as the plots' y values.
double milliseconds_scale = 0.001;

// Bars are filled faintly and outlined, so that the bars of several curves stay readable where
// they overlap.
constexpr float kBarFillAlpha = 0.3f;
const ImVec4 kComputingColor{1.0f, 0.6f, 0.0f, 1.0f};
// The lowest count shown (1 is half a decade above the bottom), and the room above the
// tallest bar (the legend sits in the top corner).
constexpr double kCountAxisBottom = 0.5;
// On a log axis a factor is a fixed distance: 4 leaves about 0.6 of a decade free.
constexpr double kCountAxisHeadroom = 4.0;

// The width of the LogHistogram bucket that holds magnitude `ns`: 1 below 2^11, then
// 2^(floor(log2 ns) - 10).
double bucket_width_ns(double ns) {
    // The negated comparison sends NaN here too, instead of on to frexp.
    if (!(ns >= static_cast<double>(LogHistogram::kExactLimit))) {
        return 1.0;
    }
    int exponent = 0;
    std::frexp(ns, &exponent);  // ns = f * 2^exponent, f in [0.5, 1)
    // For 5000 ns frexp gives exponent 13, so floor(log2) is 12 and the bucket is 2^(12 - 10) = 4
    // ns wide.
    return std::ldexp(1.0, (exponent - 1) - (LogHistogram::kExactBits - 1));
}

// Rounds towards minus infinity, where integer division truncates towards zero. With width 8, 13
// goes to 8, -3 to -8, and -8 stays. The width must be positive.
std::int64_t floor_to_multiple(std::int64_t value, std::int64_t width) {
    const std::int64_t quotient = value / width;
    return (quotient - (value % width < 0 ? 1 : 0)) * width;
}

}  // namespace

// Takes the largest of three lower bounds and rounds it up to a power of two. A span of 1e6 ns on
// 800 pixels at 4 pixels per bar allows 200 bars, so 5000 ns is wanted; buckets at magnitude 1e6
// are only 512 ns wide, and the result is 2^13 = 8192 ns.
std::int64_t histogram_bar_width_ns(double span_ns, double pixels, double largest_ns,
                                    double pixels_per_bar) {
    const double bars = std::max(1.0, pixels / pixels_per_bar);
    double wanted = std::max({span_ns / bars, bucket_width_ns(std::fabs(largest_ns)), 1.0});
    // The log2 of an infinite or NaN width could not be converted to int.
    if (!std::isfinite(wanted)) {
        wanted = 1.0;
    }
    // 2^62 is the largest power of two that fits std::int64_t.
    const int exponent = std::clamp(static_cast<int>(std::ceil(std::log2(wanted))), 0, 62);
    return std::int64_t{1} << exponent;
}

// Relies on ascending buckets: each one belongs to the last bar or starts a new one. With width 8,
// buckets at 0, 4 and 16 holding 2, 3 and 1 samples become the bars {0, 5} and {16, 1}; the empty
// range at 8 gets no bar.
std::vector<HistogramBar> merge_into_bars(const std::vector<LogHistogram::Bucket>& buckets,
                                          std::int64_t width_ns) {
    std::vector<HistogramBar> bars;
    for (const LogHistogram::Bucket& bucket : buckets) {
        const std::int64_t left = floor_to_multiple(bucket.low, width_ns);
        if (bars.empty() || bars.back().left_ns != left) {
            bars.push_back({left, bucket.count});
        } else {
            bars.back().count += bucket.count;
        }
    }
    return bars;
}

void HistogramView::draw(Plot& jitter, Plot& up_time) {
    // Reset before the tab test, so that a frame with the tab hidden reports no curves and no
    // message and counts as settled.
    shown_ = false;
    changed_ = false;
    drawn_.clear();
    message_.clear();
    if (!ImGui::BeginTabItem("Histogram")) {
        return;
    }
    shown_ = true;
    int choice = source == Source::Jitter ? 0 : 1;
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Distribution of");
    ImGui::SameLine();
    bool picked = ImGui::RadioButton("jitter (Times Diff)", &choice, 0);
    ImGui::SameLine();
    // The button is the left operand because || would otherwise skip drawing it in the frame in
    // which the first one is clicked.
    picked = ImGui::RadioButton("up time (Times Up)", &choice, 1) || picked;
    if (picked) {
        source = choice == 0 ? Source::Jitter : Source::UpTime;
        changed_ = true;
    }
    Plot& plot = source == Source::Jitter ? jitter : up_time;
    // Each source keeps its own bars, fit and moved view while the other one is shown.
    SourceState& state = states_[source == Source::Jitter ? 0 : 1];
    // The plot's tab is not drawn while this one is: its statistics are kept up to date here.
    plot.update_statistics_elsewhere();

    if (plot.stats_have_distribution()) {
        char from[64];
        char to[64];
        plot.format_time(from, sizeof from, plot.stats_x_min(), 0.001);
        plot.format_time(to, sizeof to, plot.stats_x_max(), 0.001);
        ImGui::SameLine();
        ImGui::Text("over the plot's view, %s to %s", from, to);
        // This runs before draw_plot, so the width is the one an earlier frame left; it is 0 as
        // long as no bars were merged for the stored result.
        if (state.width_ns > 0) {
            char width[32];
            format_duration(width, sizeof width, 3, static_cast<double>(state.width_ns) / 1e9);
            ImGui::SameLine();
            ImGui::TextDisabled("(bars %s wide)", width);
        }
    }
    if (plot.stats_running()) {
        ImGui::SameLine();
        ImGui::TextColored(kComputingColor, "(computing...)");
    }
    ImGui::PushID(source == Source::Jitter ? 0 : 1);
    draw_plot(plot, state);
    ImGui::PopID();
    ImGui::EndTabItem();
}

// Deals with the cases that have nothing to show, then refreshes what depends on the result, fits
// the x axis and draws. The bars are merged only after BeginPlot, because their width depends on
// the limits of the view.
void HistogramView::draw_plot(Plot& plot, SourceState& state) {
    if (plot.series.empty()) {
        show_message(plot.empty_message.empty() ? "No curves loaded" : plot.empty_message.c_str());
        return;
    }
    if (std::none_of(plot.bounds.begin(), plot.bounds.end(),
                     [](const SerieBounds& b) { return b.visible; })) {
        show_message("No visible curve: show one in the plot's legend");
        return;
    }
    if (!plot.stats_have_distribution()) {
        show_message(plot.stats_running() ? "Computing the distribution of the view..."
                                          : "No distribution yet");
        return;
    }
    // A new result invalidates everything derived from the old one. Width 0 matches no real width,
    // so update_bars is sure to merge again, and bars gets one slot per curve of the result for it
    // to fill.
    if (state.generation != plot.stats_generation()) {
        state.generation = plot.stats_generation();
        state.width_ns = 0;
        state.bars.assign(plot.stats().stats.size(), {});
        state.result_index.clear();
        for (std::size_t i = 0; i < plot.stats().series.size(); ++i) {
            state.result_index[plot.stats().series[i].get()] = i;
        }
    }

    // The values of the visible curves with samples in view, for the fit.
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    // bounds runs parallel to plot.series, but the result may cover other curves or another order,
    // hence the lookup by Serie pointer.
    for (std::size_t j = 0; j < plot.series.size(); ++j) {
        const auto found = state.result_index.find(plot.series[j].get());
        if (!plot.bounds[j].visible || found == state.result_index.end()) {
            continue;
        }
        const Statistics& stats = plot.stats().stats[found->second];
        if (stats.in_view && !stats.distribution.empty()) {
            low = std::min(low, stats.min);
            high = std::max(high, stats.max);
        }
    }
    // Still infinity and minus infinity if no visible curve had samples in view.
    if (!(low <= high)) {
        show_message("No samples in the plot's view");
        return;
    }

    // Escape fits the view now and also lets later results fit it again.
    const bool refit = ImGui::IsKeyPressed(ImGuiKey_Escape, true);
    if (refit) {
        state.view_moved = false;
    }
    const double span = high - low;
    // If all values are equal the margin comes from the value, so that the axis keeps some width:
    // a lone 20 ms is shown from 19 to 21 ms.
    const double margin = span > 0.0 ? 0.05 * span : std::max(0.05 * std::fabs(high), 1e-3);
    // A new result (the plot's view moved) fits the view to it, unless the user has moved it.
    if (refit || (state.fitted_generation != plot.stats_generation() && !state.view_moved)) {
        qplot::SetNextAxisLimits(qplot::Axis_X1, low - margin, high + margin, qplot::Cond_Always);
        state.fitted_generation = plot.stats_generation();
    }
    // Set on every frame, so zooming leaves the count axis alone. y_top comes from an earlier
    // frame, as the tallest bar is known only after the loop below.
    qplot::SetNextAxisLimits(qplot::Axis_Y1, kCountAxisBottom, state.y_top, qplot::Cond_Always);
    if (!qplot::BeginPlot("##Histogram", ImVec2(-1, -1))) {
        return;
    }
    qplot::SetupAxisFormat(qplot::Axis_X1, format_axis_duration, &milliseconds_scale);
    qplot::SetupAxisScale(qplot::Axis_Y1, qplot::Scale_Log10);
    const qplot::Rect limits = qplot::GetPlotLimits();
    // Bounded by both view and data: zooming in permits narrower bars, and empty space beyond the
    // data does not force wider ones.
    const double largest_ms = std::min(std::max(std::fabs(limits.X.Min), std::fabs(limits.X.Max)),
                                       std::max(std::fabs(low), std::fabs(high)));
    const std::int64_t width_ns =
        histogram_bar_width_ns(limits.X.Size() * 1e6, qplot::GetPlotSize().x, largest_ms * 1e6);
    update_bars(plot, state, width_ns);
    width_ns_ = width_ns;
    const double width_ms = static_cast<double>(width_ns) / 1e6;
    const double view_low_ns = limits.X.Min * 1e6;
    const double view_high_ns = limits.X.Max * 1e6;

    std::uint64_t tallest = 0;
    for (std::size_t j = 0; j < plot.series.size(); ++j) {
        const Serie& serie = *plot.series[j];
        const auto found = state.result_index.find(&serie);
        if (found == state.result_index.end()) {
            continue;  // added after the last result
        }
        const std::string label = serie.item_label();
        // A click on this legend last frame shows or hides the curve in the plot as well.
        const qplot::Item* item = qplot::GetItem(label.c_str());
        // Comparing with the state set last frame singles out clicks on this legend; a change made
        // in the plot itself must not be undone here.
        const auto set_last_frame = state.legend_shown.find(&serie);
        if (item != nullptr && set_last_frame != state.legend_shown.end() &&
            item->Show != set_last_frame->second) {
            plot.set_visible(j, item->Show);
            changed_ = true;
        }
        const bool visible = plot.bounds[j].visible;
        state.legend_shown[&serie] = visible;

        // The bars that reach into the view.
        const std::vector<HistogramBar>& bars = state.bars[found->second];
        // Bars ascend and share one width, so both edges can be bisected. With width 8 and a view
        // from 10 to 30, the bars at 8, 16 and 24 are kept, those at 0 and 32 are not.
        const auto first =
            std::partition_point(bars.begin(), bars.end(), [&](const HistogramBar& bar) {
                return static_cast<double>(bar.left_ns + width_ns) <= view_low_ns;
            });
        const auto last = std::partition_point(first, bars.end(), [&](const HistogramBar& bar) {
            return static_cast<double>(bar.left_ns) < view_high_ns;
        });
        points_.clear();
        for (auto bar = first; bar != last; ++bar) {
            points_.push_back(
                {(static_cast<double>(bar->left_ns) + static_cast<double>(width_ns) * 0.5) / 1e6,
                 static_cast<double>(bar->count)});
            tallest = visible ? std::max(tallest, bar->count) : tallest;
        }
        // Hidden curves are submitted too, which keeps their legend entry there to click.
        qplot::HideNextItem(!visible, qplot::Cond_Always);
        qplot::SetNextLineStyle(serie.color);
        qplot::SetNextFillStyle(serie.color, kBarFillAlpha);
        qplot::PlotBars(label.c_str(), points_.empty() ? nullptr : &points_[0].x,
                        points_.empty() ? nullptr : &points_[0].y, static_cast<int>(points_.size()),
                        width_ms, 0, 0, sizeof(Point));
        // A visible curve is listed even if none of its bars reaches into the view. The pointer
        // stays good for this frame, as update_bars has already run.
        if (visible && !bars.empty()) {
            drawn_.push_back({&serie, &bars});
        }
    }
    if (qplot::IsPlotHovered() &&
        (ImGui::GetIO().MouseWheel != 0.0f || ImGui::IsMouseDragging(ImGuiMouseButton_Left) ||
         ImGui::IsMouseDragging(ImGuiMouseButton_Right))) {
        state.view_moved = true;
    }
    const std::int64_t hovered_before = hovered_left_ns_;
    hovered_left_ns_ = kNoBar;
    if (qplot::IsPlotHovered()) {
        show_bar_at_pointer(width_ns);
    }
    // A tooltip is laid out in its first frame and shown from the second.
    changed_ = changed_ || hovered_left_ns_ != hovered_before;
    qplot::EndPlot();

    // The count axis follows the tallest bar in view, from the next frame on.
    const double y_top = std::max(10.0, static_cast<double>(tallest) * kCountAxisHeadroom);
    if (y_top != state.y_top) {
        state.y_top = y_top;
        changed_ = true;
    }
}

// Merges hidden curves too, so showing one needs no further work. It starts from the result's
// buckets and not from the present bars, which could be joined but not split again.
void HistogramView::update_bars(const Plot& plot, SourceState& state, std::int64_t width_ns) {
    if (state.width_ns == width_ns) {
        return;
    }
    state.width_ns = width_ns;
    for (std::size_t i = 0; i < plot.stats().stats.size(); ++i) {
        state.bars[i] = merge_into_bars(plot.stats().stats[i].distribution, width_ns);
    }
}

// Rounds the pointer's position down as merge_into_bars does with buckets, so that left edges can
// be compared for equality.
void HistogramView::show_bar_at_pointer(std::int64_t width_ns) {
    // One bisection per curve drawn; a tooltip taller than the screen helps no one.
    constexpr std::size_t kMostListed = 40;
    // Keeps the value within std::int64_t, which ends near 9.22e18; converting a larger double is
    // undefined.
    const double pointer_ns = std::clamp(qplot::GetPlotMousePos().x * 1e6, -9.2e18, 9.2e18);
    const std::int64_t left =
        floor_to_multiple(static_cast<std::int64_t>(std::floor(pointer_ns)), width_ns);
    hovered_left_ns_ = left;
    char from[32];
    char to[32];
    format_duration(from, sizeof from, 3, static_cast<double>(left) / 1e9);
    format_duration(to, sizeof to, 3, static_cast<double>(left + width_ns) / 1e9);
    ImGui::BeginTooltip();
    ImGui::Text("%s to %s", from, to);
    ImGui::Separator();
    for (std::size_t i = 0; i < drawn_.size() && i < kMostListed; ++i) {
        const std::vector<HistogramBar>& bars = *drawn_[i].bars;
        const auto bar =
            std::lower_bound(bars.begin(), bars.end(), left,
                             [](const HistogramBar& b, std::int64_t at) { return b.left_ns < at; });
        // lower_bound may stop at a bar further right, which means that this curve has no samples
        // here.
        const std::uint64_t count = bar != bars.end() && bar->left_ns == left ? bar->count : 0;
        ImGui::TextColored(drawn_[i].serie->color, "%s", drawn_[i].serie->shown_name().c_str());
        ImGui::SameLine();
        ImGui::Text("%llu", static_cast<unsigned long long>(count));
    }
    if (drawn_.size() > kMostListed) {
        ImGui::TextDisabled("and %zu more curves", drawn_.size() - kMostListed);
    }
    ImGui::EndTooltip();
}

void HistogramView::show_message(const char* text) {
    message_ = text;
    const ImVec2 size = ImGui::GetContentRegionAvail();
    const ImVec2 extent = ImGui::CalcTextSize(text);
    const ImVec2 at = ImGui::GetCursorPos();
    // The max keeps a text larger than the free space from starting left of or above the cursor.
    ImGui::SetCursorPos(ImVec2(at.x + std::max(0.0f, (size.x - extent.x) * 0.5f),
                               at.y + std::max(0.0f, (size.y - extent.y) * 0.5f)));
    ImGui::TextUnformatted(text);
}

}  // namespace quorl
