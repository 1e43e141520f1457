// The content of the viewer's window, top to bottom: the dialog that is due, the menu bar
// (settings, the problems met while loading, loading progress) and the tabs with the two
// plots, the histogram of their views and the metadata editor.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "analysis/file_migration.h"
#include "modal.h"
#include "viewer.h"

namespace quorl {

namespace {

// Megabytes with one decimal, for the progress line.
double megabytes(std::int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

void Viewer::draw_frame() {
    take_loaded_files();
    draw_dialogs();
    draw_menu_bar();

    if (ImGui::BeginTabBar("GraphsTabBar")) {
        diff_plot.draw();
        up_plot.draw();
        histogram.draw(diff_plot, up_plot);
        if (ImGui::BeginTabItem("Editor")) {
            editor.draw_tab();
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
}

void Viewer::draw_menu_bar() {
    if (!ImGui::BeginMenuBar()) {
        return;
    }
    if (ImGui::BeginMenu("Settings")) {
        ImGui::MenuItem("Software anti-aliasing", nullptr, &ImGui::GetStyle().AntiAliasedLines);
        bool following_now = following();
        if (ImGui::MenuItem("Follow growing files", nullptr, &following_now)) {
            set_following(following_now);
        }
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("Extends the curves of recordings that are still being written, about once a second");
        }
        if (ImGui::MenuItem("List every curve on hover", "hold Shift",
                            diff_plot.hover_lists_curves)) {
            diff_plot.hover_lists_curves = !diff_plot.hover_lists_curves;
            up_plot.hover_lists_curves = diff_plot.hover_lists_curves;
        }
        ImGui::SeparatorText("Time axis");
        constexpr std::pair<const char*, TimeAxis> kTimeAxes[] = {
            {"Time since each start", TimeAxis::Elapsed},
            {"Clock time (UTC)", TimeAxis::ClockUtc},
            {"Clock time (local)", TimeAxis::ClockLocal},
        };
        for (const auto& [label, axis] : kTimeAxes) {
            if (ImGui::MenuItem(label, nullptr, diff_plot.time_axis == axis)) {
                diff_plot.time_axis = axis;
                up_plot.time_axis = axis;
            }
        }
        ImGui::EndMenu();
    }
    if (!problems.empty()) {
        const std::string label = "Problems (" + std::to_string(problems.size()) + ")###Problems";
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.6f, 0.0f, 1.0f));
        const bool open = ImGui::BeginMenu(label.c_str());
        ImGui::PopStyleColor();
        if (open) {
            for (const LoadProblem& problem : problems) {
                ImGui::Text("%s: %s", std::filesystem::path(problem.path).filename().c_str(), problem.reason.c_str());
                if (ImGui::IsItemHovered()) {
                    ImGui::SetTooltip("%s", problem.path.c_str());
                }
            }
            ImGui::EndMenu();
        }
    }
    if (loader_.busy()) {
        const RecordingLoader::Progress progress = loader_.progress();
        char text[128];
        std::snprintf(text, sizeof text, "Loading: %d of %d files read, %.1f of %.1f MB", progress.files_done,
                      progress.files_total, megabytes(progress.bytes_done), megabytes(progress.bytes_total));
        ImGui::TextUnformatted(text);
        const float fraction = progress.bytes_total > 0
                                   ? static_cast<float>(static_cast<double>(progress.bytes_done) /
                                                        static_cast<double>(progress.bytes_total))
                                   : 0.0f;
        ImGui::ProgressBar(std::min(fraction, 1.0f), ImVec2(ImGui::GetFontSize() * 10.0f, 0.0f), "");
    }
    ImGui::EndMenuBar();
}

void Viewer::draw_dialogs() {
    // One dialog at a time, the next when the current one is answered. Two modal popups
    // requested in one frame take each other's place in Dear ImGui's popup stack: neither is
    // drawn for long, yet the window stays blocked. The repair comes before the failures
    // because it may add to them.
    if (!migration_list.empty()) {
        draw_migration_dialog();
    } else if (!editor.repairs.empty()) {
        editor.draw_repair_dialog();
    } else if (!editor.save_failures.empty()) {
        editor.draw_save_failed_dialog();
    }
}

void Viewer::draw_migration_dialog() {
    constexpr const char* kTitle = "File Migration Required";
    if (!migration_list.empty()) {
        ImGui::OpenPopup(kTitle);
    }
    if (!begin_modal(kTitle)) {
        return;
    }
    ImGui::TextWrapped(
        "The following files use an older format (v1) and need to be upgraded to v2.0 to be loaded. "
        "This operation modifies the files in place and is not reversible.");
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    // Whole rows at the current font size, and the child's padding around them.
    const float rows = static_cast<float>(std::min<std::size_t>(migration_list.size(), 10));
    const float list_height =
        rows * ImGui::GetTextLineHeightWithSpacing() + 2.0f * ImGui::GetStyle().WindowPadding.y;
    ImGui::BeginChild("FileList", ImVec2(0.0f, list_height), ImGuiChildFlags_Borders);
    for (const std::string& path : migration_list) {
        ImGui::TextUnformatted(std::filesystem::path(path).filename().c_str());
    }
    ImGui::EndChild();
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    if (ImGui::Button("Migrate", ImVec2(kDialogButtonWidth, 0.0f))) {
        migrate_listed_files();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Skip", ImVec2(kDialogButtonWidth, 0.0f))) {
        migration_list.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void Viewer::migrate_listed_files() {
    std::vector<std::string> migrated;
    for (const std::string& path : migration_list) {
        if (const Status status = migrate_file(path); status.ok()) {
            migrated.push_back(path);
        } else {
            problems.push_back(
                {path, "could not be converted to the current format: " + status.message()});
        }
    }
    migration_list.clear();
    // Read like any other file, off the frame loop; they join the plots at the end.
    loader_.add(migrated, false);
}

}  // namespace quorl
