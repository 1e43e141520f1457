// A log10 axis: where values land, how lines are cut, how the view moves and which ticks it
// gets; and bars, which the viewer's histogram draws on it.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "plot/axis_ticks.h"
#include "plot/plot.h"
#include "viewer/qplot_harness.h"

namespace quorl {
namespace {

using testing::kGreen;
using testing::kGreenU32;
using testing::kMagenta;
using testing::kMagentaU32;
using testing::PlotHarness;

// The plot calls get &v[0].x and &v[0].y with sizeof(XY) as the stride, so x and y are read in
// place from an array of these pairs.
struct XY {
    double x, y;
};

// x linear on [0, 10], y log on [1, 1000] unless the test says otherwise.
void log_scene(PlotHarness& h, double y_min = 1.0, double y_max = 1000.0,
               qplot::Cond cond = qplot::Cond_Always) {
    // Captures by value: the callback is stored in the harness and runs in later steps, when the
    // parameters of this function are gone.
    h.before_plot = [=] {
        qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, 10.0, cond);
        qplot::SetNextAxisLimits(qplot::Axis_Y1, y_min, y_max, cond);
    };
}

// Expected edges are worked out from the data and compared with the vertices drawn in the fill
// colour, which is why fill and outline get different colours.
TEST(PlotLogScale, BarsRiseFromTheBottomToTheirCountAtLogDistances) {
    PlotHarness h;
    h.flags = qplot::PlotFlags_NoLegend;
    log_scene(h);
    // Bars at x = 2 (10), 5 (1000), 8 (0: nothing to show) and 9 (0.1: below the axis).
    const std::vector<XY> bars = {{2, 10}, {5, 1000}, {8, 0}, {9, 0.1}};
    h.items = [&] {
        qplot::SetupAxisScale(qplot::Axis_Y1, qplot::Scale_Log10);
        qplot::SetNextLineStyle(kMagenta);
        qplot::SetNextFillStyle(kGreen, 1.0f);
        qplot::PlotBars("bars", &bars[0].x, &bars[0].y, static_cast<int>(bars.size()), 1.0, 0, 0,
                        sizeof(XY));
    };
    h.step();
    h.step();
    const ImVec2 pos = h.seen().pos;
    const ImVec2 size = h.seen().size;
    const std::vector<ImVec2> fill = testing::vertices_of(h.last_draw_data(), kGreenU32);
    // Four corners for each of the bars at x = 2 and x = 5. The counts 0 and 0.1 must add no fill
    // vertices, and the loop below relies on the first two bars being the drawn ones, in data
    // order.
    ASSERT_EQ(fill.size(), 8u) << "two filled bars";
    for (int bar = 0; bar < 2; ++bar) {
        SCOPED_TRACE(bar);
        // The smallest and largest coordinates of the four corners give the rectangle whatever
        // order the corners were emitted in.
        float left = fill[bar * 4].x, right = left, top = fill[bar * 4].y, bottom = top;
        for (int v = 0; v < 4; ++v) {
            left = std::min(left, fill[bar * 4 + v].x);
            right = std::max(right, fill[bar * 4 + v].x);
            top = std::min(top, fill[bar * 4 + v].y);
            bottom = std::max(bottom, fill[bar * 4 + v].y);
        }
        const double x = bars[bar].x;
        // The bar width is 1.0, so half of it lies on each side: the bar at x = 2 runs from 1.5 to
        // 2.5, which is 15% to 25% of the area's width.
        EXPECT_NEAR(left, pos.x + size.x * (x - 0.5) / 10.0, 0.01);
        EXPECT_NEAR(right, pos.x + size.x * (x + 0.5) / 10.0, 0.01);
        // 10 is a third of the way up from 1 to 1000, 1000 at the top.
        EXPECT_NEAR(top, pos.y + size.y * (1.0 - std::log10(bars[bar].y) / 3.0), 0.01);
        EXPECT_GE(bottom, pos.y + size.y) << "from below the plot area's bottom: log10(0) is -inf";
        EXPECT_LT(bottom, pos.y + size.y + 10.0f) << "a finite, nearby edge the clip cuts";
    }
    EXPECT_FALSE(testing::vertices_of(h.last_draw_data(), kMagentaU32).empty())
        << "outlined in the line colour";
}

TEST(PlotLogScale, LinesAreCutWhereTheyLeaveTheAreaOnTheLogAxis) {
    PlotHarness h;
    // Dear ImGui gives anti-aliased lines a transparent fringe or a textured edge; plain lines
    // keep the drawn shape to simple quads in the line's colour.
    h.set_antialiased_lines(false);
    h.flags = qplot::PlotFlags_NoLegend;
    log_scene(h, 1.0, 100.0);
    // From 1 to 10^6 across x: straight on the log axis, it leaves the top (100) a third of
    // the way, at x = 10 / 3; cut linearly it would leave at x = 0.001.
    const std::vector<XY> line = {{0, 1}, {10, 1e6}};
    h.items = [&] {
        qplot::SetupAxisScale(qplot::Axis_Y1, qplot::Scale_Log10);
        qplot::SetNextLineStyle(kMagenta);
        qplot::PlotLine("line", &line[0].x, &line[0].y, 2, 0, 0, sizeof(XY));
    };
    h.step();
    h.step();
    const auto segments = testing::line_segments(h.last_draw_data(), kMagentaU32);
    // ASSERT, because segments[0] is read below.
    ASSERT_EQ(segments.size(), 1u);
    const ImVec2 start = h.to_pixels(0.0, 1.0);
    // The line climbs six decades over 10 units of x and the area shows two of them, so it reaches
    // 100 at 2 / 6 of the way.
    const ImVec2 leaves = h.to_pixels(10.0 / 3.0, 100.0);
    // The first point is the bottom left corner of the area and is not cut, so it must match
    // closely.
    EXPECT_NEAR(segments[0].a.x, start.x, 0.05);
    EXPECT_NEAR(segments[0].a.y, start.y, 0.05);
    // The cut lies a few pixels outside the area (past the line's caps), on the same line.
    const float slope = (leaves.y - start.y) / (leaves.x - start.x);
    // The loose 6 pixels cover how far past the edge the cut may lie; the tight check on y then
    // shows that the cut slid along the line and did not bend it.
    EXPECT_NEAR(segments[0].b.x, leaves.x, 6.0);
    EXPECT_NEAR(segments[0].b.y - start.y, slope * (segments[0].b.x - start.x), 0.05);
}

TEST(PlotLogScale, LinearLimitsMoveAboveZeroAndZoomAndPanWorkOnTheLogarithm) {
    PlotHarness h;
    h.flags = qplot::PlotFlags_NoLegend;
    // Once, not Always: limits asked for again in each frame would undo the wheel and the drag
    // below. The lower limit -5 has no logarithm.
    log_scene(h, -5.0, 100.0, qplot::Cond_Once);
    h.items = [] { qplot::SetupAxisScale(qplot::Axis_Y1, qplot::Scale_Log10); };
    h.step();
    const qplot::Range first = h.seen().limits.Y;
    EXPECT_GT(first.Min, 0.0);
    EXPECT_EQ(first.Max, 100.0);

    const ImVec2 middle = h.seen().pos + h.seen().size * 0.5f;
    h.move_mouse(middle);
    // Read after the mouse has moved there and before the first notch, as the reference for the
    // zoom.
    const double anchor = h.seen().mouse.y;
    // Scaling the plain values around the anchor this often would take the lower limit below zero;
    // scaling the logarithms cannot.
    for (int i = 0; i < 30; ++i) {
        h.wheel(-1.0f);  // out, far
    }
    qplot::Range zoomed = h.seen().limits.Y;
    EXPECT_GT(zoomed.Min, 0.0);
    EXPECT_GT(zoomed.Max, zoomed.Min);
    // Compared as logarithms, so that the tolerance is a relative one whatever the size of the
    // value.
    EXPECT_NEAR(std::log10(h.seen().mouse.y), std::log10(anchor), 1e-6)
        << "the value under the mouse stays";

    // The height of the view in decades. A pan adds the same amount to both logarithms, so this
    // difference must survive it.
    const double decades = std::log10(zoomed.Max) - std::log10(zoomed.Min);
    h.drag(ImGuiMouseButton_Left, middle, {middle + ImVec2(0.0f, 50.0f)});
    const qplot::Range panned = h.seen().limits.Y;
    EXPECT_GT(panned.Min, 0.0);
    EXPECT_NEAR(std::log10(panned.Max) - std::log10(panned.Min), decades, 1e-9)
        << "a pan keeps the ratio";
    EXPECT_GT(panned.Max, zoomed.Max) << "dragged down: larger values come into view";
}

struct LogTickCase {
    std::string name;
    double min;
    double max;
    float pixels;
    // The exact ticks wanted, in ascending order.
    std::vector<double> values;  // empty: only checked to lie within the range, in order
};

TEST(PlotLogScale, TicksSitOnPowersOfTenOrOneTwoFiveOrLinearSteps) {
    const std::vector<LogTickCase> cases = {
        {"decades", 0.5, 2000.0, 600.0f, {1.0, 10.0, 100.0, 1000.0}},
        {"every second decade when crowded", 1.0, 1e8, 120.0f, {1.0, 100.0, 1e4, 1e6, 1e8}},
        {"within a decade and a bit: 1, 2, 5", 1.5, 12.0, 600.0f, {2.0, 5.0, 10.0}},
        {"a narrow range: linear steps", 2.0, 3.0, 600.0f, {}},
    };
    PlotHarness h;
    for (const LogTickCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so no ticks carry over from the one before.
        qplot::AxisTicks ticks;
        h.frame([&] {
            qplot::build_log_axis_ticks(ticks, {c.min, c.max}, {c.pixels, 50.0f, 8.0f, false},
                                        nullptr, nullptr);
        });
        std::vector<double> values;
        for (const auto& tick : ticks.ticks) {
            values.push_back(tick.value);
        }
        // The crowded case shows the thinning: 1 to 1e8 spans eight decades in 120 pixels, 15
        // pixels each, and a tick on every second power leaves five.
        if (!c.values.empty()) {
            // The sizes must agree before the loop uses one index for both lists.
            ASSERT_EQ(values.size(), c.values.size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                EXPECT_DOUBLE_EQ(values[i], c.values[i]);
            }
        } else {
            // Sorted values with the first and last inside the range put the ones between inside
            // as well.
            ASSERT_GE(values.size(), 2u);
            EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
            EXPECT_GE(values.front(), c.min);
            EXPECT_LE(values.back(), c.max);
        }
    }
}

}  // namespace
}  // namespace quorl
