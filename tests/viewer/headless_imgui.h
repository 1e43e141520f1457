#pragma once

#include <imgui.h>

#include <functional>

namespace quorl::testing {

// A Dear ImGui context that runs whole frames with no window and no GPU, for viewer tests.
// It stands in for both backends: it gives each frame a display size and a frame time, as a
// platform backend would, and answers the font atlas's texture requests with fake texture
// ids, as a renderer backend would. Tests feed input through io() (AddMousePosEvent,
// AddMouseButtonEvent, AddKeyEvent) between frames. Use it from one thread; it makes its own
// context current whenever it runs a frame, so several may exist side by side.
class HeadlessImGui {
  public:
    static constexpr ImVec2 kDefaultDisplaySize{1280.0f, 800.0f};
    static constexpr float kFrameSeconds = 1.0f / 60.0f;

    explicit HeadlessImGui(ImVec2 display_size = kDefaultDisplaySize);
    ~HeadlessImGui();
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    // Runs one frame: NewFrame, `build` (the code under test), Render, then the texture
    // requests that frame made. The draw data stays valid until the next frame.
    ImDrawData& frame(const std::function<void()>& build);

    ImGuiIO& io();
    ImGuiContext* context() const { return context_; }

    // Texture requests answered so far, to check that a test exercised what it meant to.
    int textures_created() const { return textures_created_; }
    int textures_destroyed() const { return textures_destroyed_; }
    int textures_updated() const { return textures_updated_; }

  private:
    void answer_texture_requests();

    ImGuiContext* context_;
    ImVec2 display_size_;
    ImTextureID next_texture_id_ = 1;
    int textures_created_ = 0;
    int textures_destroyed_ = 0;
    int textures_updated_ = 0;
};

}  // namespace quorl::testing
