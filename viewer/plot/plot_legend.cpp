#include "plot_legend.h"

namespace qplot {

void draw_legend(PlotState& plot) {
    plot.legend_rect = ImRect();
    // Read by the items of the next frame; an item absent from this legend is not hovered.
    for (auto& [id, item] : plot.items) {
        item.LegendHovered = false;
    }
    if ((plot.flags & PlotFlags_NoLegend) != 0 || plot.legend.empty()) {
        return;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float row_height = ImGui::GetTextLineHeight();
    const float row_gap = ImFloor(style.ItemSpacing.y * 0.5f);
    const float swatch = row_height;
    const ImVec2 padding = style.FramePadding;

    float label_width = 0.0f;
    for (const LegendEntry& entry : plot.legend) {
        const char* label = plot.legend_labels.data() + entry.label_offset;
        label_width = ImMax(label_width, ImGui::CalcTextSize(label).x);
    }
    const float rows = static_cast<float>(plot.legend.size());
    const ImVec2 size(padding.x * 2.0f + swatch + style.ItemInnerSpacing.x + label_width,
                      padding.y * 2.0f + rows * row_height + (rows - 1.0f) * row_gap);
    const ImVec2 origin = plot.plot_rect.Min + style.WindowPadding;
    const ImRect legend(origin, origin + size);
    plot.legend_rect = legend;

    ImDrawList& draw_list = *plot.draw_list;
    draw_list.AddRectFilled(legend.Min, legend.Max, ImGui::GetColorU32(ImGuiCol_PopupBg));
    draw_list.AddRect(legend.Min, legend.Max, ImGui::GetColorU32(ImGuiCol_Border));

    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // Rows react only to a click that began on the legend (or to hovering with no drag), not
    // to a pan or box that passes over it.
    const bool may_react =
        plot.frame_hovered && (plot.drag == DragKind::None || plot.drag == DragKind::Legend);
    const bool clicked = may_react && (plot.flags & PlotFlags_NoInputs) == 0 &&
                         ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    float y = legend.Min.y + padding.y;
    for (const LegendEntry& entry : plot.legend) {
        Item& item = *entry.item;
        const ImRect row(legend.Min.x, y, legend.Max.x, y + row_height);
        item.LegendHovered = may_react && row.Contains(mouse);
        if (item.LegendHovered && clicked) {
            item.Show = !item.Show;
        }
        if (item.LegendHovered) {
            draw_list.AddRectFilled(row.Min, row.Max, ImGui::GetColorU32(ImGuiCol_HeaderHovered));
        }
        const ImU32 text_color =
            ImGui::GetColorU32(item.Show ? ImGuiCol_Text : ImGuiCol_TextDisabled);
        const ImVec2 swatch_min(legend.Min.x + padding.x + 1.0f, y + 1.0f);
        const ImVec2 swatch_max(swatch_min.x + swatch - 2.0f, y + row_height - 1.0f);
        draw_list.AddRectFilled(swatch_min, swatch_max, item.Show ? item.Color : text_color);
        draw_list.AddText(ImVec2(legend.Min.x + padding.x + swatch + style.ItemInnerSpacing.x, y),
                          text_color, plot.legend_labels.data() + entry.label_offset);
        y += row_height + row_gap;
    }
}

}  // namespace qplot
