// Lines marked dense: painted per pixel column into an image of the plot area where their
// points crowd the columns, drawn as polylines where they do not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "plot/plot.h"
#include "plot/plot_context.h"
#include "viewer/drawn_images.h"
#include "viewer/qplot_harness.h"

namespace quorl {
namespace {

using testing::DrawnImage;
using testing::kGreen;
using testing::kGreenU32;
using testing::kMagenta;
using testing::kMagentaU32;
using testing::PlotHarness;

// The two coordinates lie side by side, so a vector of points can be handed to PlotLine as a
// pointer to the first x, one to the first y, and a stride of sizeof(Point).
struct Point {
    double x, y;
};

// Applies to the plot begun next, so it has to run before BeginPlot. Fixed limits keep the mapping
// from plot units to pixels independent of the points.
void set_limits(double x_min, double x_max, double y_min, double y_max) {
    qplot::SetNextAxisLimits(qplot::Axis_X1, x_min, x_max);
    qplot::SetNextAxisLimits(qplot::Axis_Y1, y_min, y_max);
}

// The points must not be empty, since the address of the first is taken. The style goes first
// because it applies to the line plotted next.
void plot_dense(const char* label, const std::vector<Point>& points, const ImVec4& color) {
    qplot::SetNextLineStyle(color);
    qplot::PlotLine(label, &points[0].x, &points[0].y, static_cast<int>(points.size()),
                    qplot::LineFlags_Dense, 0, sizeof(Point));
}

// `count` points evenly over [0, 10] going up and down between 3 and 7, with one at 9.5.
std::vector<Point> zigzag(int count, int spike) {
    std::vector<Point> points;
    for (int i = 0; i < count; ++i) {
        // Even points lie at 3 and odd ones at 7, and a spike of -1 matches no index. `count` must
        // be at least 2, as the spacing divides by count - 1; 3000 points lie 10/2999 apart, the
        // last exactly at 10.
        points.push_back({10.0 * i / (count - 1), i == spike ? 9.5 : (i % 2 == 0 ? 3.0 : 7.0)});
    }
    return points;
}

// The one image the frame drew; fails the test when there is none or more.
DrawnImage only_image(const ImDrawData& draw_data) {
    // EXPECT and not ASSERT, because a failing gtest ASSERT returns void and this function has to
    // return an image.
    const std::vector<DrawnImage> images = testing::drawn_images(draw_data);
    EXPECT_EQ(images.size(), 1u);
    return images.empty() ? DrawnImage{} : images.front();
}

struct DenseCase {
    std::string name;
    std::vector<Point> points;
};

TEST(DenseLines, EveryPixelOfTheLineIsPaintedAndNoOther) {
    std::vector<Point> reversed = zigzag(3000, 1234);
    std::reverse(reversed.begin(), reversed.end());
    std::vector<Point> broken = zigzag(3000, 2000);
    // The NaN takes away both segments that touch point 1500, so the line stops at 1499 and starts
    // again at 1501.
    broken[1500].y = std::nan("");
    std::vector<Point> wide;  // reaching far beyond the view on both sides
    for (int i = 0; i <= 20000; ++i) {
        // x runs from -50 to 60 in steps of 0.0055, so only about one point in eleven falls inside
        // the view of 0 to 10.
        wide.push_back({-50.0 + 110.0 * i / 20000.0, i % 3 == 0 ? 1.0 : 9.0});
    }
    const std::vector<DenseCase> cases = {
        {"two points per column and a spike", zigzag(3000, 1234)},
        {"drawn right to left", reversed},
        {"broken by a NaN", broken},
        {"beyond the view", wide},
    };
    for (const DenseCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlotHarness h;
        h.flags = qplot::PlotFlags_NoLegend;
        h.before_plot = [] { set_limits(0.0, 10.0, 0.0, 10.0); };
        h.items = [&] { plot_dense("line", c.points, kMagenta); };
        h.step();
        const DrawnImage image = only_image(h.last_draw_data());
        ASSERT_NE(image.texture, nullptr);
        const int width = image.texture->Width;
        const int height = image.texture->Height;
        EXPECT_NEAR(image.max.x - image.min.x, h.seen().size.x, 1.0f);
        EXPECT_NEAR(image.max.y - image.min.y, h.seen().size.y, 1.0f);

        // The line traced finely, in image pixels: every pixel it passes must be painted.
        std::vector<char> on_line(static_cast<std::size_t>(width * height), 0);
        for (std::size_t i = 0; i + 1 < c.points.size(); ++i) {
            // Taking off the image's corner gives columns and rows directly, which holds while one
            // texel covers one screen pixel.
            const ImVec2 a = h.to_pixels(c.points[i].x, c.points[i].y) - image.min;
            const ImVec2 b = h.to_pixels(c.points[i + 1].x, c.points[i + 1].y) - image.min;
            if (!std::isfinite(a.y) || !std::isfinite(b.y)) {
                continue;
            }
            // About four samples per pixel along the longer side, so the trace does not jump over
            // a pixel there. A segment 0.5 by 200.5 pixels gets 4 * 201 = 804 steps. Adding one
            // keeps the count above zero for the division below.
            const int steps =
                4 * static_cast<int>(std::max(std::fabs(b.x - a.x), std::fabs(b.y - a.y)) + 1.0f);
            for (int s = 0; s <= steps; ++s) {
                const ImVec2 p = a + (b - a) * (static_cast<float>(s) / static_cast<float>(steps));
                // floor, because a plain cast rounds toward zero and would move a point at -0.5
                // into column 0, inside the image.
                const int column = static_cast<int>(std::floor(p.x));
                const int row = static_cast<int>(std::floor(p.y));
                if (column < 0 || row < 0 || column >= width || row >= height) {
                    continue;
                }
                on_line[static_cast<std::size_t>(row * width + column)] = 1;
                // Where a steep segment crosses from one column to the next, rounding may
                // put its pixels on either side.
                const float within = p.x - static_cast<float>(column);
                // The neighbour counts only within a hundredth of a pixel of the column edge: a
                // sample at 41.995 may be painted in column 41 or 42, one at 41.5 only in 41.
                const bool painted =
                    image.texel(column, row) == kMagentaU32 ||
                    (within < 0.01f && image.texel(column - 1, row) == kMagentaU32) ||
                    (within > 0.99f && image.texel(column + 1, row) == kMagentaU32);
                ASSERT_TRUE(painted) << "column " << column << ", row " << row;
            }
        }
        // And nothing painted farther than a pixel from it.
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                if (image.texel(column, row) == 0) {
                    continue;
                }
                bool near = false;
                // Looks at the three by three block around the painted texel, cut off at the
                // image's borders. Both loops end as soon as a traced pixel is found.
                for (int r = std::max(row - 1, 0); r <= std::min(row + 1, height - 1) && !near;
                     ++r) {
                    for (int k = std::max(column - 1, 0);
                         k <= std::min(column + 1, width - 1) && !near; ++k) {
                        near = on_line[static_cast<std::size_t>(r * width + k)] != 0;
                    }
                }
                ASSERT_TRUE(near) << "column " << column << ", row " << row;
            }
        }
    }
}

TEST(DenseLines, ALaterLineCoversAnEarlierOneWhichShowsAroundIt) {
    const std::vector<Point> below = zigzag(3000, -1);  // 3 to 7
    std::vector<Point> above = zigzag(3000, -1);
    for (Point& p : above) {
        // Squeezes the same zigzag into 4.5 to 5.5 without moving any x, so both lines cross the
        // same columns and differ only in the rows they cover.
        p.y = p.y < 5.0 ? 4.5 : 5.5;
    }
    PlotHarness h;
    h.flags = qplot::PlotFlags_NoLegend;
    h.before_plot = [] { set_limits(0.0, 10.0, 0.0, 10.0); };
    h.items = [&] {
        plot_dense("below", below, kGreen);
        plot_dense("above", above, kMagenta);
    };
    h.step();
    const DrawnImage image = only_image(h.last_draw_data());
    // Height 5 lies in both bands and must show the later line. 3.5 and 6.5 lie only in the wider
    // band, and 2 and 8 outside both, where the texel must stay zero.
    for (const double x : {0.5, 2.0, 5.0, 9.5}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(image.at(h.to_pixels(x, 5.0)), kMagentaU32);
        EXPECT_EQ(image.at(h.to_pixels(x, 3.5)), kGreenU32);
        EXPECT_EQ(image.at(h.to_pixels(x, 6.5)), kGreenU32);
        EXPECT_EQ(image.at(h.to_pixels(x, 8.0)), 0u);
        EXPECT_EQ(image.at(h.to_pixels(x, 2.0)), 0u);
    }
}

// The order in which the frame draws the commands that hold vertices of `colors`, and the image
// of the painted lines (as 0): each once, at its first command.
std::vector<ImU32> drawing_order(const ImDrawData& draw_data, const std::vector<ImU32>& colors) {
    // Shapes and text are drawn with the textures of the font atlas. A command whose texture is
    // not in this list is therefore taken for the image of painted lines.
    const ImVector<ImTextureData*>& atlas = ImGui::GetIO().Fonts->TexList;
    std::vector<ImU32> order;
    const auto note = [&](ImU32 what) {
        if (std::find(order.begin(), order.end(), what) == order.end()) {
            order.push_back(what);
        }
    };
    for (const ImDrawList* list : draw_data.CmdLists) {
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) {
                continue;
            }
            if (cmd.TexRef._TexData != nullptr && !atlas.contains(cmd.TexRef._TexData)) {
                note(0);
                continue;
            }
            for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
                // An index counts from the command's own vertex offset, and the indices start at
                // its index offset. Leaving out either would read the colours of another command's
                // vertices.
                const ImDrawVert& vertex = list->VtxBuffer[static_cast<int>(
                    list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset)];
                if (std::find(colors.begin(), colors.end(), vertex.col) != colors.end()) {
                    note(vertex.col);
                }
            }
        }
    }
    return order;
}

TEST(DenseLines, TheImageLiesWhereTheFirstPaintedLineWouldBeDrawn) {
    const std::vector<Point> crowded = zigzag(3000, 1234);
    const std::vector<Point> sparse = {{1, 1}, {3, 7}, {6, 2}, {9, 8}};
    constexpr ImU32 kBlueU32 = IM_COL32(0, 0, 255, 255);
    PlotHarness h;
    h.flags = qplot::PlotFlags_NoLegend;
    h.before_plot = [] { set_limits(0.0, 10.0, 0.0, 10.0); };
    // A sparse line before the first crowded one, one between two, one after.
    h.items = [&] {
        plot_dense("under", sparse, kGreen);
        plot_dense("first", crowded, kMagenta);
        plot_dense("over", sparse, ImGui::ColorConvertU32ToFloat4(kBlueU32));
        plot_dense("second", crowded, kMagenta);
    };
    h.step();
    // Magenta must not turn up as a vertex colour, since both crowded lines are painted into the
    // image. The image takes the place of the first of them, so the blue line lies over the second
    // one too, although that was plotted later.
    EXPECT_EQ(drawing_order(h.last_draw_data(), {kGreenU32, kBlueU32, kMagentaU32}),
              (std::vector<ImU32>{kGreenU32, 0, kBlueU32}));
}

TEST(DenseLines, ThickLinesArePaintedAsWideAsTheyAre) {
    std::vector<Point> flat;
    for (int i = 0; i < 3000; ++i) {
        flat.push_back({10.0 * i / 2999, 5.0});
    }
    PlotHarness h;
    h.flags = qplot::PlotFlags_NoLegend;
    h.before_plot = [] { set_limits(0.0, 10.0, 0.0, 10.0); };
    h.items = [&] {
        // Five pixels reach two rows to each side of the centre row, hence paint at a distance of
        // 2 and none at 4.
        qplot::SetNextLineStyle(kMagenta, 5.0f);
        qplot::PlotLine("thick", &flat[0].x, &flat[0].y, 3000, qplot::LineFlags_Dense, 0,
                        sizeof(Point));
    };
    h.step();
    const DrawnImage image = only_image(h.last_draw_data());
    const ImVec2 centre = h.to_pixels(5.0, 5.0);
    EXPECT_EQ(image.at(centre + ImVec2(0.0f, 2.0f)), kMagentaU32);
    EXPECT_EQ(image.at(centre - ImVec2(0.0f, 2.0f)), kMagentaU32);
    EXPECT_EQ(image.at(centre + ImVec2(0.0f, 4.0f)), 0u);
    EXPECT_EQ(image.at(centre - ImVec2(0.0f, 4.0f)), 0u);
}

TEST(DenseLines, FewPointsStayAPolylineWithoutAnImage) {
    const std::vector<Point> points = {{1, 1}, {3, 7}, {6, 2}, {9, 8}};
    PlotHarness h;
    // ImGui gives antialiased lines extra fringe geometry or draws them from a texture. Without it
    // the strokes are plain geometry, from which four points must give exactly three segments.
    h.set_antialiased_lines(false);
    h.flags = qplot::PlotFlags_NoLegend;
    h.before_plot = [] { set_limits(0.0, 10.0, 0.0, 10.0); };
    h.items = [&] { plot_dense("sparse", points, kMagenta); };
    h.step();
    EXPECT_TRUE(testing::drawn_images(h.last_draw_data()).empty());
    EXPECT_EQ(testing::line_segments(h.last_draw_data(), kMagentaU32).size(), 3u);
}

TEST(DenseLines, TheImageIsUploadedOnlyWhenThePictureChanges) {
    std::vector<Point> points = zigzag(3000, 100);
    PlotHarness h;
    h.flags = qplot::PlotFlags_NoLegend;
    h.before_plot = [] { set_limits(0.0, 10.0, 0.0, 10.0); };
    h.items = [&] { plot_dense("line", points, kMagenta); };
    h.step();
    // Counted after the first frame, so the textures made for the start, the image among them, do
    // not count against the two unchanged frames that follow.
    const int created = h.gui().textures_created();
    h.step();
    h.step();
    EXPECT_EQ(h.gui().textures_updated(), 0);
    EXPECT_EQ(h.gui().textures_created(), created);

    // The items lambda holds the points by reference, so the next frame plots this change. Point
    // 2000 is even and moves from 3 down to 0.5.
    points[2000].y = 0.5;
    h.step();
    EXPECT_EQ(h.gui().textures_updated(), 1);
    const DrawnImage image = only_image(h.last_draw_data());
    // 0.6 lies below the old lowest value of 3 and just above the new one, so paint there can come
    // only from the changed point.
    EXPECT_EQ(image.at(h.to_pixels(points[2000].x, 0.6)), kMagentaU32);
}

// Every painted texel, as the renderer shows the image: false when one is not drawn.
bool every_painted_texel_is_drawn(const DrawnImage& image) {
    // Screen pixels per texel: less than one on a framebuffer of a finer scale.
    const ImVec2 texel_size(
        (image.max.x - image.min.x) / static_cast<float>(image.texture->Width),
        (image.max.y - image.min.y) / static_cast<float>(image.texture->Height));
    for (int row = 0; row < image.texture->Height; ++row) {
        for (int column = 0; column < image.texture->Width; ++column) {
            const ImU32 texel = image.texel(column, row);
            const ImVec2 centre =
                image.min + ImVec2((static_cast<float>(column) + 0.5f) * texel_size.x,
                                   (static_cast<float>(row) + 0.5f) * texel_size.y);
            // texel() reads the texture, while at() gives what shows at a place on the screen;
            // they differ where no drawn part covers a painted texel. Sampling at the texel's
            // centre keeps rounding from picking its neighbour. Empty texels are not checked, as
            // they may be left out.
            if (texel != 0 && image.at(centre) != texel) {
                ADD_FAILURE() << "column " << column << ", row " << row << " not drawn";
                return false;
            }
        }
    }
    return true;
}

TEST(DenseLines, OnlyThePartsOfTheImageThatHoldALineAreDrawn) {
    // A narrow band across the plot, then the same band higher up: the parts follow it.
    std::vector<Point> points(3000);
    for (int i = 0; i < 3000; ++i) {
        points[static_cast<std::size_t>(i)] = {10.0 * i / 2999.0, i % 2 == 0 ? 4.9 : 5.1};
    }
    PlotHarness h;
    h.flags = qplot::PlotFlags_NoLegend;
    h.before_plot = [] { set_limits(0.0, 10.0, 0.0, 10.0); };
    h.items = [&] { plot_dense("band", points, kMagenta); };
    for (const double lift : {0.0, 3.0}) {
        SCOPED_TRACE("band at " + std::to_string(5.0 + lift));
        for (Point& p : points) {
            // The lift is added to the points in place: the first round leaves the band at 5, the
            // second raises it to 8.
            p.y += lift;
        }
        h.step();
        const DrawnImage image = only_image(h.last_draw_data());
        ASSERT_NE(image.texture, nullptr);
        EXPECT_TRUE(every_painted_texel_is_drawn(image));
        float drawn_area = 0.0f;
        // Adds up the parts one by one. An overlap would count twice and only make the limit below
        // harder to meet.
        for (const ImRect& part : image.parts) {
            drawn_area += part.GetArea();
        }
        EXPECT_LT(drawn_area, (image.max.x - image.min.x) * (image.max.y - image.min.y) / 3.0f);
        // 8 - lift, checked next, is the band's other place: 8 while it lies at 5, and 5 once it
        // has moved to 8. There a part left over from the earlier frame would show.
        EXPECT_EQ(image.at(h.to_pixels(5.0, 5.0 + lift)), kMagentaU32);
        // Where the band was, or never was, nothing of the image shows.
        EXPECT_EQ(image.at(h.to_pixels(5.0, 5.0 + 3.0 - lift)), 0u);
        EXPECT_EQ(image.at(h.to_pixels(5.0, 1.0)), 0u);
    }
}

TEST(DenseLines, APlotThatChangesSizeGetsAnImageOfItsSizeAndGivesTheOldOneBack) {
    const std::vector<Point> points = zigzag(3000, 1234);
    PlotHarness h;
    // Draws one frame with a plot of the given width. The title stays the same, so the calls
    // resize one plot instead of making new ones, and EndPlot is called only when BeginPlot
    // returned true.
    const auto frame_of_width = [&](float width) {
        return testing::drawn_images(h.frame([&] {
            set_limits(0.0, 10.0, 0.0, 10.0);
            if (qplot::BeginPlot("##Sized", ImVec2(width, 400.0f), qplot::PlotFlags_NoLegend)) {
                plot_dense("line", points, kMagenta);
                qplot::EndPlot();
            }
        }));
    };
    const auto first = frame_of_width(600.0f);
    ASSERT_EQ(first.size(), 1u);
    // Read before the next frame, because the resize destroys this texture and the pointer kept in
    // `first` must not be followed after that.
    const int width = first.front().texture->Width;
    const int destroyed = h.gui().textures_destroyed();
    const auto wider = frame_of_width(900.0f);
    ASSERT_EQ(wider.size(), 1u);
    const int new_width = wider.front().texture->Width;
    // The plot grows by 300 pixels and what surrounds the plot area keeps its size, so the image
    // grows by the same amount, give or take a pixel of rounding.
    EXPECT_NEAR(new_width, width + 300, 1);
    EXPECT_NEAR(wider.front().max.x - wider.front().min.x, static_cast<float>(new_width), 0.01f);
    EXPECT_EQ(h.gui().textures_destroyed(), destroyed + 1);
    // Still the whole line, spike included, in the new image.
    frame_of_width(900.0f);
    const auto again = frame_of_width(900.0f);
    ASSERT_EQ(again.size(), 1u);
    int painted_columns = 0;
    // Counts each column once, at its first magenta texel. The points span the whole view, so
    // nearly every column must have one; an image still filled only to the old width would fall
    // about 300 columns short.
    for (int column = 0; column < again.front().texture->Width; ++column) {
        for (int row = 0; row < again.front().texture->Height; ++row) {
            if (again.front().texel(column, row) == kMagentaU32) {
                ++painted_columns;
                break;
            }
        }
    }
    EXPECT_GE(painted_columns, new_width - 2);
}

// The picture of crowded lines worked out the slow way, pixel by pixel, from the rule the
// raster paints by: each segment covers, in every image column it crosses, the rows between
// its heights at that column's edges (or its ends); the consecutive pieces of a line in one
// column make one run from the lowest to the highest of their rows, which a line `spread`
// pixels wider repeats `spread` columns to each side and `spread` rows up and down; a pixel
// shows the last line that covers it.
class ReferencePicture {
  public:
    ReferencePicture(int width, int height)
        : width_(width), height_(height), pixels_(static_cast<std::size_t>(width * height), 0) {}

    // Points in pixels of the image.
    void line(const std::vector<Point>& points, ImU32 color, int spread) {
        color_ = color;
        spread_ = spread;
        // No run may carry over from the line before, or its rows would be painted in the new
        // colour.
        open_ = false;
        bool has_point = false;
        Point last{};
        for (const Point& p : points) {
            // The next finite point starts afresh, without a segment across the gap. The open run
            // is left alone, so pieces before and after a gap in the same column still join into
            // one run.
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
                has_point = false;
                continue;
            }
            if (has_point) {
                segment(last, p);
            }
            last = p;
            has_point = true;
        }
        // A run is painted when a piece in another column follows it. The last one has no follower
        // and would be lost without this call.
        close_run();
    }

    ImU32 at(int column, int row) const {
        return pixels_[static_cast<std::size_t>(row * width_ + column)];
    }

  private:
    void segment(Point a, Point b) {
        // Ordering the ends from left to right lets one loop serve lines drawn either way. The
        // rows covered in a column do not depend on the direction.
        if (a.x > b.x) {
            std::swap(a, b);
        }
        // Cut a column beyond the widened edges: the same rows, on small numbers.
        const double left = -spread_ - 1.0;
        const double right = width_ + spread_ + 1.0;
        // Columns just outside the picture still count, because a widened line reaches in from
        // them: with a spread of 2, column -2 paints column 0, and the cut lies at -3. Past this
        // check, an end beyond an edge has its partner on the other side of it or on it, so the
        // cuts below do not divide by zero.
        if (b.x < left || a.x > right) {
            return;
        }
        const double dx = b.x - a.x;
        if (a.x < left) {
            // The height is worked out before a.x is overwritten, since it needs the old value.
            // The right cut below keeps the same order and starts from the end as already cut
            // here.
            a.y += (left - a.x) / dx * (b.y - a.y);
            a.x = left;
        }
        if (b.x > right) {
            b.y = a.y + (right - a.x) / (b.x - a.x) * (b.y - a.y);
            b.x = right;
        }
        const int first = static_cast<int>(std::floor(a.x));
        const int last = static_cast<int>(std::floor(b.x));
        // Vertical segments end here too, so the slope below has a width above zero to divide by.
        if (first == last) {
            piece(first, a.y, b.y);
            return;
        }
        const double slope = (b.y - a.y) / (b.x - a.x);
        // From (1.5, 10) to (3.5, 14) the slope is 2: column 1 gets the heights 10 to 11, column 2
        // gets 11 to 13 and column 3 gets 13 to 14. An end exactly on a column's left edge still
        // gives that column a piece of no width.
        for (int column = first; column <= last; ++column) {
            const double from = std::max(a.x, static_cast<double>(column));
            const double to = std::min(b.x, column + 1.0);
            piece(column, a.y + (from - a.x) * slope, a.y + (to - a.x) * slope);
        }
    }

    void piece(int column, double y0, double y1) {
        if (column < -spread_ || column >= width_ + spread_ || !std::isfinite(y0) ||
            !std::isfinite(y1)) {
            return;
        }
        // Clamped before the cast, because a height far off the view may not fit an int. -1 and
        // the height itself are the first rows outside the picture on either side.
        const auto row = [&](double y) {
            return static_cast<int>(std::floor(std::clamp(y, -1.0, 1.0 * height_)));
        };
        const int low = row(std::min(y0, y1)) - spread_;
        const int high = row(std::max(y0, y1)) + spread_;
        // Leaves before the run is looked at, so a piece outside the picture neither ends the open
        // run nor starts one.
        if (high < 0 || low >= height_) {
            return;
        }
        // The run grows to take in both pieces and whatever lies between them: rows 10 to 12 and
        // then 20 to 22 make 10 to 22.
        if (open_ && column_ == column) {
            top_ = std::min(top_, std::max(low, 0));
            bottom_ = std::max(bottom_, std::min(high, height_ - 1));
            return;
        }
        // The old run must be painted before its column and rows are overwritten below.
        close_run();
        open_ = true;
        column_ = column;
        top_ = std::max(low, 0);
        bottom_ = std::min(high, height_ - 1);
    }

    void close_run() {
        if (!open_) {
            return;
        }
        open_ = false;
        // The rows were widened in piece() already, so only the columns are widened here. A run in
        // column 0 with a spread of 2 paints columns 0 to 2.
        for (int column = std::max(column_ - spread_, 0);
             column <= std::min(column_ + spread_, width_ - 1); ++column) {
            for (int row = top_; row <= bottom_; ++row) {
                pixels_[static_cast<std::size_t>(row * width_ + column)] = color_;
            }
        }
    }

    int width_;
    int height_;
    std::vector<ImU32> pixels_;
    ImU32 color_ = 0;
    int spread_ = 0;
    // While this is true, the column and rows below hold a run that is not yet painted.
    bool open_ = false;
    int column_ = 0;
    // Both ends belong to the run and are already cut to the picture, so close_run can index the
    // pixels without checking rows.
    int top_ = 0;
    int bottom_ = 0;
};

struct RandomLines {
    std::string name;
    // Line width in screen pixels. The framebuffer scale multiplies it, so a width of 3 at scale
    // 1.5 covers 4.5 image pixels.
    float weight;
    float framebuffer_scale;
    bool log_y;
    // Line `line` of a case, in plot units on x [0, 10] and y [0, 10] (y [1, 1e4] on a log
    // axis), over a plot about 1200 pixels wide.
    std::function<std::vector<Point>(int line, std::mt19937& random)> make;
};

// As the viewer's curves come: per column of the view the least and the greatest sample at
// the column's middle, a few columns of only one or two samples, and spikes beyond the view.
std::vector<Point> extremes_per_column(int line, std::mt19937& random) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> step(0.0, 0.15);
    // Each line gets a different number of slices, so its points fall differently on the image
    // columns than those of the other lines.
    const int columns = 1250 + 7 * line;
    double level = 2.0 + 0.4 * line;
    std::vector<Point> points;
    for (int c = 0; c < columns; ++c) {
        // x stays within the middle four tenths of its slice, so it grows from slice to slice. The
        // slices run from -0.1 to 10.1, past both edges of the view.
        const double x = -0.1 + 10.2 * (c + 0.3 + 0.4 * unit(random)) / columns;
        level = std::clamp(level + step(random), 0.5, 9.5);
        // About one slice in a hundred gets a spike, up by 40 or down by 30. It is added to
        // `high`, which can therefore end up far below `low`.
        const double spike = unit(random) < 0.01 ? (unit(random) < 0.5 ? 40.0 : -30.0) : 0.0;
        const double low = level - 0.3 * unit(random);
        const double high = level + 0.3 * unit(random) + spike;
        if (unit(random) < 0.05) {
            points.push_back({x, high});
            continue;
        }
        // The sample nearer to the previous point comes first, which keeps the link between slices
        // short.
        const bool low_first =
            points.empty() || std::fabs(points.back().y - low) <= std::fabs(points.back().y - high);
        points.push_back({x, low_first ? low : high});
        points.push_back({x, low_first ? high : low});
    }
    return points;
}

// Steps of a fraction of a pixel to a few pixels, now and then backwards, far off or broken.
std::vector<Point> wandering(int line, std::mt19937& random) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Point> points;
    double x = -0.3;
    double y = 1.0 + 0.7 * line;
    while (x < 10.3) {
        const double chance = unit(random);
        // At about 120 pixels per unit a step forward is at most 3 pixels. One step in ten goes
        // back, by at most 1.2 pixels.
        x += (chance < 0.1 ? -0.01 : 0.025) * unit(random);
        y = std::clamp(y + (unit(random) - 0.5) * 0.6, -0.5, 10.5);
        if (chance > 0.998) {
            points.push_back({x, std::nan("")});
        } else if (chance > 0.996) {
            // Only the stored point jumps; x itself stays, so the line comes back at the next
            // point. The tests run from the highest threshold down, which leaves each kind of
            // break a chance of 0.002.
            points.push_back({x + (unit(random) < 0.5 ? 1e6 : -1e6), y});
        } else if (chance > 0.994) {
            points.push_back({x, unit(random) < 0.5 ? 1e9 : -1e9});
        } else {
            points.push_back({x, y});
        }
    }
    return points;
}

// Values over four decades on a log axis, with zeros and negatives that break the line.
std::vector<Point> decades(int line, std::mt19937& random) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Point> points;
    for (int i = 0; i < 3000; ++i) {
        const double x = 10.0 * (i + unit(random)) / 3000.0;
        const double y = unit(random) < 0.003
                             ? -1.0 * (i % 2)
                             : std::pow(10.0, 4.0 * unit(random) * (line + 1) / 12.0);
        points.push_back({x, y});
    }
    return points;
}

TEST(DenseLines, RandomCrowdedLinesArePaintedPixelForPixelByTheColumnRunRule) {
    const std::vector<RandomLines> cases = {
        {"extremes per column", 1.0f, 1.0f, false, extremes_per_column},
        {"wandering, backwards, broken and far off", 1.0f, 1.0f, false, wandering},
        {"two pixels wide", 2.0f, 1.0f, false, extremes_per_column},
        {"five and a half pixels wide", 5.5f, 1.0f, false, wandering},
        {"framebuffer scale 2", 1.0f, 2.0f, false, extremes_per_column},
        {"framebuffer scale 1.5, three pixels", 3.0f, 1.5f, false, wandering},
        {"log axis", 1.0f, 1.0f, true, decades},
        {"extremes per column again", 1.0f, 1.0f, false, extremes_per_column},
    };
    constexpr int kLines = 12;
    // One line among them too sparse to be painted: it is stroked, and leaves no trace in the
    // image.
    constexpr int kSparse = 5;
    // One plot for all: each case's picture replaces the one before in the same texture.
    PlotHarness h;
    h.flags = qplot::PlotFlags_NoLegend;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const RandomLines& c = cases[k];
        SCOPED_TRACE(c.name);
        // A fixed seed for each case makes a failure repeatable and keeps a case's lines from
        // depending on how many numbers the cases before it drew.
        std::mt19937 random(static_cast<std::uint32_t>(k + 1));
        std::vector<std::vector<Point>> lines;
        for (int line = 0; line < kLines; ++line) {
            lines.push_back(c.make(line, random));
        }
        std::vector<Point> sparse;
        // Every 400th point leaves a handful out of a thousand or more. Index 0 is always among
        // them, so taking the address of the first point below stays valid.
        for (std::size_t i = 0; i < lines[kSparse].size(); i += 400) {
            sparse.push_back(lines[kSparse][i]);
        }
        lines[kSparse] = sparse;
        h.gui().io().DisplayFramebufferScale = ImVec2(c.framebuffer_scale, c.framebuffer_scale);
        h.before_plot = [&] {
            // The cases share one plot, so each one sets its own limits over those of the case
            // before: 1 to 1e4 for the log axis, 0 to 10 for the others.
            qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, 10.0, qplot::Cond_Always);
            qplot::SetNextAxisLimits(qplot::Axis_Y1, c.log_y ? 1.0 : 0.0, c.log_y ? 1e4 : 10.0,
                                     qplot::Cond_Always);
        };
        h.items = [&] {
            if (c.log_y) {
                qplot::SetupAxisScale(qplot::Axis_Y1, qplot::Scale_Log10);
            }
            for (int line = 0; line < kLines; ++line) {
                const std::string label = "line " + std::to_string(line);
                // The colour follows from the line's number, so a wrong texel tells which line it
                // came from. The reference below must use the same formula, as texels are compared
                // for equality.
                qplot::SetNextLineStyle(
                    ImGui::ColorConvertU32ToFloat4(IM_COL32(line * 20, 255 - line * 20, 128, 255)),
                    c.weight);
                qplot::PlotLine(label.c_str(), &lines[static_cast<std::size_t>(line)][0].x,
                                &lines[static_cast<std::size_t>(line)][0].y,
                                static_cast<int>(lines[static_cast<std::size_t>(line)].size()),
                                qplot::LineFlags_Dense, 0, sizeof(Point));
            }
        };
        h.step();
        const DrawnImage image = only_image(h.last_draw_data());
        ASSERT_NE(image.texture, nullptr);
        const int width = image.texture->Width;
        const int height = image.texture->Height;

        // The image's pixels as the plot placed them, worked out as it does.
        const qplot::PlotState& plot = h.plot_context()->plots.begin()->second;
        const qplot::Transform& transform = plot.transform;
        const float scale = c.framebuffer_scale;
        // The image starts at the whole framebuffer pixel at or before the plot's edge and ends at
        // the one at or after it. A plot from 50.4 to 1200.2 at scale 1 gives left 50 and a width
        // of 1201 - 50 = 1151.
        const float left = std::floor(plot.plot_rect.Min.x * scale);
        const float top = std::floor(plot.plot_rect.Min.y * scale);
        ASSERT_EQ(width, static_cast<int>(std::ceil(plot.plot_rect.Max.x * scale) - left));
        // The corner goes through screen units in float and back, so at scale 1.5 it may miss the
        // whole number slightly. Using `left` itself could shift a point near a column edge into
        // the next column.
        const double origin_x = static_cast<double>(left / scale) * static_cast<double>(scale);
        const double origin_y = static_cast<double>(top / scale) * static_cast<double>(scale);
        ReferencePicture reference(width, height);
        for (int line = 0; line < kLines; ++line) {
            if (line == kSparse) {
                continue;
            }
            std::vector<Point> pixels;
            for (const Point& p : lines[static_cast<std::size_t>(line)]) {
                // The same transform the plot used, in double, so the reference starts from the
                // same positions and differs only in how it fills pixels.
                const double x = transform.scaled_x_to_pixel_exact(transform.scale_x(p.x));
                const double y = transform.scaled_y_to_pixel_exact(transform.scale_y(p.y));
                pixels.push_back({x * static_cast<double>(scale) - origin_x,
                                  y * static_cast<double>(scale) - origin_y});
            }
            // Extra pixels on each side, with halves rounded up: width 1 gives 0, width 2 gives 1
            // and so three columns, 5.5 gives 2, and 3 at scale 1.5 gives 2 as well.
            const int spread = std::max(
                0,
                static_cast<int>(std::lround((c.weight * static_cast<double>(scale) - 1.0) * 0.5)));
            reference.line(pixels, IM_COL32(line * 20, 255 - line * 20, 128, 255), spread);
        }
        int wrong = 0;
        // Counts the pixels the reference paints. Without a lower bound on it, an empty image
        // would agree with an empty reference.
        int painted = 0;
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                const ImU32 expected = reference.at(column, row);
                painted += expected != 0 ? 1 : 0;
                // Each mismatch raises the count, but only the first five are printed, so a
                // shifted picture does not flood the log.
                if (image.texel(column, row) != expected && ++wrong <= 5) {
                    ADD_FAILURE() << "column " << column << ", row " << row << ": painted "
                                  << std::hex << image.texel(column, row) << ", expected "
                                  << expected;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        // Crowded enough that every other line was painted, not stroked.
        EXPECT_GT(painted, width * (kLines - 1) / 2);
        EXPECT_TRUE(every_painted_texel_is_drawn(image));
    }
}

}  // namespace
}  // namespace quorl
