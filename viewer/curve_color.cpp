#include "curve_color.h"

#include <cmath>
#include <cstdlib>

namespace quorl {

ImVec4 next_curve_color() {
    // rand() is never seeded, so its first value, and with it every colour, repeats per run.
    static double hue = 1.0 / (std::rand() % 99 + 1);
    hue = std::fmod(hue + 0.618033988749895, 1.0);
    ImVec4 color(0.0f, 0.0f, 0.0f, 1.0f);
    ImGui::ColorConvertHSVtoRGB(static_cast<float>(hue), 0.5f, 0.99f, color.x, color.y, color.z);
    return color;
}

}  // namespace quorl
