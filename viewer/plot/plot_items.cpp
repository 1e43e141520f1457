// Items of a plot: their identity and legend state across frames, their style, and their
// drawing.

#include <cmath>

#include "line_renderer.h"
#include "plot_context.h"

namespace qplot {
namespace {

// Automatic item colours, in creation order: the "deep" palette that ImPlot also starts with,
// distinct on both dark and light backgrounds.
constexpr ImU32 kPalette[] = {
    IM_COL32(76, 114, 176, 255),  IM_COL32(221, 132, 82, 255),  IM_COL32(85, 168, 104, 255),
    IM_COL32(196, 78, 82, 255),   IM_COL32(129, 114, 179, 255), IM_COL32(147, 120, 96, 255),
    IM_COL32(218, 139, 195, 255), IM_COL32(140, 140, 140, 255), IM_COL32(204, 185, 116, 255),
    IM_COL32(100, 181, 205, 255),
};
constexpr int kPaletteSize = static_cast<int>(sizeof(kPalette) / sizeof(kPalette[0]));

constexpr float kDefaultLineWeight = 1.0f;
constexpr float kDefaultMarkerSize = 4.0f;
constexpr float kDefaultMarkerWeight = 1.0f;

// Finds or creates the item of `label_id` in the current plot and applies the next-item
// settings to it. The legend lists it once per frame, at its first call.
Item& register_item(Context& ctx, PlotState& plot, const char* label_id, int flags) {
    setup_lock(plot);
    // Hashed like ImGui::GetID under the plot's ID, "###" included, so that the part after
    // "###" alone is the identity and a renamed item keeps its state.
    const ImGuiID id = ImHashStr(label_id, 0, plot.id);
    auto [found, created] = plot.items.try_emplace(id);
    Item& item = found->second;
    if (created) {
        item.ID = id;
        item.Color = kPalette[plot.items_created % kPaletteSize];
        item.Show = true;
        ++plot.items_created;
    }
    if (!item.SeenThisFrame) {
        item.SeenThisFrame = true;
        const char* label_end = ImGui::FindRenderedTextEnd(label_id);
        if ((flags & ItemFlags_NoLegend) != 0) {
            // Left out of the legend, not forgotten: it keeps whatever the legend set.
        } else if (label_end != label_id) {
            // Copied: the caller's label may be a temporary.
            const int offset = static_cast<int>(plot.legend_labels.size());
            plot.legend_labels.insert(plot.legend_labels.end(), label_id, label_end);
            plot.legend_labels.push_back('\0');
            plot.legend.push_back({&item, offset});
        } else {
            // Nothing in the legend can hide it again, so it shows unless told otherwise.
            item.Show = true;
        }
    }
    const NextItemData& next = ctx.next_item;
    if (!is_auto(next.line_color)) {
        item.Color = ImGui::ColorConvertFloat4ToU32(next.line_color);
    }
    if (next.has_hidden && (created || next.hidden_cond != Cond_Once)) {
        item.Show = !next.hidden;
    }
    return item;
}

// Grows the extent of `axis`, if it is being fitted this frame, by `value`: finite values, and
// on a log axis positive ones only.
void fit_value(AxisState& axis, double value) {
    if (!std::isfinite(value) || (is_log(axis) && !(value > 0.0))) {
        return;
    }
    axis.fit_extent.Min = value < axis.fit_extent.Min ? value : axis.fit_extent.Min;
    axis.fit_extent.Max = value > axis.fit_extent.Max ? value : axis.fit_extent.Max;
}

// Grows the extents of the axes being fitted this frame by the points of `data`.
void fit_points(PlotState& plot, const PointData& data) {
    AxisState& x = plot.axes[Axis_X1];
    AxisState& y = plot.axes[Axis_Y1];
    if (!x.fit_this_frame && !y.fit_this_frame) {
        return;
    }
    for_each_point(data, [&](double px, double py) {
        if (!std::isfinite(px) || !std::isfinite(py)) {
            return;
        }
        fit_value(x, px);
        fit_value(y, py);
    });
}

// The same for bars: their edges, and their base at 0.
void fit_bars(PlotState& plot, const PointData& data, double bar_size) {
    AxisState& x = plot.axes[Axis_X1];
    AxisState& y = plot.axes[Axis_Y1];
    if (!x.fit_this_frame && !y.fit_this_frame) {
        return;
    }
    for_each_point(data, [&](double px, double py) {
        if (!std::isfinite(px) || !std::isfinite(py)) {
            return;
        }
        fit_value(x, px - bar_size * 0.5);
        fit_value(x, px + bar_size * 0.5);
        fit_value(y, py);
        fit_value(y, 0.0);
    });
}

PointData point_data(const double* xs, const double* ys, int count, int offset, int stride) {
    return {reinterpret_cast<const char*>(xs), reinterpret_cast<const char*>(ys), count, offset,
            stride};
}

ImU32 color_or(const ImVec4& color, ImU32 fallback) {
    return is_auto(color) ? fallback : ImGui::ColorConvertFloat4ToU32(color);
}

MarkerStyle marker_style(const NextItemData& next, const Item& item, int fallback_shape) {
    MarkerStyle style;
    style.shape = next.marker == Marker_None ? fallback_shape : next.marker;
    style.size = next.marker_size < 0.0f ? kDefaultMarkerSize : next.marker_size;
    style.weight = next.marker_weight < 0.0f ? kDefaultMarkerWeight : next.marker_weight;
    style.fill = color_or(next.marker_fill, item.Color);
    style.outline = color_or(next.marker_outline, item.Color);
    return style;
}

}  // namespace

void HideNextItem(bool hidden, Cond cond) {
    NextItemData& next = context().next_item;
    next.has_hidden = true;
    next.hidden = hidden;
    next.hidden_cond = cond;
}

void SetNextLineStyle(const ImVec4& col, float weight) {
    NextItemData& next = context().next_item;
    next.line_color = col;
    next.line_weight = weight;
}

void SetNextMarkerStyle(int marker, float size, const ImVec4& fill, float weight,
                        const ImVec4& outline) {
    NextItemData& next = context().next_item;
    next.marker = marker;
    next.marker_size = size;
    next.marker_fill = fill;
    next.marker_weight = weight;
    next.marker_outline = outline;
}

void SetNextFillStyle(const ImVec4& col, float alpha_mod) {
    NextItemData& next = context().next_item;
    next.fill_color = col;
    next.fill_alpha = alpha_mod;
}

void PlotLine(const char* label_id, const double* xs, const double* ys, int count, int flags,
              int offset, int stride) {
    Context& ctx = context();
    PlotState& plot = current_plot();
    const Item& item = register_item(ctx, plot, label_id, flags);
    if (item.Show && count > 0) {
        const PointData data = point_data(xs, ys, count, offset, stride);
        fit_points(plot, data);
        const NextItemData& next = ctx.next_item;
        const float weight = next.line_weight < 0.0f ? kDefaultLineWeight : next.line_weight;
        bool painted = false;
        if ((flags & LineFlags_Dense) != 0) {
            if (!plot.raster) {
                plot.raster = std::make_unique<LineRaster>();
            }
            LineRaster& raster = *plot.raster;
            if (!raster.begun()) {
                raster.begin(plot.plot_rect);
            }
            painted = paint_crowded_line(raster, data, plot.transform, plot.plot_rect, item.Color,
                                         weight);
            // The image lies where the first painted line would have been drawn.
            if (painted && !raster.placed()) {
                raster.place(*plot.draw_list);
            }
        }
        if (!painted) {
            draw_line(*plot.draw_list, data, plot.transform, plot.plot_rect, item.Color, weight,
                      ctx.line_points);
        }
        if (next.marker != Marker_None) {
            draw_markers(*plot.draw_list, data, plot.transform, plot.plot_rect,
                         marker_style(next, item, next.marker));
        }
    }
    ctx.next_item = NextItemData{};
}

void PlotScatter(const char* label_id, const double* xs, const double* ys, int count, int flags,
                 int offset, int stride) {
    Context& ctx = context();
    PlotState& plot = current_plot();
    const Item& item = register_item(ctx, plot, label_id, flags);
    if (item.Show && count > 0) {
        const PointData data = point_data(xs, ys, count, offset, stride);
        fit_points(plot, data);
        draw_markers(*plot.draw_list, data, plot.transform, plot.plot_rect,
                     marker_style(ctx.next_item, item, Marker_Circle));
    }
    ctx.next_item = NextItemData{};
}

void PlotBars(const char* label_id, const double* xs, const double* ys, int count, double bar_size,
              int flags, int offset, int stride) {
    Context& ctx = context();
    PlotState& plot = current_plot();
    const Item& item = register_item(ctx, plot, label_id, flags);
    if (item.Show && count > 0) {
        const PointData data = point_data(xs, ys, count, offset, stride);
        fit_bars(plot, data, bar_size);
        const NextItemData& next = ctx.next_item;
        ImVec4 fill =
            is_auto(next.fill_color) ? ImGui::ColorConvertU32ToFloat4(item.Color) : next.fill_color;
        fill.w *= next.fill_alpha < 0.0f ? 1.0f : next.fill_alpha;
        const float weight = next.line_weight < 0.0f ? kDefaultLineWeight : next.line_weight;
        draw_bars(*plot.draw_list, data, bar_size, plot.transform, plot.plot_rect,
                  ImGui::ColorConvertFloat4ToU32(fill), item.Color, weight);
    }
    ctx.next_item = NextItemData{};
}

Item* GetItem(const char* label_id) {
    PlotState& plot = current_plot();
    const auto found = plot.items.find(ImHashStr(label_id, 0, plot.id));
    return found == plot.items.end() ? nullptr : &found->second;
}

bool BeginLegendPopup(const char* label_id, ImGuiMouseButton mouse_button) {
    PlotState& plot = current_plot();
    const ImGuiID id = ImHashStr(label_id, 0, plot.id);
    const auto found = plot.items.find(id);
    // The row's hover is the one the legend drew last frame, where the release happened.
    if (found != plot.items.end() && found->second.LegendHovered && ImGui::IsMouseReleased(mouse_button)) {
        ImGui::OpenPopupEx(id);
    }
    return ImGui::BeginPopupEx(id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                       ImGuiWindowFlags_NoSavedSettings);
}

void EndLegendPopup() { ImGui::EndPopup(); }

}  // namespace qplot
