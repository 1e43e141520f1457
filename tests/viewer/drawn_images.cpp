/*
 * Turns a frame's draw data back into images, so that a test can ask which colour lies at a screen
 * point. drawn_images() works out from the vertices of a draw command where the whole texture
 * would land on screen and which parts of it are drawn. DrawnImage::at() then maps a screen point
 * back through that rectangle to a texel. The images point at textures owned by ImGui, so read
 * them before those textures are changed or destroyed.
 */
#include "viewer/drawn_images.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorl::testing {

ImU32 DrawnImage::texel(int column, int row) const {
    if (texture == nullptr || column < 0 || row < 0 || column >= texture->Width ||
        row >= texture->Height) {
        return 0;
    }
    ImU32 value;
    std::memcpy(&value,
                texture->Pixels + (static_cast<std::size_t>(row) * texture->Width + column) * 4,
                sizeof value);
    return value;
}

ImU32 DrawnImage::at(ImVec2 screen) const {
    // A default-constructed image has an empty rectangle, which would make the divisions below
    // divide by zero.
    if (texture == nullptr || max.x <= min.x || max.y <= min.y) {
        return 0;
    }
    if (std::none_of(parts.begin(), parts.end(),
                     [&](const ImRect& part) { return part.Contains(screen); })) {
        return 0;
    }
    // With min.x 100, max.x 300 and a texture 50 wide, screen x 150 gives 0.25 * 50 = 12.5, hence
    // column 12.
    const float column = (screen.x - min.x) / (max.x - min.x) * static_cast<float>(texture->Width);
    const float row = (screen.y - min.y) / (max.y - min.y) * static_cast<float>(texture->Height);
    // Floor, not a plain cast: -0.5 must become -1, which texel() rejects, and not column 0.
    return texel(static_cast<int>(std::floor(column)), static_cast<int>(std::floor(row)));
}

std::vector<DrawnImage> drawn_images(const ImDrawData& draw_data) {
    // The whole list, not just the current atlas texture, since a replaced one can stay listed for
    // a while.
    const ImVector<ImTextureData*>& atlas = ImGui::GetIO().Fonts->TexList;
    std::vector<DrawnImage> found;
    for (const ImDrawList* list : draw_data.CmdLists) {
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            ImTextureData* texture = cmd.TexRef._TexData;
            if (cmd.UserCallback != nullptr || cmd.ElemCount == 0 || texture == nullptr ||
                atlas.contains(texture)) {
                continue;
            }
            // An image may be drawn in parts: quads of four vertices, corners at uv a and c.
            // Each places the whole image; quads that cover nothing do not count.
            unsigned int first = ~0u;
            unsigned int last = 0;
            for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
                // Indices are relative to the command's VtxOffset; adding it gives positions in
                // the list's vertex buffer.
                const unsigned int index =
                    list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset;
                first = index < first ? index : first;
                last = index > last ? index : last;
            }
            DrawnImage image{texture, ImVec2(), ImVec2(), {}};
            // Relies on the command's vertices being consecutive groups of four. With first 8 and
            // last 15 the quads start at 8 and 12.
            for (unsigned int index = first; index + 3 <= last; index += 4) {
                const ImDrawVert& a = list->VtxBuffer[static_cast<int>(index)];
                const ImDrawVert& c = list->VtxBuffer[static_cast<int>(index + 2)];
                if (c.uv.x <= a.uv.x || c.uv.y <= a.uv.y) {
                    continue;
                }
                // Through whole texels, as the uv of a texel's edge is rounded.
                const float width = static_cast<float>(texture->Width);
                const float height = static_cast<float>(texture->Height);
                const ImVec2 first_texel(std::round(a.uv.x * width), std::round(a.uv.y * height));
                const ImVec2 texels(std::round(c.uv.x * width) - first_texel.x,
                                    std::round(c.uv.y * height) - first_texel.y);
                const ImVec2 texel_size((c.pos.x - a.pos.x) / texels.x,
                                        (c.pos.y - a.pos.y) / texels.y);
                // Extends the quad to the full texture. For a texture 100 wide, uv 0.25 to 0.75
                // drawn at x 200 to 300 is 50 texels from texel 25, 2 pixels each, so min.x is 200
                // - 25 * 2 = 150 and max.x is 350.
                image.min = ImVec2(a.pos.x - first_texel.x * texel_size.x,
                                   a.pos.y - first_texel.y * texel_size.y);
                image.max =
                    ImVec2(image.min.x + width * texel_size.x, image.min.y + height * texel_size.y);
                image.parts.emplace_back(a.pos, c.pos);
            }
            if (!image.parts.empty()) {
                found.push_back(image);
            }
        }
    }
    return found;
}

}  // namespace quorl::testing
