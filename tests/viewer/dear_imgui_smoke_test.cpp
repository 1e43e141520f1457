// Dear ImGui, as the viewer builds it, runs headless: frames render, input reaches widgets,
// and the font atlas's texture requests are answered without a GPU.

#include <gtest/gtest.h>
#include <imgui.h>

#include <set>
#include <string>
#include <vector>

#include "viewer/headless_imgui.h"

namespace quorl {
namespace {

using testing::HeadlessImGui;

// Ids of the textures that are alive (created and not destroyed) in the current context.
std::set<ImTextureID> live_texture_ids() {
    std::set<ImTextureID> ids;
    for (const ImTextureData* texture : ImGui::GetPlatformIO().Textures) {
        if (texture->Status == ImTextureStatus_OK) {
            ids.insert(texture->GetTexID());
        }
    }
    return ids;
}

// Every draw command must name a texture that the headless renderer created and still holds;
// a command naming an unanswered or destroyed texture would draw garbage on a real GPU.
void expect_draw_commands_use_live_textures(const ImDrawData& draw_data) {
    const std::set<ImTextureID> live = live_texture_ids();
    for (const ImDrawList* list : draw_data.CmdLists) {
        for (const ImDrawCmd& command : list->CmdBuffer) {
            if (command.UserCallback != nullptr) {
                continue;
            }
            const ImTextureID id = command.TexRef.GetTexID();
            EXPECT_NE(id, ImTextureID_Invalid) << "in draw list of " << list->_OwnerName;
            EXPECT_TRUE(live.count(id) == 1) << "texture " << id << " is not alive";
        }
    }
}

void expect_no_pending_texture_requests() {
    for (const ImTextureData* texture : ImGui::GetPlatformIO().Textures) {
        EXPECT_TRUE(texture->Status == ImTextureStatus_OK ||
                    texture->Status == ImTextureStatus_Destroyed)
            << "texture " << texture->UniqueID << " left in status "
            << static_cast<int>(texture->Status);
    }
}

constexpr ImVec2 kWindowPos{100.0f, 100.0f};
constexpr ImVec2 kWindowSize{320.0f, 240.0f};
constexpr ImVec2 kButtonSize{120.0f, 40.0f};

// What one frame of the button window saw.
struct ButtonFrame {
    bool clicked = false;
    bool hovered = false;
    bool active = false;
    ImVec2 min, max;
};

ButtonFrame button_window() {
    ButtonFrame seen;
    ImGui::SetNextWindowPos(kWindowPos);
    ImGui::SetNextWindowSize(kWindowSize);
    ImGui::Begin("Smoke");
    seen.clicked = ImGui::Button("Press me", kButtonSize);
    seen.hovered = ImGui::IsItemHovered();
    seen.active = ImGui::IsItemActive();
    seen.min = ImGui::GetItemRectMin();
    seen.max = ImGui::GetItemRectMax();
    ImGui::Text("Below the button");
    ImGui::End();
    return seen;
}

TEST(ImGuiHeadless, FirstFrameRendersWithAnsweredFontTexture) {
    HeadlessImGui gui;
    ImDrawData& draw_data = gui.frame([] { button_window(); });

    EXPECT_TRUE(draw_data.Valid);
    EXPECT_GT(draw_data.CmdListsCount, 0);
    EXPECT_GT(draw_data.TotalVtxCount, 0);
    EXPECT_GT(draw_data.TotalIdxCount, 0);
    EXPECT_EQ(gui.textures_created(), 1);

    const ImTextureData* atlas = gui.io().Fonts->TexData;
    ASSERT_NE(atlas, nullptr);
    EXPECT_EQ(atlas->Status, ImTextureStatus_OK);
    EXPECT_NE(atlas->GetTexID(), ImTextureID_Invalid);
    EXPECT_GT(atlas->Width, 0);
    EXPECT_GT(atlas->Height, 0);
    expect_draw_commands_use_live_textures(draw_data);
}

struct ClickCase {
    std::string name;
    // Where the mouse goes: a point of the button's rectangle as laid out on the first frame
    // (0,0 its top left, 1,1 its bottom right), then moved by an offset in pixels.
    ImVec2 fraction;
    ImVec2 offset;
    // Frame on which Button() must return true, or -1 for never.
    int clicked_frame;
};

TEST(ImGuiHeadless, ButtonReportsOneClickOnTheReleaseFrame) {
    const std::vector<ClickCase> cases = {
        {"centre of the button", {0.5f, 0.5f}, {0.0f, 0.0f}, 3},
        {"inside the window, below the button", {0.5f, 1.0f}, {0.0f, 30.0f}, -1},
        {"outside the window, above and left of it", {0.0f, 0.0f}, {-80.0f, -80.0f}, -1},
    };
    for (const ClickCase& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessImGui gui;
        std::vector<ButtonFrame> frames;
        auto run_frame = [&] { gui.frame([&] { frames.push_back(button_window()); }); };

        run_frame();  // 0: lays the button out, no input yet
        const ImVec2 min = frames[0].min;
        const ImVec2 max = frames[0].max;
        const ImVec2 target{min.x + c.fraction.x * (max.x - min.x) + c.offset.x,
                            min.y + c.fraction.y * (max.y - min.y) + c.offset.y};
        gui.io().AddMousePosEvent(target.x, target.y);
        run_frame();  // 1: mouse over the target
        gui.io().AddMouseButtonEvent(ImGuiMouseButton_Left, true);
        run_frame();  // 2: button pressed
        gui.io().AddMouseButtonEvent(ImGuiMouseButton_Left, false);
        run_frame();  // 3: button released
        run_frame();  // 4: nothing new

        const bool on_button = c.clicked_frame >= 0;
        for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(frames[i].clicked, i == c.clicked_frame);
            EXPECT_EQ(frames[i].hovered, on_button && i >= 1);
            EXPECT_EQ(frames[i].active, on_button && i == 2);
        }
        // The layout must not move under the mouse, or the check above proves nothing.
        EXPECT_EQ(frames.back().min.x, frames[0].min.x);
        EXPECT_EQ(frames.back().min.y, frames[0].min.y);
    }
}

TEST(ImGuiHeadless, NewFontSizesGrowTheAtlasAndEveryRequestIsAnswered) {
    HeadlessImGui gui;
    std::string printable;
    for (char c = ' '; c <= '~'; ++c) {
        printable += c;
    }
    // Each new size bakes glyphs at run time, which updates the atlas texture and, once it is
    // full, replaces it with a larger one and retires the old one a frame later.
    for (float size = 8.0f; size <= 120.0f; size += 4.0f) {
        SCOPED_TRACE("font size " + std::to_string(size));
        ImDrawData& draw_data = gui.frame([&] {
            // Sized up front, so that the first frame is drawn, and wrapped, so that every
            // glyph lands on screen and has to be baked.
            ImGui::SetNextWindowPos({0.0f, 0.0f});
            ImGui::SetNextWindowSize(HeadlessImGui::kDefaultDisplaySize);
            ImGui::Begin("Sizes");
            ImGui::PushFont(nullptr, size);
            ImGui::TextWrapped("%s", printable.c_str());
            ImGui::PopFont();
            ImGui::End();
        });
        EXPECT_GT(draw_data.TotalVtxCount, 0);
        expect_no_pending_texture_requests();
        expect_draw_commands_use_live_textures(draw_data);
    }
    gui.frame([] {});
    expect_no_pending_texture_requests();

    EXPECT_GT(gui.textures_created(), 1) << "the atlas never grew: the test lost its point";
    EXPECT_GE(gui.textures_destroyed(), 1) << "a replaced atlas texture was never retired";
    EXPECT_EQ(live_texture_ids().size(), 1u);
}

}  // namespace
}  // namespace quorl
