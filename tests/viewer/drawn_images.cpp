#include "viewer/drawn_images.h"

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
    if (texture == nullptr || max.x <= min.x || max.y <= min.y) {
        return 0;
    }
    const float column = (screen.x - min.x) / (max.x - min.x) * static_cast<float>(texture->Width);
    const float row = (screen.y - min.y) / (max.y - min.y) * static_cast<float>(texture->Height);
    return texel(static_cast<int>(std::floor(column)), static_cast<int>(std::floor(row)));
}

std::vector<DrawnImage> drawn_images(const ImDrawData& draw_data) {
    const ImVector<ImTextureData*>& atlas = ImGui::GetIO().Fonts->TexList;
    std::vector<DrawnImage> found;
    for (const ImDrawList* list : draw_data.CmdLists) {
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            ImTextureData* texture = cmd.TexRef._TexData;
            if (cmd.UserCallback != nullptr || cmd.ElemCount == 0 || texture == nullptr ||
                atlas.contains(texture)) {
                continue;
            }
            // Each image is a quad whose corners are the vertices at uv (0, 0) and (1, 1).
            unsigned int first = ~0u;
            unsigned int last = 0;
            for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
                const unsigned int index =
                    list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset;
                first = index < first ? index : first;
                last = index > last ? index : last;
            }
            for (unsigned int index = first; index <= last; ++index) {
                const ImDrawVert& v = list->VtxBuffer[static_cast<int>(index)];
                if (v.uv.x == 0.0f && v.uv.y == 0.0f) {
                    found.push_back({texture, v.pos, v.pos});
                } else if (v.uv.x == 1.0f && v.uv.y == 1.0f && !found.empty()) {
                    found.back().max = v.pos;
                }
            }
        }
    }
    return found;
}

}  // namespace quorl::testing
