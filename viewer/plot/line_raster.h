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

    // Starts this frame's image over `area` (screen pixels). Call once a frame, before the
    // first line.
    void begin(const ImRect& area);
    bool begun() const { return begun_; }
    // Puts the image into `draw_list`, under everything drawn after it; once a frame, after
    // `begin`. `draw_list` must live until `finish`.
    void place(ImDrawList& draw_list);
    bool placed() const { return draw_list_ != nullptr; }
    // A point in screen pixels.
    struct Point {
        double x;
        double y;
    };
    // A polyline in `color`, `weight` screen pixels wide: `begin_line`, its points in order,
    // then `end_line`. A non-finite point breaks it.
    void begin_line(ImU32 color, float weight);
    // The line's next `count` points: one from each call of `next_point()`.
    template <typename NextPoint>
    void add_points(int count, NextPoint next_point) {
        if (spread_ == 0) {
            add_points_of_width<false>(count, next_point);
        } else {
            add_points_of_width<true>(count, next_point);
        }
    }
    void end_line();
    // Forgets the line added last, as if it had never been: so a line may be tried while its
    // points are looked at for the first time.
    void take_back_line() { runs_.resize(line_start_); }
    // Ends the frame's image: where it was placed, paints the lines added since `begin`,
    // queues the upload of what changed and places the image's quads in the draw list.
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
    // add_points for lines one pixel wide, or `kWide`r.
    template <bool kWide, typename NextPoint>
    void add_points_of_width(int count, NextPoint& next_point);
    void retire_destroyed_textures();
    // `x` and `y` in pixels of the image.
    void add_point_slowly(double x, double y);
    void add_segment(double x0, double y0, double x1, double y1);
    void add_run(int column, double y0, double y1);
    // The row of `y`, clamped to a row beyond each edge first: the rows stay the same and small.
    int row_of(double y) const { return floor_to_int(std::clamp(y, -1.0, beyond_)); }
    // The rows between y0 and y1, widened by the line's spread and cut to the image: false
    // when none is left.
    bool rows_of(double y0, double y1, int& top, int& bottom) const {
        const int low = row_of(std::min(y0, y1)) - spread_;
        const int high = row_of(std::max(y0, y1)) + spread_;
        if (high < 0 || low >= height_) {
            return false;
        }
        top = std::max(low, 0);
        bottom = std::min(high, height_ - 1);
        return true;
    }
    // std::floor is a library call on the baseline x86-64 instruction set; `value` is within a
    // few thousand pixels here.
    static int floor_to_int(double value) {
        const int truncated = static_cast<int>(value);
        return truncated - (static_cast<double>(truncated) > value ? 1 : 0);
    }
    void flush_run() {
        if (has_run_) {
            has_run_ = false;
            keep_run(run_);
        }
    }
    // Keeps a finished run of the line, repeated `spread_` columns to each side.
    void keep_run(const Run& run) {
        if (spread_ == 0) {
            runs_.push_back(run);  // its column lies in the image
        } else {
            keep_wide_run(run);
        }
    }
    void keep_wide_run(Run run);
    // Adds the rows of `run` that no run painted so far covers to `painted_`: `first` is the
    // first range of its column's covered rows that touches it or lies below it.
    void paint_uncovered(const Run& run, std::size_t first);
    // Puts `painted_` in column order, each column's runs in the order they were painted.
    void sort_painted_by_column();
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
    double run_left_ = 0.0;     // run_.column
    bool last_in_run_ = false;  // there are both, and the last point lies in the run's column
    // The image's size.
    int width_ = 0;
    int height_ = 0;
    double beyond_ = 0.0;  // height_

    std::vector<Run> runs_;
    std::size_t line_start_ = 0;              // the first run of the line added last
    std::vector<std::vector<Rows>> covered_;  // per column, the rows painted so far, in order
    // The pixel runs of this frame's picture and of the one in the texture: a picture that
    // changed is erased and painted run by run, not pixel by pixel over the whole image.
    std::vector<Run> painted_;
    std::vector<Run> shown_;
    std::vector<Run> sorted_;           // sort_painted_by_column's scratch
    std::vector<std::int32_t> starts_;  // its first run of each column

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
    // Where `place` reserved the frame's quads, until `finish`: unused ones stay empty.
    ImDrawList* draw_list_ = nullptr;
    int first_vertex_ = 0;
    int reserved_quads_ = 0;
    std::vector<unsigned char> tile_used_;
};

template <bool kWide, typename NextPoint>
void LineRaster::add_points_of_width(int count, NextPoint& next_point) {
    // Most points of a crowded line go on from the last one, which lies in the column of the
    // open run: within that column (a column's other extreme) or into the next one. The loop
    // that takes those calls nothing and stores nothing but the runs it keeps, in a buffer of
    // its own, so that the compiler holds the line's state in registers; add_point_slowly
    // takes every other point from the members, which hold the state in between.
    const double scale = scale_;
    const double origin_x = origin_x_;
    const double origin_y = origin_y_;
    const double beyond = beyond_;
    const double last_image_row = beyond_ - 1.0;
    const int spread = kWide ? spread_ : 0;
    const int width = width_;
    const int height = height_;
    const int columns_end = width_ + spread;  // columns from here on keep no run
    constexpr int kKeptAtOnce = 64;
    // A step into the next column keeps one run per column of the line's width; lines too
    // wide for the buffer take add_point_slowly only.
    const bool narrow = 2 * spread + 1 <= kKeptAtOnce;
    // The most runs in the buffer that leave room for another step.
    const int room = narrow ? kKeptAtOnce - (2 * spread + 1) : 0;
    Run kept[kKeptAtOnce];

    // A piece of the line between heights a and b covers the rows between theirs, widened by
    // the spread and cut to the image (see rows_of). A one-pixel line's rows are its heights
    // cut to the image's rows, where truncating is flooring; the piece covers none when both
    // lie above the image or both below. Neither needs a branch on which height is the
    // greater, which is a coin toss on a noisy line.
    const auto row_of = [&](double y) {
        if constexpr (kWide) {
            return floor_to_int(std::clamp(y, -1.0, beyond));
        } else {
            return static_cast<int>(std::clamp(y, 0.0, last_image_row));
        }
    };
    const auto reaches = [&](double a, int row_a, double b, int row_b) {
        if constexpr (kWide) {
            return std::max(row_a, row_b) + spread >= 0 && std::min(row_a, row_b) - spread < height;
        } else {
            return ((a >= 0.0) | (b >= 0.0)) & ((a < beyond) | (b < beyond));
        }
    };
    const auto top_of = [&](int row_a, int row_b) {
        return kWide ? std::max(std::min(row_a, row_b) - spread, 0) : std::min(row_a, row_b);
    };
    const auto bottom_of = [&](int row_a, int row_b) {
        return kWide ? std::min(std::max(row_a, row_b) + spread, height - 1)
                     : std::max(row_a, row_b);
    };

    bool last_in_run = last_in_run_ && narrow;
    double last_x = last_x_;
    double last_y = last_y_;
    int last_row = row_of(last_y);
    Run run = run_;
    double run_left = run_left_;
    // Merges the piece from the last point to height `y`, of row `row`, into the run.
    const auto extend = [&](double y, int row) {
        if (reaches(last_y, last_row, y, row)) {
            run.top = std::min(run.top, top_of(last_row, row));
            run.bottom = std::max(run.bottom, bottom_of(last_row, row));
        }
    };
    while (count > 0) {
        int kept_count = 0;
        bool slow = false;
        double x = 0.0;
        double y = 0.0;
        while (count > 0 && kept_count <= room) {
            --count;
            const Point point = next_point();
            x = point.x * scale - origin_x;
            y = point.y * scale - origin_y;
            if (last_in_run && std::isfinite(y)) {
                if (x >= run_left && x < run_left + 1.0) {
                    const int row = row_of(y);
                    extend(y, row);
                    last_x = x;
                    last_y = y;
                    last_row = row;
                    continue;
                }
                if (x >= run_left + 1.0 && x < run_left + 2.0 && run.column + 1 < columns_end) {
                    // The segment's pieces over the two columns, as add_segment cuts them:
                    // from the last point to the columns' edge, then on to this one. The
                    // first starts at the last point itself, since (x0 - x0) * slope is 0
                    // where the pieces' heights are finite.
                    const double slope = (y - last_y) / (x - last_x);
                    const double edge = last_y + (run_left + 1.0 - last_x) * slope;
                    const double end = last_y + (x - last_x) * slope;
                    const int edge_row = row_of(edge);
                    const int end_row = row_of(end);
                    // Else add_segment decides, from the same state.
                    if (std::isfinite(edge) && std::isfinite(end) &&
                        reaches(edge, edge_row, end, end_row)) {
                        extend(edge, edge_row);
                        // As keep_run.
                        if constexpr (kWide) {
                            for (int column = std::max(run.column - spread, 0);
                                 column <= std::min(run.column + spread, width - 1); ++column) {
                                kept[kept_count++] = {column, run.top, run.bottom, run.color};
                            }
                        } else {
                            kept[kept_count++] = run;
                        }
                        run = {run.column + 1, top_of(edge_row, end_row),
                               bottom_of(edge_row, end_row), run.color};
                        run_left += 1.0;
                        last_x = x;
                        last_y = y;
                        last_row = row_of(y);
                        continue;
                    }
                }
            }
            slow = true;
            break;
        }
        runs_.insert(runs_.end(), kept, kept + kept_count);
        if (slow) {
            last_x_ = last_x;
            last_y_ = last_y;
            run_ = run;
            run_left_ = run_left;
            add_point_slowly(x, y);
            last_in_run = last_in_run_ && narrow;
            last_x = last_x_;
            last_y = last_y_;
            last_row = row_of(last_y);
            run = run_;
            run_left = run_left_;
        }
    }
    last_x_ = last_x;
    last_y_ = last_y;
    run_ = run;
    run_left_ = run_left;
}

}  // namespace qplot
