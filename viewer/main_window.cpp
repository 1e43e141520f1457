// The content of the viewer's window, top to bottom: the dialog that is due, the menu bar and
// the tabs with the two plots and the metadata editor.
#include <imgui.h>

#include <algorithm>
#include <filesystem>

#include "analysis/file_migration.h"
#include "modal.h"
#include "viewer.h"

namespace quorl {

void Viewer::draw_frame() {
    draw_dialogs();

    if (ImGui::BeginMenuBar()) {
        if (ImGui::BeginMenu("Settings")) {
            ImGui::MenuItem("Software anti-aliasing", nullptr, &ImGui::GetStyle().AntiAliasedLines);
            ImGui::EndMenu();
        }
        ImGui::EndMenuBar();
    }

    if (ImGui::BeginTabBar("GraphsTabBar")) {
        diff_plot.draw();
        up_plot.draw();
        if (ImGui::BeginTabItem("Editor")) {
            editor.draw_tab();
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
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
    const float list_height = std::min(20.0f * static_cast<float>(migration_list.size()), 200.0f);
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
    for (const std::string& path : migration_list) {
        if (migrate_file(path)) {
            load_file(path);
        }
    }
    migration_list.clear();
}

}  // namespace quorl
