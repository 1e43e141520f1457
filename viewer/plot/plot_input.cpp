#include "plot_input.h"

#include <algorithm>
#include <cmath>

namespace qplot {
namespace {

// Bounds far beyond any data, yet with a span that is still a finite double.
constexpr double kMaxAbsLimit = 1e300;
// Below this span relative to the values, neighbouring pixels would map to equal doubles.
constexpr double kMinRelativeSpan = 1e-12;
constexpr double kMinAbsoluteSpan = 1e-100;
// One wheel notch scales the view by this factor, as in ImPlot.
constexpr double kZoomPerNotch = 1.2;
// A box zoom changes an axis only when the box is wider than this in that direction, so a
// flat box zooms one axis and a slip of the hand zooms none.
constexpr float kBoxMinPixels = 2.0f;

bool pans(const AxisState& axis, bool wanted) {
    return wanted && !axis.locked;
}

// Values to the axis' linear drawing space and back: log10 on a log axis.
double to_scaled(const AxisState& axis, double value) {
    return is_log(axis) ? std::log10(value) : value;
}
double from_scaled(const AxisState& axis, double scaled) {
    return is_log(axis) ? std::pow(10.0, scaled) : scaled;
}

// Scales the axis around `anchor` (a value on it) in its drawing space.
void zoom_axis(AxisState& axis, double anchor, double factor) {
    const double a = to_scaled(axis, anchor);
    const double low = to_scaled(axis, axis.range.Min);
    const double high = to_scaled(axis, axis.range.Max);
    axis.range.Min = from_scaled(axis, a - (a - low) * factor);
    axis.range.Max = from_scaled(axis, a + (high - a) * factor);
}

// Moves the axis by `shift` units of its drawing space.
void shift_axis(AxisState& axis, double shift) {
    axis.range.Min = from_scaled(axis, to_scaled(axis, axis.range.Min) + shift);
    axis.range.Max = from_scaled(axis, to_scaled(axis, axis.range.Max) + shift);
}

// The part of the plot area the box covers; an axis it does not change spans the whole area.
ImRect box_rect(const PlotState& plot, bool& changes_x, bool& changes_y) {
    const ImRect& area = plot.plot_rect;
    const ImVec2 start = plot.box_start;
    const ImVec2 end = ImClamp(ImGui::GetIO().MousePos, area.Min, area.Max);
    changes_x = ImFabs(end.x - start.x) > kBoxMinPixels;
    changes_y = ImFabs(end.y - start.y) > kBoxMinPixels;
    ImRect box(ImMin(start, end), ImMax(start, end));
    if (!changes_x) {
        box.Min.x = area.Min.x;
        box.Max.x = area.Max.x;
    }
    if (!changes_y) {
        box.Min.y = area.Min.y;
        box.Max.y = area.Max.y;
    }
    return box;
}

void apply_box_zoom(PlotState& plot) {
    bool changes_x = false;
    bool changes_y = false;
    const ImRect box = box_rect(plot, changes_x, changes_y);
    const Transform& t = plot.transform;
    const PlotPoint low = t.to_plot(ImVec2(box.Min.x, box.Max.y));
    const PlotPoint high = t.to_plot(ImVec2(box.Max.x, box.Min.y));
    AxisState& x = plot.axes[Axis_X1];
    AxisState& y = plot.axes[Axis_Y1];
    if (changes_x && !x.locked) {
        x.range = {low.x, high.x};
    }
    if (changes_y && !y.locked) {
        y.range = {low.y, high.y};
    }
}

}  // namespace

void constrain_range(Range& range, const Range& previous, bool log) {
    if (std::isnan(range.Min) || std::isnan(range.Max)) {
        range = previous;
    }
    if (log) {
        // Log limits are positive and their logarithms keep a span the pixels resolve.
        constexpr double kMinLogLimit = 1e-300;
        if (range.Max < range.Min) {
            std::swap(range.Min, range.Max);
        }
        if (!(range.Max > kMinLogLimit)) {
            range = {1.0, 10.0};
        }
        range.Max = std::min(range.Max, kMaxAbsLimit);
        if (!(range.Min > kMinLogLimit)) {
            range.Min = std::max(range.Max / 10.0, kMinLogLimit);
        }
        Range logs{std::log10(range.Min), std::log10(range.Max)};
        constrain_range(logs, logs, false);
        range = {std::pow(10.0, logs.Min), std::pow(10.0, logs.Max)};
        return;
    }
    range.Min = std::clamp(range.Min, -kMaxAbsLimit, kMaxAbsLimit);
    range.Max = std::clamp(range.Max, -kMaxAbsLimit, kMaxAbsLimit);
    if (range.Max < range.Min) {
        std::swap(range.Min, range.Max);
    }
    const double magnitude = std::max(std::fabs(range.Min), std::fabs(range.Max));
    const double min_span = std::max(kMinAbsoluteSpan, kMinRelativeSpan * magnitude);
    if (range.Max - range.Min < min_span) {
        const double centre = range.Min * 0.5 + range.Max * 0.5;
        range.Min = centre - min_span * 0.5;
        range.Max = centre + min_span * 0.5;
    }
}

Region region_at(const PlotState& plot, const ImVec2& pos) {
    if (plot.plot_rect.Contains(pos)) {
        return Region::PlotArea;
    }
    if (plot.x_axis_rect.Contains(pos)) {
        return Region::XAxis;
    }
    if (plot.y_axis_rect.Contains(pos)) {
        return Region::YAxis;
    }
    return Region::None;
}

void handle_input(PlotState& plot, bool pressed) {
    const ImGuiIO& io = ImGui::GetIO();
    AxisState& x = plot.axes[Axis_X1];
    AxisState& y = plot.axes[Axis_Y1];
    const Transform& t = plot.transform;

    // A drag lasts while the button that started it is held; a box zooms when released.
    if (plot.drag != DragKind::None && !plot.held) {
        if (plot.drag == DragKind::BoxZoom && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
            apply_box_zoom(plot);
        }
        plot.drag = DragKind::None;
    }

    if (pressed) {
        const int button = ImGui::GetCurrentContext()->ActiveIdMouseButton;
        const Region region = region_at(plot, io.MousePos);
        plot.drag = DragKind::None;
        if (plot.legend_rect.Contains(io.MousePos)) {
            // The legend takes the click (in EndPlot); the view stays put.
            plot.drag = DragKind::Legend;
        } else if (button == ImGuiMouseButton_Left && region != Region::None) {
            // Dragging an axis' tick labels pans that axis alone; the plot area pans both.
            plot.drag = DragKind::Pan;
            plot.drag_x = region != Region::YAxis;
            plot.drag_y = region != Region::XAxis;
            if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
                x.fit_this_frame |= pans(x, plot.drag_x);
                y.fit_this_frame |= pans(y, plot.drag_y);
            }
        } else if (button == ImGuiMouseButton_Right && region == Region::PlotArea) {
            plot.drag = DragKind::BoxZoom;
            plot.box_start = io.MousePos;
        }
    } else if (plot.held && plot.drag == DragKind::Pan) {
        // The point under the mouse follows the mouse: limits move against it.
        if (pans(x, plot.drag_x) && io.MouseDelta.x != 0.0f) {
            shift_axis(x, -io.MouseDelta.x / t.x_scale);
        }
        if (pans(y, plot.drag_y) && io.MouseDelta.y != 0.0f) {
            shift_axis(y, io.MouseDelta.y / t.y_scale);
        }
    } else if (plot.drag == DragKind::BoxZoom && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        plot.drag = DragKind::None;  // a left click cancels the box
    }

    // The wheel zooms around the mouse: the point under it stays under it. Over an axis' tick
    // labels it zooms that axis alone.
    if (plot.frame_hovered && io.MouseWheel != 0.0f && plot.legend_rect.Contains(io.MousePos)) {
        // Over the legend the wheel scrolls its rows (clamped when the legend is drawn).
        plot.legend_first_row -= static_cast<int>(std::round(io.MouseWheel * 3.0f));
    } else if (plot.frame_hovered && io.MouseWheel != 0.0f && plot.drag != DragKind::BoxZoom) {
        const Region region = region_at(plot, io.MousePos);
        if (region != Region::None) {
            const double factor =
                std::clamp(std::pow(kZoomPerNotch, -static_cast<double>(io.MouseWheel)), 1e-3, 1e3);
            const PlotPoint anchor = t.to_plot(io.MousePos);
            if (pans(x, region != Region::YAxis)) {
                zoom_axis(x, anchor.x, factor);
            }
            if (pans(y, region != Region::XAxis)) {
                zoom_axis(y, anchor.y, factor);
            }
        }
    }
}

void apply_fits(PlotState& plot) {
    for (AxisState& axis : plot.axes) {
        if (axis.fit_this_frame && axis.fit_extent.Min <= axis.fit_extent.Max) {
            Range fitted = axis.fit_extent;
            // A single value or flat data still needs a span to be drawn against.
            if (fitted.Min == fitted.Max && is_log(axis)) {
                fitted.Min /= 2.0;
                fitted.Max *= 2.0;
            } else if (fitted.Min == fitted.Max) {
                fitted.Min -= 0.5;
                fitted.Max += 0.5;
            }
            const Range previous = axis.range;
            axis.range = fitted;
            constrain_range(axis.range, previous, is_log(axis));
        }
        axis.fit_this_frame = false;
    }
}

void draw_box_zoom(const PlotState& plot) {
    if (plot.drag != DragKind::BoxZoom || !plot.held) {
        return;
    }
    bool changes_x = false;
    bool changes_y = false;
    const ImRect box = box_rect(plot, changes_x, changes_y);
    if (!changes_x && !changes_y) {
        return;
    }
    plot.draw_list->AddRectFilled(box.Min, box.Max, IM_COL32(255, 255, 0, 64));
    plot.draw_list->AddRect(box.Min, box.Max, IM_COL32(255, 255, 0, 255));
}

}  // namespace qplot
