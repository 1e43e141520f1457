#include "viewer/headless_imgui.h"

namespace quorl::testing {

HeadlessImGui::HeadlessImGui(ImVec2 display_size)
    : context_(ImGui::CreateContext()), display_size_(display_size) {
    // CreateContext keeps an already current context current.
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // Tests must leave no imgui.ini or log file behind in the working folder.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.BackendPlatformName = "quorl_headless";
    io.BackendRendererName = "quorl_headless";
    // Dear ImGui 1.92 then builds the font atlas itself, on the first NewFrame and whenever
    // a new font size needs glyphs, and asks the renderer to create or update textures.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures | ImGuiBackendFlags_RendererHasVtxOffset;
}

HeadlessImGui::~HeadlessImGui() {
    ImGui::SetCurrentContext(context_);
    // As a renderer backend does at shutdown: release the textures only this context holds.
    for (ImTextureData* texture : ImGui::GetPlatformIO().Textures) {
        if (texture->RefCount == 1 && texture->Status != ImTextureStatus_Destroyed) {
            texture->SetTexID(ImTextureID_Invalid);
            texture->SetStatus(ImTextureStatus_Destroyed);
        }
    }
    ImGui::DestroyContext(context_);
}

ImGuiIO& HeadlessImGui::io() {
    ImGui::SetCurrentContext(context_);
    return ImGui::GetIO();
}

ImDrawData& HeadlessImGui::frame(const std::function<void()>& build) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display_size_;
    io.DeltaTime = kFrameSeconds;
    ImGui::NewFrame();
    build();
    ImGui::Render();
    answer_texture_requests();
    return *ImGui::GetDrawData();
}

// What a renderer backend's texture update does, minus the GPU: every request is granted at
// once, and a created texture gets a fresh id that no other texture of this context has had.
void HeadlessImGui::answer_texture_requests() {
    for (ImTextureData* texture : ImGui::GetPlatformIO().Textures) {
        switch (texture->Status) {
            case ImTextureStatus_WantCreate:
                texture->SetTexID(next_texture_id_++);
                texture->SetStatus(ImTextureStatus_OK);
                ++textures_created_;
                break;
            case ImTextureStatus_WantUpdates:
                texture->SetStatus(ImTextureStatus_OK);
                ++textures_updated_;
                break;
            case ImTextureStatus_WantDestroy:
                texture->SetTexID(ImTextureID_Invalid);
                texture->SetStatus(ImTextureStatus_Destroyed);
                ++textures_destroyed_;
                break;
            case ImTextureStatus_OK:
            case ImTextureStatus_Destroyed:
                break;
        }
    }
}

}  // namespace quorl::testing
