#pragma once

// Turns runs of plot points into draw-list primitives: polylines cut to the plot area,
// markers and bars. The hot path of a frame: it touches every drawn point once and allocates
// nothing.

#include <cstddef>
#include <cstring>

#include "plot_context.h"

namespace qplot {

// A run of points as the Plot* calls take it: point i at index (offset + i) mod count, each
// coordinate `stride` bytes after the previous one.
struct PointData {
    const char* xs = nullptr;
    const char* ys = nullptr;
    int count = 0;
    int offset = 0;
    int stride = static_cast<int>(sizeof(double));
};

// Calls f(x, y) for the points of `data` in order.
template <typename F>
void for_each_point(const PointData& data, F&& f) {
    if (data.count <= 0 || data.xs == nullptr || data.ys == nullptr) {
        return;
    }
    int start = data.offset % data.count;
    if (start < 0) {
        start += data.count;
    }
    const std::ptrdiff_t stride = data.stride;
    // Two contiguous stretches instead of a modulo per point, in one loop so that `f` is
    // inlined once, its state in registers.
    for (int stretch = 0; stretch < 2; ++stretch) {
        const int begin = stretch == 0 ? start : 0;
        const int end = stretch == 0 ? data.count : start;
        const char* x = data.xs + begin * stride;
        const char* y = data.ys + begin * stride;
        for (int i = begin; i < end; ++i, x += stride, y += stride) {
            double px;
            double py;
            // memcpy: the caller's stride need not keep doubles aligned.
            std::memcpy(&px, x, sizeof px);
            std::memcpy(&py, y, sizeof py);
            f(px, py);
        }
    }
}

// Longest polyline handed to Dear ImGui in one call: at most 4 vertices per point, so one
// call stays within the 65536 vertices that 16-bit indices can address.
inline constexpr int kMaxPolylinePoints = 8192;

// Draws the points as a polyline of `weight` pixels, cut to `area` (plus a margin that hides
// the line ends), broken at non-finite points. `scratch` holds the pixel points.
void draw_line(ImDrawList& draw_list, const PointData& data, const Transform& transform,
               const ImRect& area, ImU32 color, float weight, ImVector<ImVec2>& scratch);

class LineRaster;

// Paints the points into `raster` as a line of `weight` pixels, broken at non-finite points,
// where they have a point or more for every two pixel columns that their points within `area`
// span (a polyline's segments there are about a pixel wide): true when they do. Elsewhere the
// raster is left as it was. One pass over the points for both.
bool paint_crowded_line(LineRaster& raster, const PointData& data, const Transform& transform,
                        const ImRect& area, ImU32 color, float weight);

struct MarkerStyle {
    int shape = Marker_Circle;
    float size = 4.0f;  // radius in pixels
    float weight = 1.0f;
    ImU32 fill = 0;
    ImU32 outline = 0;
};

// Draws one marker per finite point whose marker touches `area`.
void draw_markers(ImDrawList& draw_list, const PointData& data, const Transform& transform,
                  const ImRect& area, const MarkerStyle& style);

// Draws a bar `bar_size` wide centred at each point's x, from 0 to its y, filled and outlined;
// bars outside `area` are skipped.
void draw_bars(ImDrawList& draw_list, const PointData& data, double bar_size,
               const Transform& transform, const ImRect& area, ImU32 fill, ImU32 outline,
               float weight);

}  // namespace qplot
