#pragma once

// Paints crowded lines into an image of the plot area: per line and pixel column one run of
// pixels from the column's lowest to its highest point, handed to Dear ImGui as one textured
// quad. Hundreds of curves with a point or two per column are then a few thousand pixel runs
// each instead of tall, overlapping triangles that a software rasteriser fills sample by sample.

#include <imgui.h>
#include <imgui_internal.h>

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
    // everything drawn after it. Call once a frame, before the first line.
    void begin(ImDrawList& draw_list, const ImRect& area);
    bool begun() const { return begun_; }
    // A polyline in `color`, `weight` screen pixels wide: its points in screen pixels, in
    // order, then `end_line`. A non-finite point breaks it.
    void begin_line(ImU32 color, float weight);
    void add_point(double x, double y);
    void end_line();
    // Paints the lines added since `begin` and queues the upload of what changed.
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
    void add_segment(double x0, double y0, double x1, double y1);
    void add_run(int column, double y0, double y1);
    void flush_run();
    // Adds the rows of `run` that no run painted so far covers to `painted_`.
    void paint_uncovered(const Run& run);
    void fill(const Run& run, ImU32 color);
    void upload_changes();

    ImGuiContext* owner_ = nullptr;  // where the textures are registered
    ImTextureData* texture_ = nullptr;
    // Replaced textures, kept until the renderer has released them.
    std::vector<ImTextureData*> retired_;
    ImVec2 origin_;
    float scale_ = 1.0f;  // framebuffer pixels per screen pixel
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
};

}  // namespace qplot
