#include "line_renderer.h"

#include <cmath>

#include "line_raster.h"

namespace qplot {
namespace {

// An axis-aligned rectangle in scaled plot coordinates (see Transform).
struct DataRect {
    double x_min, x_max, y_min, y_max;

    bool contains(double x, double y) const {
        // False for NaN, so non-finite points leave the fast path.
        return x >= x_min && x <= x_max && y >= y_min && y <= y_max;
    }
};

// Liang-Barsky: cuts the segment (x0, y0)-(x1, y1) to `r`. False when nothing of it is left.
bool clip_segment(const DataRect& r, double& x0, double& y0, double& x1, double& y1) {
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    if (!std::isfinite(dx) || !std::isfinite(dy)) {
        return false;
    }
    double t0 = 0.0;
    double t1 = 1.0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {x0 - r.x_min, r.x_max - x0, y0 - r.y_min, r.y_max - y0};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0) {
                return false;
            }
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0.0) {
            t0 = t > t0 ? t : t0;
        } else {
            t1 = t < t1 ? t : t1;
        }
        if (t0 > t1) {
            return false;
        }
    }
    const double sx = x0;
    const double sy = y0;
    if (t1 < 1.0) {
        x1 = sx + t1 * dx;
        y1 = sy + t1 * dy;
    }
    if (t0 > 0.0) {
        x0 = sx + t0 * dx;
        y0 = sy + t0 * dy;
    }
    return true;
}

// Builds polylines point by point from scaled coordinates: points inside the clip rectangle go
// straight to pixels; a segment that leaves or enters it is cut at its border, and the polyline
// ends there.
class ClippedPolyline {
  public:
    ClippedPolyline(ImDrawList& draw_list, const Transform& transform, const DataRect& clip,
                    ImU32 color, float weight, ImVector<ImVec2>& scratch)
        : draw_list_(draw_list),
          transform_(transform),
          clip_(clip),
          color_(color),
          weight_(weight) {
        if (scratch.Size < kMaxPolylinePoints) {
            scratch.resize(kMaxPolylinePoints);
        }
        points_ = scratch.Data;
    }

    void add(double x, double y) {
        const bool inside = clip_.contains(x, y);
        if (inside && previous_inside_) {
            emit(x, y);
        } else {
            add_slow(x, y, inside);
        }
        previous_x_ = x;
        previous_y_ = y;
    }

    void finish() { flush(); }

  private:
    void add_slow(double x, double y, bool inside) {
        if (!std::isfinite(x) || !std::isfinite(y)) {
            flush();
            has_previous_ = false;
            previous_inside_ = false;
            return;
        }
        if (has_previous_) {
            double x0 = previous_x_;
            double y0 = previous_y_;
            double x1 = x;
            double y1 = y;
            if (clip_segment(clip_, x0, y0, x1, y1)) {
                if (!previous_inside_) {
                    flush();
                    emit(x0, y0);
                }
                emit(x1, y1);
                if (!inside) {
                    flush();
                }
            }
        } else if (inside) {
            emit(x, y);
        }
        has_previous_ = true;
        previous_inside_ = inside;
    }

    void emit(double x, double y) {
        if (count_ == kMaxPolylinePoints) {
            // Continue from the last point, so the pieces join without a gap.
            const ImVec2 last = points_[count_ - 1];
            flush();
            points_[count_++] = last;
        }
        points_[count_++] = transform_.scaled_to_pixels(x, y);
    }

    void flush() {
        if (count_ >= 2) {
            draw_list_.AddPolyline(points_, count_, color_, ImDrawFlags_None, weight_);
        }
        count_ = 0;
    }

    ImDrawList& draw_list_;
    const Transform transform_;
    DataRect clip_;
    ImU32 color_;
    float weight_;
    ImVec2* points_ = nullptr;
    int count_ = 0;
    bool has_previous_ = false;
    bool previous_inside_ = false;
    double previous_x_ = 0.0;
    double previous_y_ = 0.0;
};

// `area` grown by `margin` pixels, in scaled plot coordinates.
DataRect data_rect(const Transform& transform, const ImRect& area, float margin) {
    const PlotPoint top_left = transform.to_scaled(area.Min - ImVec2(margin, margin));
    const PlotPoint bottom_right = transform.to_scaled(area.Max + ImVec2(margin, margin));
    return {top_left.x, bottom_right.x, bottom_right.y, top_left.y};
}

// Marker outlines on a unit circle (screen y points down). Filled shapes are convex polygons;
// the others are pairs of points, one stroke each.
struct Shape {
    bool filled;
    int count;
    ImVec2 points[12];
};

constexpr float kS = 0.70710678f;  // sin 45°: corners of the square and arms of the cross
constexpr float kH = 0.86602540f;  // sin 60°: corners of the triangles, arms of the asterisk

const Shape kShapes[Marker_COUNT] = {
    // Circle
    {true,
     10,
     {{1.0f, 0.0f},
      {0.809017f, 0.587785f},
      {0.309017f, 0.951057f},
      {-0.309017f, 0.951057f},
      {-0.809017f, 0.587785f},
      {-1.0f, 0.0f},
      {-0.809017f, -0.587785f},
      {-0.309017f, -0.951057f},
      {0.309017f, -0.951057f},
      {0.809017f, -0.587785f}}},
    // Square
    {true, 4, {{kS, kS}, {kS, -kS}, {-kS, -kS}, {-kS, kS}}},
    // Diamond
    {true, 4, {{1.0f, 0.0f}, {0.0f, -1.0f}, {-1.0f, 0.0f}, {0.0f, 1.0f}}},
    // Up
    {true, 3, {{kH, 0.5f}, {0.0f, -1.0f}, {-kH, 0.5f}}},
    // Down
    {true, 3, {{kH, -0.5f}, {0.0f, 1.0f}, {-kH, -0.5f}}},
    // Left
    {true, 3, {{-1.0f, 0.0f}, {0.5f, kH}, {0.5f, -kH}}},
    // Right
    {true, 3, {{1.0f, 0.0f}, {-0.5f, kH}, {-0.5f, -kH}}},
    // Cross
    {false, 4, {{-kS, -kS}, {kS, kS}, {kS, -kS}, {-kS, kS}}},
    // Plus
    {false, 4, {{-1.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, -1.0f}, {0.0f, 1.0f}}},
    // Asterisk
    {false, 6, {{-1.0f, 0.0f}, {1.0f, 0.0f}, {-0.5f, -kH}, {0.5f, kH}, {0.5f, -kH}, {-0.5f, kH}}},
};

void draw_marker(ImDrawList& draw_list, const Shape& shape, ImVec2 centre,
                 const MarkerStyle& style) {
    ImVec2 points[12];
    for (int i = 0; i < shape.count; ++i) {
        points[i] = centre + shape.points[i] * style.size;
    }
    if (!shape.filled) {
        for (int i = 0; i + 1 < shape.count; i += 2) {
            draw_list.AddLine(points[i], points[i + 1], style.outline, style.weight);
        }
        return;
    }
    if ((style.fill & IM_COL32_A_MASK) != 0) {
        draw_list.AddConvexPolyFilled(points, shape.count, style.fill);
    }
    if ((style.outline & IM_COL32_A_MASK) != 0 && style.weight > 0.0f) {
        draw_list.AddPolyline(points, shape.count, style.outline, ImDrawFlags_Closed, style.weight);
    }
}

}  // namespace

void draw_line(ImDrawList& draw_list, const PointData& data, const Transform& transform,
               const ImRect& area, ImU32 color, float weight, ImVector<ImVec2>& scratch) {
    if ((color & IM_COL32_A_MASK) == 0 || data.count < 2) {
        return;
    }
    // The margin puts the cut ends (and their caps) outside the clip rectangle.
    const DataRect clip = data_rect(transform, area, weight + 2.0f);
    ClippedPolyline line(draw_list, transform, clip, color, weight, scratch);
    for_each_point(
        data, [&](double x, double y) { line.add(transform.scale_x(x), transform.scale_y(y)); });
    line.finish();
}

bool paint_crowded_line(LineRaster& raster, const PointData& data, const Transform& transform,
                        const ImRect& area, ImU32 color, float weight) {
    const double area_left = area.Min.x;
    const double area_right = area.Max.x;
    // The points within the area's columns. The columns they span are needed only where they
    // are fewer than half the area's, hardly ever for a crowded line: they span no more.
    int inside = 0;
    raster.begin_line(color, weight);
    if (data.count > 0 && data.xs != nullptr && data.ys != nullptr) {
        int start = data.offset % data.count;
        if (start < 0) {
            start += data.count;
        }
        const std::ptrdiff_t stride = data.stride;
        // Two contiguous stretches instead of a modulo per point.
        const char* const wrap = data.xs + data.count * stride;
        const std::ptrdiff_t ys_from_xs = data.ys - data.xs;
        // The raster cuts far-off points to its image itself. The lambda owns copies of what
        // it reads, which the raster's stores cannot change, so they stay in registers.
        const auto paint = [&](auto scale_x, auto scale_y) {
            raster.add_points(data.count, [t = transform, x = data.xs + start * stride, wrap,
                                           first = data.xs, stride, ys_from_xs, area_left,
                                           area_right, scale_x, scale_y, &inside]() mutable {
                if (x == wrap) {
                    x = first;
                }
                double value_x;
                double value_y;
                // memcpy: the caller's stride need not keep doubles aligned.
                std::memcpy(&value_x, x, sizeof value_x);
                std::memcpy(&value_y, x + ys_from_xs, sizeof value_y);
                x += stride;
                const double px = t.scaled_x_to_pixel_exact(scale_x(t, value_x));
                const double sy = scale_y(t, value_y);
                inside +=
                    static_cast<int>((px >= area_left) & (px <= area_right) & std::isfinite(sy));
                return LineRaster::Point{px, t.scaled_y_to_pixel_exact(sy)};
            });
        };
        // Linear axes, the viewer's, without a logarithm's call in the loop.
        const auto same = [](const Transform&, double value) { return value; };
        if (!transform.x_log && !transform.y_log) {
            paint(same, same);
        } else {
            paint([](const Transform& t, double x) { return t.scale_x(x); },
                  [](const Transform& t, double y) { return t.scale_y(y); });
        }
    }
    raster.end_line();
    bool crowded = inside >= 2 && 2.0 * inside >= area_right - area_left;
    if (inside >= 2 && !crowded) {
        double left = area_right;
        double right = area_left;
        for_each_point(data, [&](double x, double y) {
            const double px = transform.scaled_x_to_pixel_exact(transform.scale_x(x));
            if (px >= area_left && px <= area_right && std::isfinite(transform.scale_y(y))) {
                left = px < left ? px : left;
                right = px > right ? px : right;
            }
        });
        crowded = 2.0 * inside >= right - left;
    }
    if (!crowded || (color & IM_COL32_A_MASK) == 0) {
        raster.take_back_line();
    }
    return crowded;
}

void draw_markers(ImDrawList& draw_list, const PointData& data, const Transform& transform,
                  const ImRect& area, const MarkerStyle& style) {
    if (style.shape < 0 || style.shape >= Marker_COUNT) {
        return;
    }
    const Shape& shape = kShapes[style.shape];
    const DataRect clip = data_rect(transform, area, style.size + style.weight);
    for_each_point(data, [&](double x, double y) {
        const double sx = transform.scale_x(x);
        const double sy = transform.scale_y(y);
        if (clip.contains(sx, sy)) {
            draw_marker(draw_list, shape, transform.scaled_to_pixels(sx, sy), style);
        }
    });
}

void draw_bars(ImDrawList& draw_list, const PointData& data, double bar_size,
               const Transform& transform, const ImRect& area, ImU32 fill, ImU32 outline,
               float weight) {
    // Pixel coordinates are kept a little outside the area: a base at log10(0) = -inf, or a
    // bar far off screen, must not reach the draw list as an infinite or huge float.
    const ImVec2 low = area.Min - ImVec2(weight + 2.0f, weight + 2.0f);
    const ImVec2 high = area.Max + ImVec2(weight + 2.0f, weight + 2.0f);
    const auto clamp = [](float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); };
    const double half = bar_size * 0.5;
    for_each_point(data, [&](double x, double y) {
        const double sx0 = transform.scale_x(x - half);
        const double sx1 = transform.scale_x(x + half);
        const double sy = transform.scale_y(y);
        const double sbase = transform.scale_y(0.0);
        if (std::isnan(sx0) || std::isnan(sx1) || !std::isfinite(sy) || std::isnan(sbase)) {
            return;
        }
        const float px0 = transform.scaled_x_to_pixel(sx0);
        const float px1 = transform.scaled_x_to_pixel(sx1);
        const float top = transform.scaled_y_to_pixel(sy);
        const float base = std::isfinite(sbase) ? transform.scaled_y_to_pixel(sbase) : high.y;
        const ImVec2 a(clamp(ImMin(px0, px1), low.x, high.x),
                       clamp(ImMin(top, base), low.y, high.y));
        const ImVec2 b(clamp(ImMax(px0, px1), low.x, high.x),
                       clamp(ImMax(top, base), low.y, high.y));
        if (b.x <= area.Min.x || a.x >= area.Max.x || b.y <= area.Min.y || a.y >= area.Max.y) {
            return;
        }
        if ((fill & IM_COL32_A_MASK) != 0) {
            draw_list.AddRectFilled(a, b, fill);
        }
        if ((outline & IM_COL32_A_MASK) != 0 && weight > 0.0f) {
            draw_list.AddRect(a, b, outline, 0.0f, ImDrawFlags_None, weight);
        }
    });
}

}  // namespace qplot
