#pragma once

// The state behind the qplot calls: the context, each plot's state across frames, and the
// "next" settings that the SetNext* calls leave for the following plot or item. Internal to
// the layer; the viewer includes plot.h only.

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "axis_ticks.h"
#include "line_raster.h"
#include "plot.h"

namespace qplot {

// Plot coordinates to screen pixels for one frame (y grows upwards in the plot, downwards on
// screen). A log axis is linear in the logarithm of its values: "scaled" coordinates are the
// values as they are on a linear axis and their log10 on a log axis; drawing cuts lines in
// scaled coordinates, where they are straight. Differences are taken before scaling so that
// far-from-zero limits keep precision.
struct Transform {
    double x_min = 0.0;  // scaled
    double y_min = 0.0;
    double x_scale = 1.0;  // pixels per scaled unit
    double y_scale = 1.0;
    double left = 0.0;    // pixel x of x_min
    double bottom = 0.0;  // pixel y of y_min
    bool x_log = false;
    bool y_log = false;

    // log10 of a non-positive value is -inf or NaN: such points are not drawn on a log axis.
    double scale_x(double x) const { return x_log ? std::log10(x) : x; }
    double scale_y(double y) const { return y_log ? std::log10(y) : y; }
    double unscale_x(double sx) const { return x_log ? std::pow(10.0, sx) : sx; }
    double unscale_y(double sy) const { return y_log ? std::pow(10.0, sy) : sy; }

    // Pixels in doubles, before rounding to Dear ImGui's floats: far-off points keep their slopes.
    double scaled_x_to_pixel_exact(double sx) const { return left + (sx - x_min) * x_scale; }
    double scaled_y_to_pixel_exact(double sy) const { return bottom - (sy - y_min) * y_scale; }
    float scaled_x_to_pixel(double sx) const {
        return static_cast<float>(scaled_x_to_pixel_exact(sx));
    }
    float scaled_y_to_pixel(double sy) const {
        return static_cast<float>(scaled_y_to_pixel_exact(sy));
    }
    ImVec2 scaled_to_pixels(double sx, double sy) const {
        return ImVec2(scaled_x_to_pixel(sx), scaled_y_to_pixel(sy));
    }
    PlotPoint to_scaled(const ImVec2& pix) const {
        return {x_min + (pix.x - left) / x_scale, y_min + (bottom - pix.y) / y_scale};
    }

    float x_to_pixel(double x) const { return scaled_x_to_pixel(scale_x(x)); }
    float y_to_pixel(double y) const { return scaled_y_to_pixel(scale_y(y)); }
    ImVec2 to_pixels(double x, double y) const { return ImVec2(x_to_pixel(x), y_to_pixel(y)); }
    PlotPoint to_plot(const ImVec2& pix) const {
        const PlotPoint s = to_scaled(pix);
        return {unscale_x(s.x), unscale_y(s.y)};
    }
};

struct AxisState {
    Range range{0.0, 1.0};
    Formatter formatter = nullptr;
    void* formatter_data = nullptr;
    Ticker ticker;
    int scale = Scale_Linear;
    // Limits forced with Cond_Always this frame: input does not move the axis.
    bool locked = false;
    // Fit the axis to the data submitted this frame; applied in EndPlot, so seen next frame.
    bool fit_this_frame = false;
    Range fit_extent{std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()};
    AxisTicks ticks;
};

// What a mouse press on the plot started; lasts until that button is released.
enum class DragKind { None, Pan, BoxZoom, Legend };

// The part of a plot's frame under a screen point.
enum class Region { None, PlotArea, XAxis, YAxis };

struct LegendEntry {
    Item* item;
    int label_offset;  // into PlotState::legend_labels, terminated
};

struct PlotState {
    ImGuiID id = 0;
    int flags = 0;
    AxisState axes[Axis_COUNT];

    // Layout of this frame, in screen pixels.
    ImRect frame_rect;
    ImRect plot_rect;    // inside the axes: where items are drawn
    ImRect x_axis_rect;  // tick labels below the plot area
    ImRect y_axis_rect;  // tick labels left of the plot area
    Transform transform;
    ImDrawList* draw_list = nullptr;
    std::vector<char> title;

    // Input, per frame and across frames.
    bool setup_locked = false;   // layout and input done; items may be drawn
    bool frame_hovered = false;  // Dear ImGui lets the plot have the mouse
    bool plot_hovered = false;   // ... and the mouse is over the plot area
    bool held = false;
    DragKind drag = DragKind::None;
    bool drag_x = false;  // which axes the drag or pan moves
    bool drag_y = false;
    ImVec2 box_start;

    // Items: keyed by ID, node-based so that Item pointers stay valid while items are added.
    std::unordered_map<ImGuiID, Item> items;
    int items_created = 0;  // picks the automatic colour of the next new item
    std::vector<LegendEntry> legend;
    std::vector<char> legend_labels;
    ImRect legend_rect;  // as drawn last frame; a press there does not pan
    int legend_first_row = 0;  // the legend scrolls when its rows do not fit the plot
    // The image of the dense lines; made at the first one.
    std::unique_ptr<LineRaster> raster;
};

struct NextPlotData {
    bool has_range[Axis_COUNT] = {};
    Range range[Axis_COUNT];
    Cond cond[Axis_COUNT] = {};
};

struct NextItemData {
    ImVec4 line_color = AUTO_COL;
    float line_weight = AUTO;
    int marker = Marker_None;
    float marker_size = AUTO;
    ImVec4 marker_fill = AUTO_COL;
    float marker_weight = AUTO;
    ImVec4 marker_outline = AUTO_COL;
    ImVec4 fill_color = AUTO_COL;
    float fill_alpha = AUTO;
    bool has_hidden = false;
    bool hidden = false;
    Cond hidden_cond = Cond_Once;
};

struct Context {
    std::unordered_map<ImGuiID, PlotState> plots;
    PlotState* current_plot = nullptr;
    NextPlotData next_plot;
    NextItemData next_item;
    // Pixel points of the polyline being built; reused so that drawing allocates nothing.
    ImVector<ImVec2> line_points;
};

// The current context and plot; both must exist (asserted).
Context& context();
PlotState& current_plot();

// Does the layout and the input of the current frame and draws the axes; later calls do
// nothing. Runs at the first call that needs the limits of this frame, so that SetupAxis*
// calls made after BeginPlot still count.
void setup_lock(PlotState& plot);

bool is_auto(const ImVec4& color);

inline bool is_log(const AxisState& axis) {
    return axis.scale == Scale_Log10;
}

}  // namespace qplot
