#pragma once

// Paints crowded lines into an image of the plot area: per line and pixel column one run of
// pixels from the column's lowest to its highest point, handed to Dear ImGui as textured quads
// over the parts of the image that hold a line. Hundreds of curves with a point or two per
// column are then a few thousand pixel runs each instead of tall, overlapping triangles that a
// software rasteriser fills sample by sample, and the empty rest of the plot costs nothing.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qplot {

// One plot's image of its crowded lines, kept across frames. Lines arrive bottom to top during
// a frame and are painted top to bottom when it ends, each pixel once; the texture is uploaded
// only where the picture changed. Lives on the thread that runs Dear ImGui, and must be
// destroyed while the Dear ImGui context it first drew in still exists.
class LineRaster {
  public:
    LineRaster();
    ~LineRaster();
    LineRaster(const LineRaster&) = delete;
    LineRaster& operator=(const LineRaster&) = delete;

    // Starts this frame's image over `area` (screen pixels) and puts it into `draw_list`, under
    // everything drawn after it. Call once a frame, before the first line; `draw_list` must
    // live until `finish`.
    void begin(ImDrawList& draw_list, const ImRect& area);
    bool begun() const { return begun_; }
    // A polyline in `color`, `weight` screen pixels wide: its points in screen pixels, in
    // order, then `end_line`. A non-finite point breaks it.
    void begin_line(ImU32 color, float weight);
    void add_point(double x, double y) {
        x = x * scale_ - origin_x_;
        y = y * scale_ - origin_y_;
        // Most points of a crowded line: the segment from the last one stays in the column
        // of the open run, whose rows it may only extend.
        const double column = run_.column;
        if (has_point_ && has_run_ && x >= column && x < column + 1.0 && last_x_ >= column &&
            last_x_ < column + 1.0 && std::isfinite(y)) {
            extend_run(last_y_, y);
            last_x_ = x;
            last_y_ = y;
            return;
        }
        add_point_slowly(x, y);
    }
    void end_line();
    // Paints the lines added since `begin`, queues the upload of what changed and places the
    // image's quads in the draw list.
    void finish();

    // The image as the renderer gets it: `width` x `height` RGBA pixels, row by row, shown
    // with its top left corner at `origin` in screen pixels. Null before the first `begin`.
    const ImTextureData* texture() const { return texture_; }
    ImVec2 origin() const { return origin_; }

  private:
    // A vertical run of pixels of one line in one column, rows top to bottom inclusive.
    struct Run {
        std::int32_t column;
        std::int32_t top;
        std::int32_t bottom;
        ImU32 color;
        bool operator==(const Run&) const = default;
    };
    struct Rows {
        std::int32_t top;
        std::int32_t bottom;
    };

    void make_texture(int width, int height);
    void retire_destroyed_textures();
    // `x` and `y` in pixels of the image.
    void add_point_slowly(double x, double y);
    void add_segment(double x0, double y0, double x1, double y1);
    void add_run(int column, double y0, double y1);
    // Merges the rows between y0 and y1 into the open run, unless all lie outside the image.
    void extend_run(double y0, double y1) {
        int top = 0;
        int bottom = 0;
        if (rows_of(y0, y1, top, bottom)) {
            run_.top = std::min(run_.top, top);
            run_.bottom = std::max(run_.bottom, bottom);
        }
    }
    // The rows between y0 and y1, widened by the line's spread and cut to the image: false
    // when none is left.
    bool rows_of(double y0, double y1, int& top, int& bottom) const {
        // Clamped to a row beyond each edge first: the rows stay the same and small.
        const double beyond = static_cast<double>(texture_->Height);
        const int low = floor_to_int(std::clamp(std::min(y0, y1), -1.0, beyond)) - spread_;
        const int high = floor_to_int(std::clamp(std::max(y0, y1), -1.0, beyond)) + spread_;
        if (high < 0 || low >= texture_->Height) {
            return false;
        }
        top = std::max(low, 0);
        bottom = std::min(high, texture_->Height - 1);
        return true;
    }
    // std::floor is a library call on the baseline x86-64 instruction set; `value` is within a
    // few thousand pixels here.
    static int floor_to_int(double value) {
        const int truncated = static_cast<int>(value);
        return truncated - (static_cast<double>(truncated) > value ? 1 : 0);
    }
    void flush_run();
    // Adds the rows of `run` that no run painted so far covers to `painted_`.
    void paint_uncovered(const Run& run);
    void fill(const Run& run, ImU32 color);
    // Whether the picture changed.
    bool upload_changes();
    // Finds the tiles of the image that hold a painted pixel, as quads: one per row of tiles
    // and stretch of such tiles side by side.
    void find_quads();
    void place_quads();

    ImGuiContext* owner_ = nullptr;  // where the textures are registered
    ImTextureData* texture_ = nullptr;
    // Replaced textures, kept until the renderer has released them.
    std::vector<ImTextureData*> retired_;
    ImVec2 origin_;
    double scale_ = 1.0;  // framebuffer pixels per screen pixel
    // The origin in framebuffer pixels.
    double origin_x_ = 0.0;
    double origin_y_ = 0.0;
    bool begun_ = false;

    // The line being added: its colour, half its extra width in pixels, its last point (in
    // the image's pixels) and its open run.
    ImU32 color_ = 0;
    int spread_ = 0;
    bool has_point_ = false;
    double last_x_ = 0.0;
    double last_y_ = 0.0;
    bool has_run_ = false;
    Run run_{};

    std::vector<Run> runs_;
    std::vector<std::vector<Rows>> covered_;  // per column, the rows painted so far, in order
    // The pixel runs of this frame's picture and of the one in the texture: a picture that
    // changed is erased and painted run by run, not pixel by pixel over the whole image.
    std::vector<Run> painted_;
    std::vector<Run> shown_;

    // The image is drawn in tiles of this many pixels a side: only those that hold a line.
    static constexpr int kTile = 64;
    // A stretch of tiles, in pixels of the image: left and top inclusive, right and bottom not.
    struct Quad {
        int left;
        int top;
        int right;
        int bottom;
    };
    std::vector<Quad> quads_;  // those of the picture in `shown_`
    // Where `begin` reserved the frame's quads: unused ones stay empty.
    ImDrawList* draw_list_ = nullptr;
    int first_vertex_ = 0;
    int reserved_quads_ = 0;
    std::vector<unsigned char> tile_used_;
};

}  // namespace qplot
