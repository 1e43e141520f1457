#pragma once

// Reads back the images a frame drew from textures other than the font atlas (the plots'
// painted curves), as the renderer would show them.

#include <imgui.h>

#include <vector>

namespace quorl::testing {

// One textured quad of the draw data: its texture's pixels and where they land on screen.
struct DrawnImage {
    const ImTextureData* texture = nullptr;
    ImVec2 min;  // screen pixels of the texture's top left corner
    ImVec2 max;

    // The texel under a screen point (RGBA as IM_COL32 packs it); 0 outside the image.
    ImU32 at(ImVec2 screen) const;
    // The texel in column `column` and row `row` of the image; 0 outside it.
    ImU32 texel(int column, int row) const;
};

// The quads drawn with a texture that is not the font atlas, in draw order.
std::vector<DrawnImage> drawn_images(const ImDrawData& draw_data);

}  // namespace quorl::testing
