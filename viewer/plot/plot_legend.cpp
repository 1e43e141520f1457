/*
 * Lays out and draws the legend box in the top left corner of the plot area, and lets a click on a
 * row hide or show its item. The rows come from plot.legend, which register_item fills, so the
 * items must be submitted first. The results outlive the call: handle_input tests legend_rect to
 * give presses and the wheel to the legend, BeginLegendPopup reads LegendHovered, and the plot
 * calls skip an item whose Show is false.
 */
#include "plot_legend.h"

namespace qplot {

void draw_legend(PlotState& plot) {
    // Reset ahead of the early return: an empty rectangle contains no point, so with no legend
    // drawn handle_input leaves the mouse to the plot.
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

    // At most the plot area's height and a third of its width; rows beyond scroll with the
    // wheel, labels beyond are cut.
    float label_width = 0.0f;
    // Rows scrolled out of view are measured too, so the box keeps its width while scrolling.
    for (const LegendEntry& entry : plot.legend) {
        const char* label = plot.legend_labels.data() + entry.label_offset;
        label_width = ImMax(label_width, ImGui::CalcTextSize(label).x);
    }
    const float inner = swatch + style.ItemInnerSpacing.x;
    // On a narrow plot the cap does not fall below room for the swatch and four row heights of
    // label.
    const float widest = ImMax(plot.plot_rect.GetWidth() / 3.0f, padding.x * 2.0f + inner + 4.0f * row_height);
    const float tallest = plot.plot_rect.GetHeight() - 2.0f * style.WindowPadding.y;
    const int rows = static_cast<int>(plot.legend.size());
    // n rows have n - 1 gaps, hence the added row_gap: with 100 px, padding 3, rows of 13 and gaps
    // of 2, (100 - 6 + 2) / 15 gives 6. At least one row shows, however short the plot.
    const int fitting = ImMax(1, static_cast<int>((tallest - padding.y * 2.0f + row_gap) / (row_height + row_gap)));
    const int shown = ImMin(rows, fitting);
    // handle_input moves the first row without limits, and the row count may have changed since;
    // the loop below indexes plot.legend by it.
    plot.legend_first_row = ImClamp(plot.legend_first_row, 0, rows - shown);
    const ImVec2 size(ImMin(padding.x * 2.0f + inner + label_width, widest),
                      padding.y * 2.0f + static_cast<float>(shown) * row_height +
                          static_cast<float>(shown - 1) * row_gap);
    const ImVec2 origin = plot.plot_rect.Min + style.WindowPadding;
    const ImRect legend(origin, origin + size);
    plot.legend_rect = legend;

    ImDrawList& draw_list = *plot.draw_list;
    draw_list.AddRectFilled(legend.Min, legend.Max, ImGui::GetColorU32(ImGuiCol_PopupBg));
    draw_list.AddRect(legend.Min, legend.Max, ImGui::GetColorU32(ImGuiCol_Border));
    if (shown < rows) {
        // Where the rows shown sit among all of them.
        const float track = legend.GetHeight() - 2.0f;
        // With 20 rows, 5 shown and the first at 10, the bar starts halfway down the track and
        // covers a quarter of it.
        const float top = legend.Min.y + 1.0f + track * static_cast<float>(plot.legend_first_row) / static_cast<float>(rows);
        const float height = ImMax(track * static_cast<float>(shown) / static_cast<float>(rows), 4.0f);
        draw_list.AddRectFilled(ImVec2(legend.Max.x - 4.0f, top), ImVec2(legend.Max.x - 1.0f, top + height),
                                ImGui::GetColorU32(ImGuiCol_ScrollbarGrab));
    }

    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // Rows react only to a click that began on the legend (or to hovering with no drag), not
    // to a pan or box that passes over it.
    const bool may_react =
        plot.frame_hovered && (plot.drag == DragKind::None || plot.drag == DragKind::Legend);
    // With PlotFlags_NoInputs rows still highlight under the mouse, but a click toggles nothing.
    const bool clicked = may_react && (plot.flags & PlotFlags_NoInputs) == 0 &&
                         ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    // Cuts labels wider than the capped box at its edge.
    draw_list.PushClipRect(legend.Min, legend.Max, true);
    float y = legend.Min.y + padding.y;
    for (int r = plot.legend_first_row; r < plot.legend_first_row + shown; ++r) {
        const LegendEntry& entry = plot.legend[static_cast<std::size_t>(r)];
        Item& item = *entry.item;
        const ImRect row(legend.Min.x, y, legend.Max.x, y + row_height);
        // The gaps between rows belong to no row, so at most one item is hovered.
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
        draw_list.AddText(ImVec2(legend.Min.x + padding.x + inner, y), text_color,
                          plot.legend_labels.data() + entry.label_offset);
        y += row_height + row_gap;
    }
    draw_list.PopClipRect();
}

}  // namespace qplot
