#include "line_raster.h"

#include <algorithm>
#include <cmath>

namespace qplot {
namespace {

// Larger plot areas are cut: the texture's sides are 16-bit in Dear ImGui's update rectangles.
constexpr int kMostPixelsASide = 8192;

// Takes `texture` out of the context's lists: the list handed to the renderer is rebuilt only
// when a frame ends, and a renderer or context shut down before that must not meet it.
void forget_texture(ImTextureData* texture) {
    ImGui::UnregisterUserTexture(texture);
    ImGui::GetPlatformIO().Textures.find_erase(texture);
    delete texture;
}

}  // namespace

LineRaster::LineRaster() = default;

LineRaster::~LineRaster() {
    if (owner_ == nullptr) {
        return;
    }
    ImGuiContext* current = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(owner_);
    retired_.push_back(texture_);
    for (ImTextureData* texture : retired_) {
        if (texture != nullptr) {
            forget_texture(texture);
        }
    }
    ImGui::SetCurrentContext(current);
}

void LineRaster::begin(const ImRect& area) {
    IM_ASSERT(owner_ == nullptr || owner_ == ImGui::GetCurrentContext());
    owner_ = ImGui::GetCurrentContext();
    const float scale = ImGui::GetIO().DisplayFramebufferScale.x > 0.0f
                            ? ImGui::GetIO().DisplayFramebufferScale.x
                            : 1.0f;
    scale_ = scale;
    // Whole framebuffer pixels, so that each texel lands on one pixel and sampling blurs nothing.
    const float left = std::floor(area.Min.x * scale);
    const float top = std::floor(area.Min.y * scale);
    const int width =
        std::clamp(static_cast<int>(std::ceil(area.Max.x * scale) - left), 1, kMostPixelsASide);
    const int height =
        std::clamp(static_cast<int>(std::ceil(area.Max.y * scale) - top), 1, kMostPixelsASide);
    origin_ = ImVec2(left / scale, top / scale);
    origin_x_ = static_cast<double>(origin_.x) * scale_;
    origin_y_ = static_cast<double>(origin_.y) * scale_;
    width_ = width;
    height_ = height;
    beyond_ = static_cast<double>(height);
    covered_.resize(static_cast<std::size_t>(width));
    for (auto& rows : covered_) {
        rows.clear();
    }
    runs_.clear();
    begun_ = true;
}

void LineRaster::place(ImDrawList& draw_list) {
    IM_ASSERT(begun_ && draw_list_ == nullptr);
    retire_destroyed_textures();
    if (texture_ == nullptr || texture_->Width != width_ || texture_->Height != height_) {
        make_texture(width_, height_);
    }
    // Room for the quads, known only once the lines are painted: at most every other tile of
    // a row starts a stretch. Empty quads until then, which the rasteriser skips.
    const int tiles_x = (width_ + kTile - 1) / kTile;
    const int tiles_y = (height_ + kTile - 1) / kTile;
    reserved_quads_ = (tiles_x + 1) / 2 * tiles_y;
    const ImTextureRef texture = texture_->GetTexRef();
    const bool push_texture = texture != draw_list._CmdHeader.TexRef;
    if (push_texture) {
        draw_list.PushTexture(texture);
    }
    draw_list.PrimReserve(6 * reserved_quads_, 4 * reserved_quads_);
    first_vertex_ = draw_list.VtxBuffer.Size - 4 * reserved_quads_;
    for (int quad = 0; quad < reserved_quads_; ++quad) {
        draw_list.PrimRectUV(origin_, origin_, ImVec2(0.0f, 0.0f), ImVec2(0.0f, 0.0f),
                             IM_COL32_WHITE);
    }
    if (push_texture) {
        draw_list.PopTexture();
    }
    draw_list_ = &draw_list;
}

void LineRaster::make_texture(int width, int height) {
    if (texture_ != nullptr) {
        if (texture_->Status == ImTextureStatus_WantCreate ||
            texture_->Status == ImTextureStatus_Destroyed) {
            // The renderer never made it: nothing to release there.
            forget_texture(texture_);
        } else {
            texture_->SetStatus(ImTextureStatus_WantDestroy);
            texture_->UnusedFrames = 1;  // the renderer releases a texture once unused for a frame
            retired_.push_back(texture_);
        }
    }
    shown_.clear();  // a new texture starts transparent
    quads_.clear();
    texture_ = new ImTextureData();
    texture_->Create(ImTextureFormat_RGBA32, width, height);
    texture_->UseColors = true;
    ImGui::RegisterUserTexture(texture_);
}

void LineRaster::retire_destroyed_textures() {
    std::erase_if(retired_, [](ImTextureData* texture) {
        if (texture->Status != ImTextureStatus_Destroyed) {
            return false;
        }
        forget_texture(texture);
        return true;
    });
}

void LineRaster::begin_line(ImU32 color, float weight) {
    color_ = color;
    spread_ = std::max(0, static_cast<int>(std::lround((weight * scale_ - 1.0) * 0.5)));
    line_start_ = runs_.size();
    has_point_ = false;
    has_run_ = false;
    last_in_run_ = false;
}

void LineRaster::add_point_slowly(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
        has_point_ = false;
        last_in_run_ = false;
        return;
    }
    if (has_point_) {
        add_segment(last_x_, last_y_, x, y);
    }
    last_x_ = x;
    last_y_ = y;
    has_point_ = true;
    last_in_run_ = has_run_ && x >= run_left_ && x < run_left_ + 1.0;
}

void LineRaster::end_line() {
    flush_run();
    has_point_ = false;
    last_in_run_ = false;
}

void LineRaster::add_segment(double x0, double y0, double x1, double y1) {
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    // Cut to the columns that may be painted, so that what follows works on small numbers.
    const double left = -spread_ - 1.0;
    const double right = width_ + spread_ + 1.0;
    if (x1 < left || x0 > right) {
        return;
    }
    const double dx = x1 - x0;
    if (x0 < left) {
        y0 += (left - x0) / dx * (y1 - y0);
        x0 = left;
    }
    if (x1 > right) {
        y1 = y0 + (right - x0) / (x1 - x0) * (y1 - y0);
        x1 = right;
    }
    const int first = floor_to_int(x0);
    const int last = floor_to_int(x1);
    if (first == last) {
        // Most segments of a crowded line: from one extreme of a column to the other.
        add_run(first, y0, y1);
        return;
    }
    const double slope = (y1 - y0) / (x1 - x0);
    for (int column = first; column <= last; ++column) {
        // The part of the segment over this column.
        const double from = std::max(x0, static_cast<double>(column));
        const double to = std::min(x1, static_cast<double>(column) + 1.0);
        add_run(column, y0 + (from - x0) * slope, y0 + (to - x0) * slope);
    }
}

void LineRaster::add_run(int column, double y0, double y1) {
    if (column < -spread_ || column >= width_ + spread_ ||
        !(std::isfinite(y0) && std::isfinite(y1))) {
        return;
    }
    int top_row = 0;
    int last_row = 0;
    if (!rows_of(y0, y1, top_row, last_row)) {
        return;
    }
    if (has_run_ && run_.column == column) {
        // The segments of a line join, so the runs of one column do too.
        run_.top = std::min(run_.top, top_row);
        run_.bottom = std::max(run_.bottom, last_row);
        return;
    }
    flush_run();
    run_ = {column, top_row, last_row, color_};
    run_left_ = static_cast<double>(column);
    has_run_ = true;
}

void LineRaster::keep_wide_run(Run run) {
    for (int column = std::max(run.column - spread_, 0);
         column <= std::min(run.column + spread_, width_ - 1); ++column) {
        runs_.push_back({column, run.top, run.bottom, run.color});
    }
}

void LineRaster::finish() {
    begun_ = false;
    if (draw_list_ == nullptr) {
        return;  // no line kept: the image is not drawn this frame
    }
    painted_.clear();
    // Top to bottom: a pixel that a later line covers is never painted for an earlier one.
    for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
        // Covered row ranges are kept apart by at least one row: the first that touches the
        // run or lies below it.
        const std::vector<Rows>& rows = covered_[static_cast<std::size_t>(run->column)];
        std::size_t first = 0;
        while (first < rows.size() && rows[first].bottom < run->top - 1) {
            ++first;
        }
        // Most runs where hundreds of lines cross: all covered already.
        if (first == rows.size() || rows[first].top > run->top ||
            rows[first].bottom < run->bottom) {
            paint_uncovered(*run, first);
        }
    }
    sort_painted_by_column();
    if (upload_changes()) {
        find_quads();
    }
    place_quads();
    draw_list_ = nullptr;
}

void LineRaster::find_quads() {
    const int tiles_x = (texture_->Width + kTile - 1) / kTile;
    const int tiles_y = (texture_->Height + kTile - 1) / kTile;
    tile_used_.assign(static_cast<std::size_t>(tiles_x) * static_cast<std::size_t>(tiles_y), 0);
    for (const Run& run : shown_) {
        const int tile_x = run.column / kTile;
        for (int tile_y = run.top / kTile; tile_y <= run.bottom / kTile; ++tile_y) {
            tile_used_[static_cast<std::size_t>(tile_y) * static_cast<std::size_t>(tiles_x) +
                       static_cast<std::size_t>(tile_x)] = 1;
        }
    }
    quads_.clear();
    for (int tile_y = 0; tile_y < tiles_y; ++tile_y) {
        const unsigned char* used =
            &tile_used_[static_cast<std::size_t>(tile_y) * static_cast<std::size_t>(tiles_x)];
        for (int tile_x = 0; tile_x < tiles_x; ++tile_x) {
            if (used[tile_x] == 0) {
                continue;
            }
            const int first = tile_x;
            while (tile_x + 1 < tiles_x && used[tile_x + 1] != 0) {
                ++tile_x;
            }
            quads_.push_back({first * kTile, tile_y * kTile,
                              std::min((tile_x + 1) * kTile, texture_->Width),
                              std::min((tile_y + 1) * kTile, texture_->Height)});
        }
    }
}

void LineRaster::place_quads() {
    IM_ASSERT(static_cast<int>(quads_.size()) <= reserved_quads_);
    const ImVec2 texel(1.0f / static_cast<float>(texture_->Width),
                       1.0f / static_cast<float>(texture_->Height));
    const auto scale = static_cast<float>(scale_);
    ImDrawVert* vertex = draw_list_->VtxBuffer.Data + first_vertex_;
    for (const Quad& quad : quads_) {
        const ImVec2 uv_min(static_cast<float>(quad.left) * texel.x,
                            static_cast<float>(quad.top) * texel.y);
        const ImVec2 uv_max(static_cast<float>(quad.right) * texel.x,
                            static_cast<float>(quad.bottom) * texel.y);
        const ImVec2 min = origin_ + ImVec2(static_cast<float>(quad.left) / scale,
                                            static_cast<float>(quad.top) / scale);
        const ImVec2 max = origin_ + ImVec2(static_cast<float>(quad.right) / scale,
                                            static_cast<float>(quad.bottom) / scale);
        // In PrimRectUV's order: top left, top right, bottom right, bottom left.
        vertex[0].pos = min;
        vertex[0].uv = uv_min;
        vertex[1].pos = ImVec2(max.x, min.y);
        vertex[1].uv = ImVec2(uv_max.x, uv_min.y);
        vertex[2].pos = max;
        vertex[2].uv = uv_max;
        vertex[3].pos = ImVec2(min.x, max.y);
        vertex[3].uv = ImVec2(uv_min.x, uv_max.y);
        vertex += 4;
    }
}

void LineRaster::paint_uncovered(const Run& run, std::size_t first) {
    std::vector<Rows>& rows = covered_[static_cast<std::size_t>(run.column)];
    // Every range from `first` on that overlaps or touches the run merges into it.
    std::int32_t next = run.top;
    Rows merged{run.top, run.bottom};
    std::size_t end = first;
    for (; end < rows.size() && rows[end].top <= run.bottom + 1; ++end) {
        if (rows[end].top > next) {
            painted_.push_back(
                {run.column, next, std::min(rows[end].top - 1, run.bottom), run.color});
        }
        next = std::max(next, rows[end].bottom + 1);
        merged.top = std::min(merged.top, rows[end].top);
        merged.bottom = std::max(merged.bottom, rows[end].bottom);
    }
    if (next <= run.bottom) {
        painted_.push_back({run.column, next, run.bottom, run.color});
    }
    if (first == end) {
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(first), merged);
    } else {
        rows[first] = merged;
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                   rows.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

void LineRaster::sort_painted_by_column() {
    // Filled column by column, neighbouring columns write the same cache lines of the image
    // one after the other; in the order the lines came, every pixel is a line of its own.
    starts_.assign(static_cast<std::size_t>(width_) + 1, 0);
    for (const Run& run : painted_) {
        ++starts_[static_cast<std::size_t>(run.column) + 1];
    }
    for (std::size_t column = 1; column < starts_.size(); ++column) {
        starts_[column] += starts_[column - 1];
    }
    sorted_.resize(painted_.size());
    for (const Run& run : painted_) {
        sorted_[static_cast<std::size_t>(starts_[static_cast<std::size_t>(run.column)]++)] = run;
    }
    std::swap(painted_, sorted_);
}

void LineRaster::fill(const Run& run, ImU32 color) {
    const std::size_t width = static_cast<std::size_t>(texture_->Width);
    ImU32* pixel = reinterpret_cast<ImU32*>(texture_->GetPixelsAt(run.column, run.top));
    for (std::int32_t row = run.top; row <= run.bottom; ++row, pixel += width) {
        *pixel = color;
    }
}

bool LineRaster::upload_changes() {
    if (painted_ == shown_) {
        return false;  // the texture shows this picture already
    }
    int first = texture_->Height;
    int last = -1;
    for (const Run& run : shown_) {
        fill(run, 0);
        first = std::min(first, run.top);
        last = std::max(last, run.bottom);
    }
    for (const Run& run : painted_) {
        fill(run, run.color);
        first = std::min(first, run.top);
        last = std::max(last, run.bottom);
    }
    std::swap(shown_, painted_);
    if (texture_->Status == ImTextureStatus_WantCreate) {
        return true;  // uploaded whole at its creation anyway
    }
    ImTextureRect changed{0, static_cast<unsigned short>(first),
                          static_cast<unsigned short>(texture_->Width),
                          static_cast<unsigned short>(last - first + 1)};
    if (texture_->Status == ImTextureStatus_WantUpdates) {
        // The last frame's update was never rendered: one rectangle over both.
        const int top = std::min<int>(changed.y, texture_->UpdateRect.y);
        const int bottom =
            std::max<int>(changed.y + changed.h, texture_->UpdateRect.y + texture_->UpdateRect.h);
        changed.y = static_cast<unsigned short>(top);
        changed.h = static_cast<unsigned short>(bottom - top);
    }
    texture_->Updates.resize(0);
    texture_->Updates.push_back(changed);
    texture_->UpdateRect = changed;
    texture_->SetStatus(ImTextureStatus_WantUpdates);
    return true;
}

}  // namespace qplot
