#pragma once

// Reads back the images a frame drew from textures other than the font atlas (the plots'
// painted curves), as the renderer would show them.

#include <imgui.h>
#include <imgui_internal.h>

#include <vector>

namespace quorl::testing {

// One image of the draw data, drawn whole or in parts: its texture's pixels and where they
// land on screen.
struct DrawnImage {
    const ImTextureData* texture = nullptr;
    ImVec2 min;  // screen pixels of the texture's top left corner
    ImVec2 max;
    // The parts of it drawn, in screen pixels: what lies outside them is not shown.
    std::vector<ImRect> parts;

    // The texel under a screen point (RGBA as IM_COL32 packs it); 0 outside the parts drawn.
    ImU32 at(ImVec2 screen) const;
    // The texel in column `column` and row `row` of the image; 0 outside it.
    ImU32 texel(int column, int row) const;
};

// The images drawn with a texture that is not the font atlas, one per draw command, in draw
// order.
std::vector<DrawnImage> drawn_images(const ImDrawData& draw_data);

}  // namespace quorl::testing
