// A plot's frame from BeginPlot to EndPlot: layout, axes and grid, then what is drawn over
// the items (crosshairs, box, legend, border), and the queries valid in between.

#include "line_renderer.h"
#include "plot_context.h"
#include "plot_input.h"
#include "plot_legend.h"

namespace qplot {
namespace {

// Size of a plot given a zero size, as in ImPlot.
constexpr float kDefaultWidth = 400.0f;
constexpr float kDefaultHeight = 300.0f;

// Tick spacing wanted, in text line heights: about 100 and 50 pixels with the default font.
constexpr float kXTickSpacingLines = 7.5f;
constexpr float kYTickSpacingLines = 3.75f;

Transform make_transform(const ImRect& area, const AxisState& x, const AxisState& y) {
    Transform t;
    t.x_log = is_log(x);
    t.y_log = is_log(y);
    t.x_min = t.scale_x(x.range.Min);
    t.y_min = t.scale_y(y.range.Min);
    t.x_scale = area.GetWidth() / (t.scale_x(x.range.Max) - t.x_min);
    t.y_scale = area.GetHeight() / (t.scale_y(y.range.Max) - t.y_min);
    t.left = area.Min.x;
    t.bottom = area.Max.y;
    return t;
}

void build_ticks(AxisState& axis, const TickLayout& layout) {
    if (is_log(axis)) {
        build_log_axis_ticks(axis.ticks, axis.range, layout, axis.formatter, axis.formatter_data);
    } else {
        build_axis_ticks(axis.ticks, axis.range, layout, axis.formatter, axis.formatter_data,
                         axis.ticker);
    }
}

// Places the plot area inside the frame: title on top, x tick labels below, y tick labels on
// the left, as wide as this frame's widest label.
void layout(PlotState& plot) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float line = ImGui::GetTextLineHeight();
    const ImRect& frame = plot.frame_rect;
    const ImVec2 padding = style.WindowPadding;
    const ImVec2 label_gap = style.ItemInnerSpacing;

    const float top = frame.Min.y + padding.y + (plot.title.size() > 1 ? line + label_gap.y : 0.0f);
    const float bottom = ImMax(frame.Max.y - padding.y - line - label_gap.y, top + 1.0f);
    AxisState& y = plot.axes[Axis_Y1];
    build_ticks(y, {bottom - top, kYTickSpacingLines * line, 0.5f * line, false});
    const float left = frame.Min.x + padding.x + y.ticks.max_label_size.x + label_gap.x;
    const float right = ImMax(frame.Max.x - padding.x, left + 1.0f);

    plot.plot_rect = ImRect(left, top, right, bottom);
    plot.x_axis_rect = ImRect(left, bottom, right, frame.Max.y);
    plot.y_axis_rect = ImRect(frame.Min.x, top, left, bottom);
}

// `top` blended over `bottom` as one colour: drawn once, it gives what the two give drawn one
// after the other.
ImU32 blend_over(const ImVec4& bottom, const ImVec4& top) {
    const float alpha = 1.0f - (1.0f - bottom.w) * (1.0f - top.w);
    if (alpha <= 0.0f) {
        return 0;
    }
    const float below = (1.0f - top.w) * bottom.w;
    return ImGui::ColorConvertFloat4ToU32(ImVec4(
        (top.x * top.w + bottom.x * below) / alpha, (top.y * top.w + bottom.y * below) / alpha,
        (top.z * top.w + bottom.z * below) / alpha, alpha));
}

// The frame's background, and the plot area's darker one over it. A software rasteriser
// blends every sample of every layer, so each pixel gets one: the frame's around the area,
// and in the area the two blended into one colour.
void draw_backgrounds(ImDrawList& draw_list, const ImRect& frame, const ImRect& area) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImU32 frame_color = ImGui::GetColorU32(ImGuiCol_FrameBg);
    const ImU32 area_color = ImGui::GetColorU32(ImGuiCol_WindowBg, 0.5f);
    if (style.FrameRounding > 0.0f || !frame.Contains(area)) {
        // The rounded corners may reach into the area: the two layers as they are.
        draw_list.AddRectFilled(frame.Min, frame.Max, frame_color, style.FrameRounding);
        draw_list.AddRectFilled(area.Min, area.Max, area_color);
        return;
    }
    draw_list.AddRectFilled(frame.Min, ImVec2(frame.Max.x, area.Min.y), frame_color);
    draw_list.AddRectFilled(ImVec2(frame.Min.x, area.Max.y), frame.Max, frame_color);
    draw_list.AddRectFilled(ImVec2(frame.Min.x, area.Min.y), ImVec2(area.Min.x, area.Max.y),
                            frame_color);
    draw_list.AddRectFilled(ImVec2(area.Max.x, area.Min.y), ImVec2(frame.Max.x, area.Max.y),
                            frame_color);
    draw_list.AddRectFilled(area.Min, area.Max,
                            blend_over(ImGui::ColorConvertU32ToFloat4(frame_color),
                                       ImGui::ColorConvertU32ToFloat4(area_color)));
}

void draw_axes(PlotState& plot) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float line = ImGui::GetTextLineHeight();
    const ImRect& frame = plot.frame_rect;
    const ImRect& area = plot.plot_rect;
    const Transform& t = plot.transform;
    ImDrawList& draw_list = *plot.draw_list;
    const ImU32 grid_color = ImGui::GetColorU32(ImGuiCol_Text, 0.25f);
    const ImU32 text_color = ImGui::GetColorU32(ImGuiCol_Text);

    draw_list.PushClipRect(frame.Min, frame.Max, true);
    draw_backgrounds(draw_list, frame, area);
    if (plot.title.size() > 1) {
        const ImVec2 size = ImGui::CalcTextSize(plot.title.data());
        draw_list.AddText(ImVec2(ImFloor(area.GetCenter().x - size.x * 0.5f),
                                 frame.Min.y + style.WindowPadding.y),
                          text_color, plot.title.data());
    }

    // Grid lines on pixel centres, so that one-pixel lines stay sharp.
    for (const AxisTicks::Tick& tick : plot.axes[Axis_X1].ticks.ticks) {
        const float x = ImFloor(t.x_to_pixel(tick.value)) + 0.5f;
        draw_list.AddLine(ImVec2(x, area.Min.y), ImVec2(x, area.Max.y), grid_color);
        const ImVec2 pos(ImFloor(x - tick.label_size.x * 0.5f),
                         area.Max.y + style.ItemInnerSpacing.y);
        draw_list.AddText(pos, text_color, plot.axes[Axis_X1].ticks.label(tick));
    }
    for (const AxisTicks::Tick& tick : plot.axes[Axis_Y1].ticks.ticks) {
        const float y = ImFloor(t.y_to_pixel(tick.value)) + 0.5f;
        draw_list.AddLine(ImVec2(area.Min.x, y), ImVec2(area.Max.x, y), grid_color);
        const ImVec2 pos(area.Min.x - style.ItemInnerSpacing.x - tick.label_size.x,
                         ImFloor(y - line * 0.5f));
        draw_list.AddText(pos, text_color, plot.axes[Axis_Y1].ticks.label(tick));
    }
    draw_list.PopClipRect();
}

void draw_crosshairs(const PlotState& plot) {
    const ImRect& area = plot.plot_rect;
    const ImVec2 mouse = ImFloor(ImGui::GetIO().MousePos);
    // A gap around the hot spot keeps the point itself visible; the lines replace the cursor.
    constexpr float kGap = 5.0f;
    const ImU32 color = ImGui::GetColorU32(ImGuiCol_Text, 0.5f);
    ImDrawList& draw_list = *plot.draw_list;
    draw_list.AddLine(ImVec2(area.Min.x, mouse.y), ImVec2(mouse.x - kGap, mouse.y), color);
    draw_list.AddLine(ImVec2(mouse.x + kGap, mouse.y), ImVec2(area.Max.x, mouse.y), color);
    draw_list.AddLine(ImVec2(mouse.x, area.Min.y), ImVec2(mouse.x, mouse.y - kGap), color);
    draw_list.AddLine(ImVec2(mouse.x, mouse.y + kGap), ImVec2(mouse.x, area.Max.y), color);
    ImGui::SetMouseCursor(ImGuiMouseCursor_None);
}

}  // namespace

bool BeginPlot(const char* title_id, const ImVec2& size, int flags) {
    Context& ctx = context();
    IM_ASSERT(ctx.current_plot == nullptr && "BeginPlot without EndPlot");
    const NextPlotData next = ctx.next_plot;
    ctx.next_plot = NextPlotData{};

    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) {
        ctx.next_item = NextItemData{};
        return false;
    }
    const ImGuiID id = window->GetID(title_id);
    auto [found, created] = ctx.plots.try_emplace(id);
    PlotState& plot = found->second;
    plot.id = id;
    plot.flags = flags;

    for (int a = 0; a < Axis_COUNT; ++a) {
        AxisState& axis = plot.axes[a];
        axis.formatter = nullptr;
        axis.formatter_data = nullptr;
        axis.ticker = Ticker{};
        axis.scale = Scale_Linear;
        axis.locked = false;
        axis.fit_extent = AxisState{}.fit_extent;
        if (next.has_range[a] && (created || next.cond[a] != Cond_Once)) {
            const Range previous = axis.range;
            axis.range = next.range[a];
            constrain_range(axis.range, previous);
            axis.locked = next.cond[a] != Cond_Once;
        } else if (created) {
            // A new plot without given limits shows its data, from its second frame on.
            axis.fit_this_frame = true;
        }
    }

    const ImVec2 frame_size = ImGui::CalcItemSize(size, kDefaultWidth, kDefaultHeight);
    plot.frame_rect = ImRect(window->DC.CursorPos, window->DC.CursorPos + frame_size);
    ImGui::ItemSize(plot.frame_rect);
    if (!ImGui::ItemAdd(plot.frame_rect, id)) {
        ctx.next_item = NextItemData{};
        return false;
    }

    plot.draw_list = window->DrawList;
    plot.setup_locked = false;
    const char* title_end = ImGui::FindRenderedTextEnd(title_id);
    plot.title.assign(title_id, title_end);
    plot.title.push_back('\0');
    plot.legend.clear();
    plot.legend_labels.clear();
    for (auto& [item_id, item] : plot.items) {
        item.SeenThisFrame = false;
    }
    ctx.current_plot = &plot;
    return true;
}

void setup_lock(PlotState& plot) {
    if (plot.setup_locked) {
        return;
    }
    plot.setup_locked = true;
    AxisState& x = plot.axes[Axis_X1];
    AxisState& y = plot.axes[Axis_Y1];
    // The scales are known from here on: limits set for a linear axis may not suit a log one.
    for (AxisState& axis : plot.axes) {
        constrain_range(axis.range, axis.range, is_log(axis));
    }

    layout(plot);
    plot.transform = make_transform(plot.plot_rect, x, y);

    // One item for the whole frame: Dear ImGui decides whether the plot gets the mouse (not
    // under a popup, not while another widget is dragged) and keeps the window from moving
    // while the plot is dragged.
    bool hovered = false;
    bool held = false;
    const bool pressed =
        ImGui::ButtonBehavior(plot.frame_rect, plot.id, &hovered, &held,
                              ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                                  ImGuiButtonFlags_PressedOnClick);
    const bool inputs = (plot.flags & PlotFlags_NoInputs) == 0;
    plot.frame_hovered = hovered;
    plot.held = held;
    if (hovered && inputs) {
        // The wheel zooms the plot; the window around it must not scroll as well.
        ImGui::SetKeyOwner(ImGuiKey_MouseWheelY, plot.id);
    }
    if (inputs) {
        const Range previous_x = x.range;
        const Range previous_y = y.range;
        handle_input(plot, pressed);
        constrain_range(x.range, previous_x, is_log(x));
        constrain_range(y.range, previous_y, is_log(y));
        plot.transform = make_transform(plot.plot_rect, x, y);
    } else {
        plot.drag = DragKind::None;
    }
    plot.plot_hovered = hovered && plot.plot_rect.Contains(ImGui::GetIO().MousePos);

    const float line = ImGui::GetTextLineHeight();
    build_ticks(x, {plot.plot_rect.GetWidth(), kXTickSpacingLines * line, line, true});
    build_ticks(y, {plot.plot_rect.GetHeight(), kYTickSpacingLines * line, 0.5f * line, false});
    draw_axes(plot);
    // Items are cut to the plot area.
    plot.draw_list->PushClipRect(plot.plot_rect.Min, plot.plot_rect.Max, true);
}

void EndPlot() {
    Context& ctx = context();
    PlotState& plot = current_plot();
    setup_lock(plot);
    if ((plot.flags & PlotFlags_Crosshairs) != 0 && plot.plot_hovered &&
        plot.drag != DragKind::BoxZoom) {
        draw_crosshairs(plot);
    }
    if (plot.raster && plot.raster->begun()) {
        plot.raster->finish();
    }
    draw_box_zoom(plot);
    draw_legend(plot);
    plot.draw_list->PopClipRect();
    plot.draw_list->AddRect(plot.plot_rect.Min, plot.plot_rect.Max,
                            ImGui::GetColorU32(ImGuiCol_Border));
    apply_fits(plot);
    ctx.next_item = NextItemData{};
    ctx.current_plot = nullptr;
}

void SetupAxisFormat(Axis axis, Formatter formatter, void* data) {
    PlotState& plot = current_plot();
    IM_ASSERT(!plot.setup_locked && "Setup calls go right after BeginPlot");
    IM_ASSERT(axis >= 0 && axis < Axis_COUNT);
    plot.axes[axis].formatter = formatter;
    plot.axes[axis].formatter_data = data;
}

void SetupAxisTicker(Axis axis, const Ticker& ticker) {
    PlotState& plot = current_plot();
    IM_ASSERT(!plot.setup_locked && "Setup calls go right after BeginPlot");
    IM_ASSERT(axis >= 0 && axis < Axis_COUNT);
    plot.axes[axis].ticker = ticker;
}

void SetupAxisScale(Axis axis, int scale) {
    PlotState& plot = current_plot();
    IM_ASSERT(!plot.setup_locked && "Setup calls go right after BeginPlot");
    IM_ASSERT(axis >= 0 && axis < Axis_COUNT);
    plot.axes[axis].scale = scale == Scale_Log10 ? Scale_Log10 : Scale_Linear;
}

void SetNextAxisLimits(Axis axis, double v_min, double v_max, Cond cond) {
    IM_ASSERT(axis >= 0 && axis < Axis_COUNT);
    NextPlotData& next = context().next_plot;
    next.has_range[axis] = true;
    next.range[axis] = {v_min, v_max};
    next.cond[axis] = cond;
}

Rect GetPlotLimits() {
    PlotState& plot = current_plot();
    setup_lock(plot);
    return {plot.axes[Axis_X1].range, plot.axes[Axis_Y1].range};
}

bool IsPlotHovered() {
    PlotState& plot = current_plot();
    setup_lock(plot);
    return plot.plot_hovered;
}

PlotPoint GetPlotMousePos() {
    return PixelsToPlot(ImGui::GetIO().MousePos);
}

ImVec2 GetPlotPos() {
    PlotState& plot = current_plot();
    setup_lock(plot);
    return plot.plot_rect.Min;
}

ImVec2 GetPlotSize() {
    PlotState& plot = current_plot();
    setup_lock(plot);
    return plot.plot_rect.GetSize();
}

ImVec2 PlotToPixels(double x, double y) {
    PlotState& plot = current_plot();
    setup_lock(plot);
    return plot.transform.to_pixels(x, y);
}

PlotPoint PixelsToPlot(const ImVec2& pix) {
    PlotState& plot = current_plot();
    setup_lock(plot);
    return plot.transform.to_plot(pix);
}

}  // namespace qplot
