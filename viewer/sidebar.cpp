// The statistics sidebar at the left of a plot tab: per visible curve, the statistics of the
// samples in view. Opened and closed with Ctrl+B or the narrow button beside it, which also
// resizes it when dragged.
#include <imgui.h>

#include <algorithm>
#include <string>

#include "plot_view.h"
#include "units.h"

namespace quorl {

namespace {

const ImVec4 kComputingColor{1.0f, 0.6f, 0.0f, 1.0f};
// Sizes at a content scale of 1; drawn times the scale.
constexpr float kSplitterWidth = 20.0f;
constexpr float kSidebarMinWidth = 80.0f;

void stat_line(const char* label, double milliseconds) {
    char text[32];
    format_duration(text, sizeof text, 3, milliseconds / 1000.0);
    ImGui::Text("%s%s", label, text);
}

void distribution_line(const char* label, double milliseconds, bool known) {
    if (known) {
        stat_line(label, milliseconds);
    } else {
        ImGui::TextDisabled("%s...", label);
    }
}

}  // namespace

void Plot::draw_sidebar() {
    if (ImGui::IsKeyDown(ImGuiKey_LeftCtrl) && ImGui::IsKeyPressed(ImGuiKey_B, true)) {
        sidebar_open = !sidebar_open;
    }
    const float scale = ImGui::GetStyle().FontScaleDpi;
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const float height = available.y;
    const float splitter = kSplitterWidth * scale;
    if (!sidebar_open) {
        if (ImGui::Button(">", ImVec2(splitter, height))) {
            sidebar_open = true;
        }
        ImGui::SameLine();
        return;
    }

    // The plot keeps at least a third of the width, and the sidebar some width of its own
    // (a width of 0 would make the child fill the whole region, over the plot).
    // The width the user chose is kept for a larger window; a drag ends within the bounds.
    const float widest = (available.x - splitter) * (2.0f / 3.0f) / scale;
    const float width = std::max(kSidebarMinWidth, std::min(sidebar_width, widest));
    ImGui::BeginChild("Sidebar", ImVec2(width * scale, height), ImGuiChildFlags_Borders);
    ImGui::Text("Statistics");
    if (stats_running()) {
        ImGui::SameLine();
        ImGui::TextColored(kComputingColor, "(computing...)");
    }
    ImGui::Separator();
    if (series.empty()) {
        ImGui::TextDisabled("No series data available");
    }
    for (std::size_t i = 0; i < series.size(); ++i) {
        const Statistics* entry = stats_for(*series[i]);
        if (entry == nullptr) {
            continue;  // not computed yet (added, perhaps sorted in, after the last result)
        }
        if (i < bounds.size() && !bounds[i].visible) {
            continue;
        }
        const std::string label = series[i]->shown_name() + "##" + std::to_string(i);
        ImGui::SetNextItemOpen(true, ImGuiCond_Once);
        if (!ImGui::TreeNode(label.c_str())) {
            continue;
        }
        const Serie& serie = *series[i];
        if (serie.period_ns > 0) {
            stat_line("Period:  ", static_cast<double>(serie.period_ns) / 1e6);
        }
        if (serie.has_priority) {
            ImGui::Text("Priority: %d", serie.priority);
        }
        if (entry->in_view) {
            ImGui::Text("Samples: %llu", static_cast<unsigned long long>(entry->count));
            stat_line("Min:     ", entry->min);
            stat_line("Max:     ", entry->max);
            stat_line("Average: ", entry->mean);
            stat_line("RMS:     ", entry->rms);
            stat_line("Std Dev: ", entry->stddev);
            // A result computed while the sidebar was closed has no distribution: its lines
            // keep their places until the computation that the opening started comes in.
            distribution_line("p50:     ", entry->p50, entry->has_distribution);
            distribution_line("p99:     ", entry->p99, entry->has_distribution);
            distribution_line("p99.9:   ", entry->p999, entry->has_distribution);
            distribution_line("p99.99:  ", entry->p9999, entry->has_distribution);
            if (serie.over_limit_ns > 0) {
                char limit[32];
                format_duration(limit, sizeof limit, 3, static_cast<double>(serie.over_limit_ns) / 1e9);
                if (entry->has_distribution) {
                    ImGui::Text("Over %s: %llu", limit,
                                static_cast<unsigned long long>(entry->over));
                } else {
                    ImGui::TextDisabled("Over %s: ...", limit);
                }
            }
        } else {
            ImGui::TextDisabled("Out of view");
        }
        ImGui::TreePop();
    }
    ImGui::EndChild();
    ImGui::SameLine();

    ImGui::Button("<", ImVec2(splitter, height));
    const bool active = ImGui::IsItemActive();
    const bool clicked = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    if (active) {
        const float dx = ImGui::GetIO().MouseDelta.x;
        if (dx != 0.0f) {
            sidebar_resizing_ = true;
            sidebar_width = std::max(kSidebarMinWidth, std::min(width + dx / scale, widest));
        }
        if (clicked) {
            sidebar_resizing_ = false;
        }
    } else if (clicked || sidebar_resizing_) {
        sidebar_resizing_ = false;  // a click, or a drag that just ended: the sidebar stays open
    } else if (ImGui::IsItemDeactivated()) {
        sidebar_open = false;
    }
    ImGui::SameLine();
}

}  // namespace quorl
