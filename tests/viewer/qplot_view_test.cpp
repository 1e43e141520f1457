// The view of a plot: limits given by the program, moved by the mouse (pan, wheel zoom, box
// zoom, fit), kept per plot, and the mapping between pixels and plot coordinates.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "plot/plot.h"
#include "viewer/qplot_harness.h"

namespace quorl {
namespace {

using testing::PlotHarness;

// Limits set with Once on the first frame; the second frame asks again with `cond`.
struct CondCase {
    std::string name;
    // How the second frame asks for 5 to 6 on x.
    qplot::Cond second_cond;
    // The x limits wanted after that second frame.
    qplot::Range expected_x;
};

TEST(PlotView, SetNextAxisLimitsOnceAppliesToANewPlotOnlyAlwaysAppliesEveryTime) {
    const std::vector<CondCase> cases = {
        {"once is ignored on an existing plot", qplot::Cond_Once, {0.0, 10.0}},
        {"always applies", qplot::Cond_Always, {5.0, 6.0}},
        {"none behaves as always", qplot::Cond_None, {5.0, 6.0}},
    };
    for (const CondCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with its own harness, so the plot is new again and the Once limits of
        // the first step take effect.
        PlotHarness h;
        h.before_plot = [] {
            qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, 10.0, qplot::Cond_Once);
            qplot::SetNextAxisLimits(qplot::Axis_Y1, -1.0, 1.0, qplot::Cond_Once);
        };
        h.step();
        EXPECT_EQ(h.seen().limits.X.Min, 0.0);
        EXPECT_EQ(h.seen().limits.X.Max, 10.0);
        // Replaces the first callback, so y is not asked for again and has to come from what the
        // plot kept. The reference to c is good because the step runs within this iteration.
        h.before_plot = [&] { qplot::SetNextAxisLimits(qplot::Axis_X1, 5.0, 6.0, c.second_cond); };
        h.step();
        EXPECT_EQ(h.seen().limits.X.Min, c.expected_x.Min);
        EXPECT_EQ(h.seen().limits.X.Max, c.expected_x.Max);
        EXPECT_EQ(h.seen().limits.Y.Min, -1.0) << "the other axis keeps its limits";
        EXPECT_EQ(h.seen().limits.Y.Max, 1.0);
    }
}

// The two axes differ in their condition alone, so one wheel turn shows both behaviours side by
// side.
TEST(PlotView, LimitsSetWithAlwaysHoldAgainstTheWheelInThatFrame) {
    PlotHarness h;
    h.before_plot = [] {
        qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, 10.0, qplot::Cond_Always);
        qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.0, 10.0, qplot::Cond_Once);
    };
    h.step();
    // Inside the plot area, where the wheel would otherwise zoom both axes.
    h.move_mouse(h.to_pixels(3.0, 3.0));
    h.wheel(1.0f);
    // The limits are asked for again in the frame that handles the wheel, and that request must
    // win exactly, without a trace of the zoom.
    EXPECT_EQ(h.seen().limits.X.Min, 0.0);
    EXPECT_EQ(h.seen().limits.X.Max, 10.0);
    EXPECT_LT(h.seen().limits.Y.Size(), 10.0) << "the axis set with Once zooms";
}

// Both plots use the label "##Plot"; only the pushed ID tells them apart. The test drives its own
// frames because it needs two plots in one frame.
TEST(PlotView, PlotsUnderDifferentIdPrefixesKeepSeparateViews) {
    PlotHarness h;
    struct Seen {
        qplot::Rect limits;
        ImVec2 pos, size;
    } seen[2];
    const char* tabs[2] = {"Times Diff", "Times Up"};
    const double widths[2] = {10.0, 1000.0};
    auto frame = [&] {
        h.frame([&] {
            for (int i = 0; i < 2; ++i) {
                ImGui::PushID(tabs[i]);
                // No condition is passed, and the default has to behave like Once here: this
                // request is repeated in each frame, yet the zoom further down must last.
                qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, widths[i]);
                qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.0, 1.0);
                // Limits, position and size are read between BeginPlot and EndPlot, while the plot
                // is the current one; EndPlot is called only if BeginPlot returned true.
                if (qplot::BeginPlot("##Plot", ImVec2(-1, 380))) {
                    seen[i] = {qplot::GetPlotLimits(), qplot::GetPlotPos(), qplot::GetPlotSize()};
                    qplot::EndPlot();
                }
                // Outside the if, because the matching PushID runs whether or not the plot opens.
                ImGui::PopID();
            }
        });
    };
    frame();
    EXPECT_EQ(seen[0].limits.X.Max, 10.0);
    EXPECT_EQ(seen[1].limits.X.Max, 1000.0);

    // Zoom the first plot only.
    const ImVec2 inside_first = seen[0].pos + ImVec2(seen[0].size.x * 0.5f, seen[0].size.y * 0.5f);
    // Dear ImGui queues input events and applies them at the start of the next frame. The mouse
    // gets a frame of its own here, so that it is already over the first plot when the wheel
    // turns.
    h.gui().io().AddMousePosEvent(inside_first.x, inside_first.y);
    frame();
    h.gui().io().AddMouseWheelEvent(0.0f, 2.0f);
    frame();
    // One more frame asks for the starting limits again, so the checks also show that the zoom
    // outlives it.
    frame();
    EXPECT_LT(seen[0].limits.X.Size(), 10.0);
    EXPECT_EQ(seen[1].limits.X.Min, 0.0);
    EXPECT_EQ(seen[1].limits.X.Max, 1000.0);
    EXPECT_EQ(seen[1].limits.Y.Max, 1.0);
}

// A left drag that starts in `start_fraction` of the frame: inside the plot area it pans both
// axes, on an axis' tick labels only that axis.
struct PanCase {
    std::string name;
    // With both flags false the drag starts in the plot area, 40% across and 60% down; a set flag
    // moves that start onto the tick labels of its axis.
    bool start_on_x_axis;
    bool start_on_y_axis;
    // Whether the x limits must follow the drag; moves_y says the same for y.
    bool moves_x;
    bool moves_y;
};

TEST(PlotView, LeftDragPansByTheDraggedAmountAndReportsDragging) {
    const std::vector<PanCase> cases = {
        {"plot area pans both axes", false, false, true, true},
        {"x tick labels pan x only", true, false, true, false},
        {"y tick labels pan y only", false, true, false, true},
    };
    for (const PanCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlotHarness h;
        h.before_plot = [] {
            qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, 10.0);
            qplot::SetNextAxisLimits(qplot::Axis_Y1, 100.0, 200.0);
        };
        h.step();
        const qplot::Rect before = h.seen().limits;
        // Plot units per pixel, taken before the drag. A pan keeps the size of the view, so the
        // factor holds throughout.
        const double x_per_pixel = before.X.Size() / h.seen().size.x;
        const double y_per_pixel = before.Y.Size() / h.seen().size.y;
        ImVec2 start = h.seen().pos + ImVec2(h.seen().size.x * 0.4f, h.seen().size.y * 0.6f);
        // Six pixels below the plot area, in the strip of the x tick labels.
        if (c.start_on_x_axis) {
            start.y = h.seen().pos.y + h.seen().size.y + 6.0f;
        }
        // Six pixels left of the plot area, in the strip of the y tick labels.
        if (c.start_on_y_axis) {
            start.x = h.seen().pos.x - 6.0f;
        }
        // 90 pixels right and 40 up, since screen y grows downwards.
        const ImVec2 moved(90.0f, -40.0f);

        h.move_mouse(start);
        h.press(ImGuiMouseButton_Left);
        // A stop on the way. The view must end up 90 pixels from where it began, not at 120 as it
        // would if the offsets from the start were added up, and not at 60 if the first stretch
        // were lost.
        h.move_mouse(start + ImVec2(30.0f, -10.0f));
        h.move_mouse(start + moved);
        EXPECT_TRUE(h.seen().left_dragging);
        const qplot::Rect during = h.seen().limits;
        h.release(ImGuiMouseButton_Left);
        EXPECT_FALSE(h.seen().left_dragging);

        // The content follows the mouse, so the limits go the other way: if the area were 900
        // pixels wide, 90 pixels to the right would turn 0 to 10 into -1 to 9.
        const double dx = c.moves_x ? -moved.x * x_per_pixel : 0.0;
        // Pixel y runs against plot y, so this value is subtracted below. In an area 400 pixels
        // high, 40 pixels up give dy = 10, and 100 to 200 becomes 90 to 190.
        const double dy = c.moves_y ? -moved.y * y_per_pixel : 0.0;
        // The same limits are wanted with the button still down and after its release: letting go
        // must not shift the view.
        for (const qplot::Rect& r : {during, h.seen().limits}) {
            EXPECT_NEAR(r.X.Min, before.X.Min + dx, 1e-9);
            EXPECT_NEAR(r.X.Max, before.X.Max + dx, 1e-9);
            EXPECT_NEAR(r.Y.Min, before.Y.Min - dy, 1e-9);
            EXPECT_NEAR(r.Y.Max, before.Y.Max - dy, 1e-9);
        }
        // Dragging back from the same place brings the view back.
        h.drag(ImGuiMouseButton_Left, start, {start - moved});
        EXPECT_NEAR(h.seen().limits.X.Min, before.X.Min, 1e-9);
        EXPECT_NEAR(h.seen().limits.Y.Max, before.Y.Max, 1e-9);
    }
}

// The wheel at a point: where in the frame, how many notches, which axes must change.
struct WheelCase {
    std::string name;
    ImVec2 fraction;  // of the plot area; beyond 1 lies on the x tick labels, below 0 on y's
    // Positive notches zoom in, negative ones zoom out.
    float notches;
    // False for a cursor over the y tick labels, where x must stay as it is.
    bool zooms_x;
    bool zooms_y;
};

TEST(PlotView, WheelZoomsAroundTheCursorAndOverAnAxisZoomsThatAxisOnly) {
    const std::vector<WheelCase> cases = {
        {"in, off centre", {0.2f, 0.7f}, 1.0f, true, true},
        {"out, near a corner", {0.9f, 0.1f}, -1.0f, true, true},
        {"three notches in", {0.5f, 0.5f}, 3.0f, true, true},
        {"over the x tick labels", {0.3f, 1.02f}, 1.0f, true, false},
        {"over the y tick labels", {-0.01f, 0.6f}, 1.0f, false, true},
    };
    for (const WheelCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlotHarness h;
        h.before_plot = [] {
            qplot::SetNextAxisLimits(qplot::Axis_X1, -5.0, 5.0);
            qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.0, 1.0);
        };
        h.step();
        // The product is taken per component, so {0.3, 1.02} is 30% across and 2% of the height
        // below the area.
        const ImVec2 at = h.seen().pos + h.seen().size * c.fraction;
        h.move_mouse(at);
        const qplot::Rect before = h.seen().limits;
        // The plot's own reading of the mouse position after the move, not the position asked for,
        // because Dear ImGui floors the mouse to whole pixels.
        const qplot::PlotPoint anchor = h.seen().mouse;
        h.wheel(c.notches);
        const qplot::Rect after = h.seen().limits;

        // Each notch scales the range by 1.2. From a size of 10, one notch in gives 8.33, one
        // notch out gives 12, and three in give 10 / 1.728, about 5.79.
        const double factor = std::pow(1.2, -c.notches);
        EXPECT_NEAR(after.X.Size(), c.zooms_x ? before.X.Size() * factor : before.X.Size(), 1e-9);
        EXPECT_NEAR(after.Y.Size(), c.zooms_y ? before.Y.Size() * factor : before.Y.Size(), 1e-12);
        // The point under the cursor stays under it.
        EXPECT_NEAR(h.seen().mouse.x, anchor.x, 1e-9);
        EXPECT_NEAR(h.seen().mouse.y, anchor.y, 1e-9);
        // Exact equality: an axis left out of the zoom must not even pick up a rounding error. Its
        // size is already checked above, so one end is enough.
        if (!c.zooms_x) {
            EXPECT_EQ(after.X.Min, before.X.Min);
        }
        if (!c.zooms_y) {
            EXPECT_EQ(after.Y.Min, before.Y.Min);
        }
    }
}

// A right-button drag between two plot points; axes change where the box is wider than a
// slip of the hand.
struct BoxCase {
    std::string name;
    // The corners where the button goes down and comes up, in plot coordinates; either may be the
    // larger.
    qplot::PlotPoint from, to;
    // Whether the box is wide enough, or high enough, to replace the limits of that axis.
    bool sets_x, sets_y;
};

TEST(PlotView, RightDragZoomsToTheBoxAndDrawsItMeanwhile) {
    const std::vector<BoxCase> cases = {
        {"box", {2.0, 3.0}, {6.0, 8.0}, true, true},
        {"box drawn backwards", {6.0, 8.0}, {2.0, 3.0}, true, true},
        {"flat box zooms x only", {2.0, 5.0}, {7.0, 5.0}, true, false},
        {"thin box zooms y only", {4.0, 1.0}, {4.0, 9.0}, false, true},
        {"a click zooms nothing", {4.0, 4.0}, {4.0, 4.0}, false, false},
    };
    // The outline is found by its colour alone, so these checks rely on nothing else in the frame
    // being drawn in this opaque yellow.
    const ImU32 box_outline = IM_COL32(255, 255, 0, 255);
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlotHarness h;
        h.before_plot = [] {
            qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, 10.0);
            qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.0, 10.0);
        };
        h.step();
        // The mouse is floored to whole pixels, so a corner of the box can miss its plot point by
        // up to one. In plot units that is the range of 10 divided by the pixels it covers.
        const double tolerance = 10.0 / h.seen().size.y;  // a pixel, at most
        h.move_mouse(h.to_pixels(c.from.x, c.from.y));
        h.press(ImGuiMouseButton_Right);
        // Stops halfway, so that the box grows over more than one frame as in a real drag.
        h.move_mouse(h.to_pixels((c.from.x + c.to.x) / 2, (c.from.y + c.to.y) / 2));
        h.move_mouse(h.to_pixels(c.to.x, c.to.y));
        // Taken while the button is still down. A flat or thin box is drawn too, since it sets one
        // axis; a click draws none.
        const bool drawn = !testing::vertices_of(h.last_draw_data(), box_outline).empty();
        EXPECT_EQ(drawn, c.sets_x || c.sets_y);
        EXPECT_EQ(h.seen().limits.X.Max, 10.0) << "limits change only on release";
        h.release(ImGuiMouseButton_Right);
        // A further frame after the release, so that the limits and the draw data read below are
        // both from a plot with the box finished.
        h.step();

        const qplot::Rect r = h.seen().limits;
        // The corners are put in order before comparing: from {6, 8} to {2, 3} must give x from 2
        // to 6 and y from 3 to 8. An axis that is not set keeps 0 to 10.
        const qplot::Range x =
            c.sets_x ? qplot::Range{std::min(c.from.x, c.to.x), std::max(c.from.x, c.to.x)}
                     : qplot::Range{0.0, 10.0};
        const qplot::Range y =
            c.sets_y ? qplot::Range{std::min(c.from.y, c.to.y), std::max(c.from.y, c.to.y)}
                     : qplot::Range{0.0, 10.0};
        EXPECT_NEAR(r.X.Min, x.Min, tolerance);
        EXPECT_NEAR(r.X.Max, x.Max, tolerance);
        EXPECT_NEAR(r.Y.Min, y.Min, tolerance);
        EXPECT_NEAR(r.Y.Max, y.Max, tolerance);
        // The outline must go away with the release.
        EXPECT_TRUE(testing::vertices_of(h.last_draw_data(), box_outline).empty());
    }
}

// The left click comes while the right button is still held, so the later release must find no box
// to apply.
TEST(PlotView, LeftClickCancelsABoxInProgress) {
    PlotHarness h;
    h.before_plot = [] {
        qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, 10.0);
        qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.0, 10.0);
    };
    h.step();
    h.move_mouse(h.to_pixels(2.0, 2.0));
    h.press(ImGuiMouseButton_Right);
    h.move_mouse(h.to_pixels(5.0, 5.0));
    // Without this click the release would zoom both axes to 2 to 5, as in the test above.
    h.click(ImGuiMouseButton_Left);
    h.release(ImGuiMouseButton_Right);
    h.step();
    // Untouched limits, compared exactly: neither the box nor the click may have moved them.
    EXPECT_EQ(h.seen().limits.X.Min, 0.0);
    EXPECT_EQ(h.seen().limits.X.Max, 10.0);
    EXPECT_EQ(h.seen().limits.Y.Max, 10.0);
}

struct Point {
    // Adjacent coordinates, read by the plot calls with sizeof(Point) as the stride.
    double x, y;
};

// Data of the shown items, with points that a fit must skip; the fit that a double-click in
// the plot area must give.
struct FitCase {
    std::string name;
    // Must not be empty, because the test takes the address of its first element; hidden may be.
    std::vector<Point> shown;
    std::vector<Point> hidden;
    // The limits wanted after the double-click.
    qplot::Range x, y;
};

TEST(PlotView, DoubleClickFitsTheFiniteDataOfShownItems) {
    // A point with one bad coordinate is dropped whole: in the second case {nan, 50} must not
    // stretch y to 50, and the fit comes from {1, 2} and {4, 6}. A range with no extent gets half
    // a unit on each side, so a lone x of 7 becomes 6.5 to 7.5.
    const double nan = std::nan("");
    const double inf = INFINITY;
    const std::vector<FitCase> cases = {
        {"spread data", {{-5, 100}, {3, 250}, {15, 120}}, {}, {-5, 15}, {100, 250}},
        {"non-finite points are skipped",
         {{1, 2}, {nan, 50}, {3, -inf}, {inf, 4}, {2, nan}, {4, 6}},
         {},
         {1, 4},
         {2, 6}},
        {"hidden items do not count", {{0, 0}, {1, 1}}, {{-100, -100}, {100, 100}}, {0, 1}, {0, 1}},
        {"one point gets a margin", {{7, 3}}, {}, {6.5, 7.5}, {2.5, 3.5}},
        {"flat data gets a margin", {{0, 5}, {10, 5}}, {}, {0, 10}, {4.5, 5.5}},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlotHarness h;
        h.before_plot = [] {
            // Far from the data of each case, so the wanted limits cannot be there before the fit.
            qplot::SetNextAxisLimits(qplot::Axis_X1, 1000.0, 1001.0);
            qplot::SetNextAxisLimits(qplot::Axis_Y1, 1000.0, 1001.0);
        };
        h.items = [&] {
            qplot::PlotLine("shown", &c.shown[0].x, &c.shown[0].y, static_cast<int>(c.shown.size()),
                            0, 0, sizeof(Point));
            // Applies to the item that follows, so it has to stand between the two PlotLine calls;
            // "shown" stays visible.
            qplot::HideNextItem(true, qplot::Cond_Once);
            // Guards hidden[0], which does not exist in an empty vector.
            if (!c.hidden.empty()) {
                qplot::PlotLine("hidden", &c.hidden[0].x, &c.hidden[0].y,
                                static_cast<int>(c.hidden.size()), 0, 0, sizeof(Point));
            }
        };
        h.step();
        h.move_mouse(h.seen().pos + h.seen().size * 0.5f);
        EXPECT_EQ(h.seen().limits.X.Min, 1000.0) << "nothing fits before the double-click";
        h.double_click(ImGuiMouseButton_Left);
        h.step();
        const qplot::Rect r = h.seen().limits;
        // The fit takes the data's own extremes, without padding, unless an axis has no extent.
        EXPECT_DOUBLE_EQ(r.X.Min, c.x.Min);
        EXPECT_DOUBLE_EQ(r.X.Max, c.x.Max);
        EXPECT_DOUBLE_EQ(r.Y.Min, c.y.Min);
        EXPECT_DOUBLE_EQ(r.Y.Max, c.y.Max);
    }
}

TEST(PlotView, ANewPlotWithoutLimitsFitsItsData) {
    // No before_plot is set here, so nothing but the data can give the limits.
    PlotHarness h;
    const std::vector<Point> points = {{2, -1}, {4, 3}};
    h.items = [&] { qplot::PlotLine("data", &points[0].x, &points[0].y, 2, 0, 0, sizeof(Point)); };
    h.step();
    // The checks look at the second frame, which leaves the fit one frame to show.
    h.step();
    EXPECT_EQ(h.seen().limits.X.Min, 2.0);
    EXPECT_EQ(h.seen().limits.X.Max, 4.0);
    EXPECT_EQ(h.seen().limits.Y.Min, -1.0);
    EXPECT_EQ(h.seen().limits.Y.Max, 3.0);
}

// Limits that a program or a user could ask for; the plot must keep finite, ordered limits.
struct ExtremeCase {
    std::string name;
    // Used for both axes as they stand, so they may be reversed, equal or not finite.
    double min, max;
    bool kept;  // sane limits are taken as given
};

// For limits that are not kept, the test does not say what replaces them, only that the result is
// usable. Two cases are less plain: the span of -1e308 to 1e308 overflows a double to infinity,
// and 1e15 and 1e15 + 0.125 are neighbouring doubles, with no value between them for the pixels.
TEST(PlotView, LimitsStayFiniteAndOrderedWhateverIsAsked) {
    const double nan = std::nan("");
    const std::vector<ExtremeCase> cases = {
        {"ordinary", -3.0, 7.0, true},
        {"empty range", 5.0, 5.0, false},
        {"reversed", 7.0, -3.0, false},
        {"infinite", -INFINITY, INFINITY, false},
        {"NaN", nan, 1.0, false},
        {"huge", -1e308, 1e308, false},
        {"tiny span far from zero", 1e15, 1e15 + 0.125, false},
    };
    for (const ExtremeCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlotHarness h;
        h.before_plot = [&] {
            qplot::SetNextAxisLimits(qplot::Axis_X1, c.min, c.max);
            qplot::SetNextAxisLimits(qplot::Axis_Y1, c.min, c.max);
        };
        h.step();
        for (const qplot::Range& r : {h.seen().limits.X, h.seen().limits.Y}) {
            EXPECT_TRUE(std::isfinite(r.Min) && std::isfinite(r.Max));
            // Strictly greater, so an empty range fails as well. The check that follows also wants
            // a span above 1e-13 of the larger limit, which near 1e15 means more than 100.
            EXPECT_GT(r.Max, r.Min);
            // Distinct pixels must still map to distinct values.
            EXPECT_GT(r.Max - r.Min, std::max(std::fabs(r.Min), std::fabs(r.Max)) * 1e-13);
            // Sane limits must come back bit for bit, not merely close.
            if (c.kept) {
                EXPECT_EQ(r.Min, c.min);
                EXPECT_EQ(r.Max, c.max);
            }
        }
    }
}

TEST(PlotView, ExtremeZoomsKeepLimitsUsable) {
    PlotHarness h;
    h.before_plot = [] {
        qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, 1.0);
        qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.0, 1.0);
    };
    const std::vector<Point> points = {{0.25, 0.25}, {0.75, 0.75}};
    h.items = [&] { qplot::PlotLine("data", &points[0].x, &points[0].y, 2, 0, 0, sizeof(Point)); };
    h.step();
    // Off centre, so the two ends of each range move by different amounts.
    h.move_mouse(h.seen().pos + h.seen().size * 0.3f);
    // Unbounded, the first 400 notches would shrink the view by about 2e-32, far below the spacing
    // of doubles near 0.3, and both limits would become the same number. The turns outwards would
    // stretch it by about 1e253 in total.
    for (float notches : {400.0f, 400.0f, 400.0f, -800.0f, -800.0f, -800.0f, -800.0f}) {
        h.wheel(notches);
        const qplot::Rect r = h.seen().limits;
        for (const qplot::Range& range : {r.X, r.Y}) {
            EXPECT_TRUE(std::isfinite(range.Min) && std::isfinite(range.Max)) << notches;
            EXPECT_GT(range.Max, range.Min) << notches;
        }
    }
    // After all that, a double-click still brings the data back.
    h.double_click(ImGuiMouseButton_Left);
    // The fit must work from whatever limits the wheel left behind, and give the data's exact
    // extremes.
    h.step();
    EXPECT_DOUBLE_EQ(h.seen().limits.X.Min, 0.25);
    EXPECT_DOUBLE_EQ(h.seen().limits.Y.Max, 0.75);
}

// Plot points whose pixels the mouse visits; the plot must report hover and map back.
TEST(PlotView, MousePositionMapsBetweenPixelsAndPlotCoordinates) {
    PlotHarness h;
    h.before_plot = [] {
        qplot::SetNextAxisLimits(qplot::Axis_X1, -2.0, 6.0);
        qplot::SetNextAxisLimits(qplot::Axis_Y1, 10.0, 20.0);
    };
    // Filled in by the items callback during the step and read after it, so they are captured by
    // reference.
    ImVec2 corner_low, corner_high, mapped;
    h.items = [&] {
        corner_low = qplot::PlotToPixels(-2.0, 10.0);
        corner_high = qplot::PlotToPixels(6.0, 20.0);
        mapped = qplot::PlotToPixels(1.5, 12.5);
    };
    h.step();
    const ImVec2 pos = h.seen().pos;
    const ImVec2 size = h.seen().size;
    EXPECT_FLOAT_EQ(corner_low.x, pos.x);
    // The low y limit is at the bottom of the area, which is the larger pixel y.
    EXPECT_FLOAT_EQ(corner_low.y, pos.y + size.y);
    EXPECT_FLOAT_EQ(corner_high.x, pos.x + size.x);
    EXPECT_FLOAT_EQ(corner_high.y, pos.y);

    const std::vector<Point> points = {{1.5, 12.5}, {-1.9, 19.9}, {5.5, 10.25}, {0.0, 15.0}};
    for (const Point& p : points) {
        SCOPED_TRACE(std::to_string(p.x) + ", " + std::to_string(p.y));
        // Dear ImGui floors the mouse position to whole pixels.
        const ImVec2 pixel = ImFloor(h.to_pixels(p.x, p.y));
        h.move_mouse(pixel);
        EXPECT_TRUE(h.seen().hovered);
        // The mapping written out from the floored pixel. The point {1.5, 12.5} lies 3.5 / 8 =
        // 43.75% across and a quarter of the way up.
        const double expected_x = -2.0 + (double{pixel.x} - pos.x) / size.x * 8.0;
        // Measured from the bottom edge, as pixel y grows downwards; the double keeps the sum from
        // being rounded to float.
        const double expected_y = 10.0 + (double{pos.y} + size.y - pixel.y) / size.y * 10.0;
        EXPECT_NEAR(h.seen().mouse.x, expected_x, 1e-9);
        EXPECT_NEAR(h.seen().mouse.y, expected_y, 1e-9);
        // Flooring moves the mouse by less than a pixel, and 8 / size.x is the width of a pixel in
        // plot units.
        EXPECT_NEAR(h.seen().mouse.x, p.x, 8.0 / size.x);
        EXPECT_NEAR(h.seen().mouse.y, p.y, 10.0 / size.y);
    }
    // The harness's own conversion must agree with PlotToPixels, since the tests aim the mouse
    // with it.
    EXPECT_NEAR(mapped.x, h.to_pixels(1.5, 12.5).x, 1e-3);

    // On the axes' labels or off the window, the plot area is not hovered.
    for (const ImVec2& outside : {pos + ImVec2(size.x * 0.5f, size.y + 5.0f),
                                  pos - ImVec2(5.0f, -20.0f), ImVec2(-50.0f, -50.0f)}) {
        // Visits a spot 5 pixels below the area, one 5 pixels left of it and 20 below its top, and
        // one outside the window.
        h.move_mouse(outside);
        EXPECT_FALSE(h.seen().hovered);
    }
}

// With the flag and the mouse over the plot area, lines run through the mouse from the edges
// of the plot area; without the flag or without hover there are none.
struct CrosshairCase {
    std::string name;
    // The test adds NoLegend to these, which keeps the legend's vertices out of the search.
    int flags;
    bool mouse_inside;
    // Goes for both lines: they appear together or not at all.
    bool expected;
};

TEST(PlotView, CrosshairLinesOnlyWithTheFlagWhileHovered) {
    const std::vector<CrosshairCase> cases = {
        {"flag and hover", qplot::PlotFlags_Crosshairs, true, true},
        {"no flag", qplot::PlotFlags_None, true, false},
        {"flag, mouse outside", qplot::PlotFlags_Crosshairs, false, false},
    };
    for (const CrosshairCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlotHarness h;
        h.flags = c.flags | qplot::PlotFlags_NoLegend;
        h.before_plot = [] {
            qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, 10.0);
            qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.0, 10.0);
        };
        h.step();
        // Between grid lines, so that only a crosshair can put vertices there.
        const ImVec2 mouse = c.mouse_inside ? h.to_pixels(3.3, 6.3) : ImVec2(2.0f, 2.0f);
        h.move_mouse(mouse);
        // One more frame with the mouse at rest, so the draw data belongs to a plot that already
        // knew where the mouse was.
        h.step();
        const ImVec2 pos = h.seen().pos;
        // Where the lines would cross, even in the case with the mouse elsewhere, so that their
        // absence is checked at the same place.
        const ImVec2 m = h.to_pixels(3.3, 6.3);
        bool horizontal_from_left = false;
        bool vertical_from_top = false;
        // A line is recognised by its end: a vertex on the left edge at the mouse's height, or on
        // the top edge at the mouse's x. The 2 pixels allow for the line's thickness and the
        // floored mouse position.
        for (const testing::DrawnVertex& v : testing::drawn_vertices(h.last_draw_data())) {
            horizontal_from_left |=
                std::fabs(v.pos.y - m.y) < 2.0f && std::fabs(v.pos.x - pos.x) < 2.0f;
            vertical_from_top |=
                std::fabs(v.pos.x - m.x) < 2.0f && std::fabs(v.pos.y - pos.y) < 2.0f;
        }
        EXPECT_EQ(horizontal_from_left, c.expected);
        EXPECT_EQ(vertical_from_top, c.expected);
    }
}

// The colours of the triangles that cover `point`, in drawing order.
std::vector<ImU32> colors_under(const ImDrawData& draw_data, ImVec2 point) {
    std::vector<ImU32> colors;
    // Lists, commands and triangles are walked in the order they are drawn, so later entries in
    // the result lie on top of earlier ones.
    for (const ImDrawList* list : draw_data.CmdLists) {
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // Three indices make a triangle.
            for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
                ImVec2 corner[3];
                ImU32 color = 0;
                for (unsigned int k = 0; k < 3; ++k) {
                    // Indices count from the command's own offsets: IdxOffset finds the index and
                    // VtxOffset is added to its value. Without them, a list with several commands
                    // or many vertices would give the wrong corners.
                    const ImDrawVert& v = list->VtxBuffer[static_cast<int>(
                        list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i + k)] + cmd.VtxOffset)];
                    corner[k] = v.pos;
                    // The last corner's colour stands for the triangle, which is exact for shapes
                    // of one colour such as the backgrounds looked for here.
                    color = v.col;
                }
                // A triangle without area paints nothing, yet the containment test can accept a
                // point on its line, so the area is checked too.
                if (ImTriangleContainsPoint(corner[0], corner[1], corner[2], point) &&
                    ImTriangleArea(corner[0], corner[1], corner[2]) > 0.0f) {
                    colors.push_back(color);
                }
            }
        }
    }
    return colors;
}

// `color` blended over `below` as the renderer blends: by the source's alpha.
ImVec4 blend(const ImVec4& below, ImU32 color) {
    // White at a quarter of full alpha over black gives 0.25 in each channel. The result counts as
    // opaque, so it can serve as the backdrop of a further blend.
    const ImVec4 c = ImGui::ColorConvertU32ToFloat4(color);
    return ImVec4(c.x * c.w + below.x * (1.0f - c.w), c.y * c.w + below.y * (1.0f - c.w),
                  c.z * c.w + below.z * (1.0f - c.w), 1.0f);
}

// The frame and the plot area each have a background colour, but the area must be painted once, in
// a colour that looks like the second laid over the first. Around the area the frame's colour must
// appear alone.
TEST(PlotView, ThePlotAreaGetsOneBackgroundThatLooksLikeTheFramesAndItsOwnOverIt) {
    PlotHarness h;
    h.flags = qplot::PlotFlags_NoLegend;
    h.before_plot = [] {
        qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, 10.0);
        qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.0, 10.0);
    };
    h.step();
    const ImU32 frame = ImGui::GetColorU32(ImGuiCol_FrameBg);
    // The window's background colour with its alpha halved.
    const ImU32 area = ImGui::GetColorU32(ImGuiCol_WindowBg, 0.5f);
    const ImVec2 pos = h.seen().pos;
    const ImVec2 size = h.seen().size;
    // Between grid lines, so that a background is all there is.
    const std::vector<ImU32> inside = colors_under(h.last_draw_data(), h.to_pixels(3.3, 6.3));
    // Left of the area, below the y axis's labels.
    const std::vector<ImVec2> around = {ImVec2(pos.x - 2.0f, pos.y + size.y + 2.0f),
                                        ImVec2(pos.x + size.x * 0.5f, pos.y + size.y + 1.5f)};
    // The window's own background also lies under the plot and is not a layer of the plot, so it
    // is left out of the count below.
    const ImU32 window = ImGui::GetColorU32(ImGuiCol_WindowBg);
    std::vector<ImU32> area_layers;
    for (const ImU32 color : inside) {
        if (color != window) {
            area_layers.push_back(color);
        }
    }
    // ASSERT, because front() needs an element.
    ASSERT_EQ(area_layers.size(), 1u) << "one background in the plot area";
    // Agreement over one backdrop could be chance. Over black and white together it fixes both the
    // colour and the alpha: two layers of alpha 0.5 would need a single one of 0.75.
    for (const ImVec4& below :
         {ImVec4(0, 0, 0, 1), ImVec4(1, 1, 1, 1), ImVec4(0.2f, 0.5f, 0.9f, 1)}) {
        const ImVec4 once = blend(below, area_layers.front());
        const ImVec4 twice = blend(blend(below, frame), area);
        // The single colour is stored with 8 bits per channel, so it can only come within about a
        // step of the exact mix.
        EXPECT_NEAR(once.x, twice.x, 1.5f / 255.0f);
        EXPECT_NEAR(once.y, twice.y, 1.5f / 255.0f);
        EXPECT_NEAR(once.z, twice.z, 1.5f / 255.0f);
    }
    for (const ImVec2& point : around) {
        const std::vector<ImU32> colors = colors_under(h.last_draw_data(), point);
        // Exactly one: zero would be a gap in the frame around the area, two an overlap that shows
        // as a darker or lighter patch when the colour is translucent.
        EXPECT_EQ(std::count(colors.begin(), colors.end(), frame), 1)
            << "the frame's background at " << point.x << ", " << point.y;
    }
}

}  // namespace
}  // namespace quorl
