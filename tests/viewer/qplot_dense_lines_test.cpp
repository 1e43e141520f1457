// Lines marked dense: painted per pixel column into an image of the plot area where their
// points crowd the columns, drawn as polylines where they do not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "plot/plot.h"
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

struct Point {
    double x, y;
};

void set_limits(double x_min, double x_max, double y_min, double y_max) {
    qplot::SetNextAxisLimits(qplot::Axis_X1, x_min, x_max);
    qplot::SetNextAxisLimits(qplot::Axis_Y1, y_min, y_max);
}

void plot_dense(const char* label, const std::vector<Point>& points, const ImVec4& color) {
    qplot::SetNextLineStyle(color);
    qplot::PlotLine(label, &points[0].x, &points[0].y, static_cast<int>(points.size()),
                    qplot::LineFlags_Dense, 0, sizeof(Point));
}

// `count` points evenly over [0, 10] going up and down between 3 and 7, with one at 9.5.
std::vector<Point> zigzag(int count, int spike) {
    std::vector<Point> points;
    for (int i = 0; i < count; ++i) {
        points.push_back({10.0 * i / (count - 1), i == spike ? 9.5 : (i % 2 == 0 ? 3.0 : 7.0)});
    }
    return points;
}

// The one image the frame drew; fails the test when there is none or more.
DrawnImage only_image(const ImDrawData& draw_data) {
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
    broken[1500].y = std::nan("");
    std::vector<Point> wide;  // reaching far beyond the view on both sides
    for (int i = 0; i <= 20000; ++i) {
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
            const ImVec2 a = h.to_pixels(c.points[i].x, c.points[i].y) - image.min;
            const ImVec2 b = h.to_pixels(c.points[i + 1].x, c.points[i + 1].y) - image.min;
            if (!std::isfinite(a.y) || !std::isfinite(b.y)) {
                continue;
            }
            const int steps =
                4 * static_cast<int>(std::max(std::fabs(b.x - a.x), std::fabs(b.y - a.y)) + 1.0f);
            for (int s = 0; s <= steps; ++s) {
                const ImVec2 p = a + (b - a) * (static_cast<float>(s) / static_cast<float>(steps));
                const int column = static_cast<int>(std::floor(p.x));
                const int row = static_cast<int>(std::floor(p.y));
                if (column < 0 || row < 0 || column >= width || row >= height) {
                    continue;
                }
                on_line[static_cast<std::size_t>(row * width + column)] = 1;
                // Where a steep segment crosses from one column to the next, rounding may
                // put its pixels on either side.
                const float within = p.x - static_cast<float>(column);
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
    for (const double x : {0.5, 2.0, 5.0, 9.5}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(image.at(h.to_pixels(x, 5.0)), kMagentaU32);
        EXPECT_EQ(image.at(h.to_pixels(x, 3.5)), kGreenU32);
        EXPECT_EQ(image.at(h.to_pixels(x, 6.5)), kGreenU32);
        EXPECT_EQ(image.at(h.to_pixels(x, 8.0)), 0u);
        EXPECT_EQ(image.at(h.to_pixels(x, 2.0)), 0u);
    }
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
    const int created = h.gui().textures_created();
    h.step();
    h.step();
    EXPECT_EQ(h.gui().textures_updated(), 0);
    EXPECT_EQ(h.gui().textures_created(), created);

    points[2000].y = 0.5;
    h.step();
    EXPECT_EQ(h.gui().textures_updated(), 1);
    const DrawnImage image = only_image(h.last_draw_data());
    EXPECT_EQ(image.at(h.to_pixels(points[2000].x, 0.6)), kMagentaU32);
}

// Every painted texel, as the renderer shows the image: false when one is not drawn.
bool every_painted_texel_is_drawn(const DrawnImage& image) {
    for (int row = 0; row < image.texture->Height; ++row) {
        for (int column = 0; column < image.texture->Width; ++column) {
            const ImU32 texel = image.texel(column, row);
            const ImVec2 centre = image.min + ImVec2(static_cast<float>(column) + 0.5f,
                                                     static_cast<float>(row) + 0.5f);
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
            p.y += lift;
        }
        h.step();
        const DrawnImage image = only_image(h.last_draw_data());
        ASSERT_NE(image.texture, nullptr);
        EXPECT_TRUE(every_painted_texel_is_drawn(image));
        float drawn_area = 0.0f;
        for (const ImRect& part : image.parts) {
            drawn_area += part.GetArea();
        }
        EXPECT_LT(drawn_area, (image.max.x - image.min.x) * (image.max.y - image.min.y) / 3.0f);
        EXPECT_EQ(image.at(h.to_pixels(5.0, 5.0 + lift)), kMagentaU32);
        // Where the band was, or never was, nothing of the image shows.
        EXPECT_EQ(image.at(h.to_pixels(5.0, 5.0 + 3.0 - lift)), 0u);
        EXPECT_EQ(image.at(h.to_pixels(5.0, 1.0)), 0u);
    }
}

TEST(DenseLines, APlotThatChangesSizeGetsAnImageOfItsSizeAndGivesTheOldOneBack) {
    const std::vector<Point> points = zigzag(3000, 1234);
    PlotHarness h;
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
    const int width = first.front().texture->Width;
    const int destroyed = h.gui().textures_destroyed();
    const auto wider = frame_of_width(900.0f);
    ASSERT_EQ(wider.size(), 1u);
    const int new_width = wider.front().texture->Width;
    EXPECT_NEAR(new_width, width + 300, 1);
    EXPECT_NEAR(wider.front().max.x - wider.front().min.x, static_cast<float>(new_width), 0.01f);
    EXPECT_EQ(h.gui().textures_destroyed(), destroyed + 1);
    // Still the whole line, spike included, in the new image.
    frame_of_width(900.0f);
    const auto again = frame_of_width(900.0f);
    ASSERT_EQ(again.size(), 1u);
    int painted_columns = 0;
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

}  // namespace
}  // namespace quorl
