#pragma once

#include <imgui.h>

namespace quorl {

// Every dialog of the viewer: centred in the main viewport, 520 pixels wide with automatic
// height (both set when it appears), modal, no close button, sized to its content.
inline bool begin_modal(const char* title) {
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(520.0f, 0.0f), ImGuiCond_Appearing);
    return ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize);
}

// Width of a dialog's buttons.
inline constexpr float kDialogButtonWidth = 120.0f;

}  // namespace quorl
